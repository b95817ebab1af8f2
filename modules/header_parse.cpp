// Package header parse: fills the package record from the unwrapped header, checks
// the package against the camera and builds the update list.
#include "header_parse.h"

#include <cstddef>

#include "camera_env.h"
#include "module_records.h"

namespace {

constexpr uint32_t kLowestFpgaLoader = 0x01000302;  // first loader that takes an FPGA image

// Little-endian reads over the first length bytes of the header. Every read and
// every skip is checked against the end first and leaves the cursor as it was when
// it would reach past it.
class HeaderReader {
  public:
    HeaderReader(const uint8_t* data, uint32_t length) : data_(data), length_(length) {}

    bool Skip(uint32_t n, const uint8_t** at = nullptr) {
        if (n > length_ - pos_) {
            return false;
        }
        if (at != nullptr) {
            *at = data_ + pos_;
        }
        pos_ += n;
        return true;
    }
    bool Read(uint8_t& value) { return ReadLittleEndian(value); }
    bool Read(uint16_t& value) { return ReadLittleEndian(value); }
    bool Read(uint32_t& value) { return ReadLittleEndian(value); }
    bool Read(uint64_t& value) { return ReadLittleEndian(value); }
    bool Read(int32_t& value) {
        uint32_t raw = 0;
        if (!Read(raw)) {
            return false;
        }
        value = static_cast<int32_t>(raw);
        return true;
    }

  private:
    template <typename T>
    bool ReadLittleEndian(T& value) {
        const uint8_t* at = nullptr;
        if (!Skip(sizeof(T), &at)) {
            return false;
        }
        T result = 0;
        for (size_t i = sizeof(T); i-- > 0;) {
            result = static_cast<T>((result << 8) | static_cast<T>(at[i]));
        }
        value = result;
        return true;
    }

    const uint8_t* data_;
    uint32_t length_;
    uint32_t pos_ = 0;
};

// One module or variant descriptor as read; the script still lies in the header.
struct Descriptor {
    uint8_t id = kNoModule;
    uint8_t group = 0;
    uint32_t version = 0;
    uint64_t date = 0;
    uint32_t size = 0;
    uint32_t scriptLength = 0;
    const uint8_t* script = nullptr;
    uint32_t crc = 0;
};

int32_t Reject() {
    ClearModuleRecord(FileModules());
    ClearUpdateList();
    return -1;
}

// The fields that follow the id (and, for a variant, the group).
bool ReadDescriptorBody(HeaderReader& reader, Descriptor& d) {
    return reader.Read(d.version) && reader.Read(d.date) && reader.Read(d.size) &&
           reader.Read(d.scriptLength) && reader.Skip(d.scriptLength, &d.script) &&
           reader.Read(d.crc);
}

// Copies a descriptor into an entry; false when the script cannot be held. The
// entry's offset is left alone.
bool StoreDescriptor(ModuleEntry& entry, const Descriptor& d) {
    if (!SetModuleScript(entry, d.script, d.scriptLength)) {
        return false;
    }
    entry.id = d.id;
    entry.group = d.group;
    entry.version = d.version;
    entry.date = d.date;
    entry.size = d.size;
    entry.crc = d.crc;
    return true;
}

bool ReadCameraNumbers(HeaderReader& reader, ModuleRecord& file) {
    return reader.Read(file.headerVersion) && reader.Read(file.vendor) &&
           reader.Read(file.product) && reader.Read(file.model);
}

bool NumberMatches(uint16_t camera, uint16_t package) {
    return camera == kNoNumber || camera == package;
}

bool MatchesCamera(const ModuleRecord& file) {
    const ModuleRecord& camera = DeviceModules();
    return NumberMatches(camera.vendor, file.vendor) &&
           NumberMatches(camera.product, file.product) && NumberMatches(camera.model, file.model);
}

bool ReadModuleDescriptors(HeaderReader& reader, ModuleRecord& file) {
    constexpr uint32_t kReserved = 8;
    uint8_t count = 0;
    if (!reader.Skip(kReserved) || !reader.Read(count) || count > kModuleCount) {
        return false;
    }
    for (uint8_t i = 0; i < count; ++i) {
        Descriptor d;
        if (!reader.Read(d.id) || !ReadDescriptorBody(reader, d)) {
            return false;
        }
        if (d.id == kFpgaId) {
            if (file.headerVersion == 1) {
                d.version = ConvertFpgaVersionV1(d.version);
            }
            d.version = ConvertFpgaVersionCommon(d.version);
            d.group = file.headerVersion == 1 ? GetFpgaGroup(d.version) : 0;
        }
        if (!StoreDescriptor(file.entries[i], d)) {
            return false;
        }
    }
    return true;
}

// The note and the application version carry nothing that the parse acts on: they
// are passed over (bounds-checked) so that what follows them is found.
bool SkipNoteAndAppVersion(HeaderReader& reader, uint8_t headerVersion) {
    int32_t noteLength = 0;
    if (!reader.Read(noteLength)) {
        return false;
    }
    if (noteLength > 0 && !reader.Skip(static_cast<uint32_t>(noteLength))) {
        return false;
    }
    uint32_t appVersion = 0;
    return headerVersion < 2 || reader.Read(appVersion);
}

ModuleEntry* FindVariantTarget(ModuleRecord& file, uint8_t id) {
    for (ModuleEntry& entry : file.entries) {
        if (entry.id == id || entry.id == kNoModule) {
            return &entry;
        }
    }
    return nullptr;
}

uint8_t CameraGroup(uint8_t id) {
    return id < kModuleCount ? DeviceModules().entries[id].group : kNoGroup;
}

enum class VariantOutcome { Done, NoTarget, Rejected };

// Passes over the variants that are not for the camera's hardware group, adding
// their sizes to the target's skip offset, until one is taken.
VariantOutcome ApplyVariants(HeaderReader& reader, ModuleRecord& file) {
    uint8_t count = 0;
    if (!reader.Read(count)) {
        return VariantOutcome::Rejected;
    }
    for (uint8_t k = 0; k < count; ++k) {
        Descriptor d;
        if (!reader.Read(d.id)) {
            return VariantOutcome::Rejected;
        }
        ModuleEntry* target = FindVariantTarget(file, d.id);
        if (target == nullptr) {
            return VariantOutcome::NoTarget;
        }
        if (!reader.Read(d.group) || !ReadDescriptorBody(reader, d)) {
            return VariantOutcome::Rejected;
        }
        const uint8_t cameraGroup = CameraGroup(d.id);
        if (cameraGroup == kNoGroup || cameraGroup != d.group) {
            target->offset += d.size;
            continue;
        }
        if (d.id == kFpgaId) {
            d.version = ConvertFpgaVersionCommon(d.version);
        }
        return StoreDescriptor(*target, d) ? VariantOutcome::Done : VariantOutcome::Rejected;
    }
    return VariantOutcome::Done;
}

bool IsUpToDate(const ModuleEntry& entry, const ModuleEntry& camera) {
    return camera.crc == entry.crc && camera.version == entry.version && camera.size == entry.size;
}

// While the loader must be reset, positions 0 and 1 are written before the reset, and
// the loader wherever it stands: a loader behind them would never be written, and
// every pass would end in another reset.
bool ShouldList(const ModuleEntry& entry, int position, const ModuleEntry* resetLoader,
                bool force) {
    const uint8_t id = entry.id;
    if (id >= kModuleCount) {
        return false;
    }
    if (resetLoader != nullptr && position > 1 && &entry != resetLoader) {
        return false;
    }
    const ModuleRecord& camera = DeviceModules();
    if (id == kFpgaId && camera.entries[kLoaderId].version < kLowestFpgaLoader) {
        return false;
    }
    const ModuleEntry& installed = camera.entries[id];
    if (entry.group != 0 && entry.group != installed.group) {
        return false;
    }
    return !((id < 2 || !force) && IsUpToDate(entry, installed));
}

void BuildUpdateList(const ModuleRecord& file, bool force) {
    // The package's first loader entry, while the loader must be reset.
    const ModuleEntry* resetLoader = IsLoaderResetNeeded() ? FindFileModule(kLoaderId) : nullptr;
    UpdateList& list = TheUpdateList();
    for (int p = 0; p < kModuleCount; ++p) {
        if (ShouldList(file.entries[p], p, resetLoader, force)) {
            list.ids[list.count++] = file.entries[p].id;
        }
    }
}

}  // namespace

uint32_t ConvertFpgaVersionV1(uint32_t version) {
    const uint32_t decimal = 10 * ((version >> 16) & 0xF) + ((version >> 8) & 0xF);
    return (version & 0xFF000000) | (decimal << 16) | ((version & 0xFF) << 8);
}

uint32_t ConvertFpgaVersionCommon(uint32_t version) {
    const uint32_t x = (version >> 16) & 0xFF;
    return (version & 0xFF00FF00) | ((x / 10) << 20) | ((x % 10) << 16);
}

// checkAppVersion is part of the call but the parse does not act on the
// application version, so it has no effect.
int32_t ParseFileHeader(const uint8_t* header, int32_t length, bool force,
                        [[maybe_unused]] bool checkAppVersion) {
    ModuleRecord& file = FileModules();
    ClearModuleRecord(file);
    ClearUpdateList();
    if (header == nullptr || length <= 0) {
        return Reject();
    }
    HeaderReader reader(header, static_cast<uint32_t>(length));
    if (!ReadCameraNumbers(reader, file) || !MatchesCamera(file) ||
        !ReadModuleDescriptors(reader, file) ||
        !SkipNoteAndAppVersion(reader, file.headerVersion)) {
        return Reject();
    }
    if (file.headerVersion >= 2) {
        switch (ApplyVariants(reader, file)) {
            case VariantOutcome::Rejected:
                return Reject();
            case VariantOutcome::NoTarget:
                return 0;  // accepted, nothing listed
            case VariantOutcome::Done:
                break;
        }
    }
    BuildUpdateList(file, force);
    return 0;
}
