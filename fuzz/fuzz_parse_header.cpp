// Fuzzes the package header parse. The first byte picks the camera record; the rest
// is the unwrapped header, parsed as the package check does: force off with the
// version check, then force on without it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "header_parse.h"
#include "module_records.h"

namespace {

// The camera numbers the seed packages carry.
constexpr uint16_t kVendor = 0x0101;
constexpr uint16_t kProduct = 0x0010;
constexpr uint16_t kModel = 0x0027;

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Apart from the loader and FPGA versions set at the end, the values differ by id: id 3 gets
// version 0x01000003, size 0x4000 and crc 0x5A5A0003. An entry of one module thus can't pass for
// up to date against the record of another.
void SetInstalledModules(uint32_t loaderVersion, uint8_t group) {
    ModuleRecord& camera = DeviceModules();
    camera.headerVersion = 2;
    camera.vendor = kVendor;
    camera.product = kProduct;
    camera.model = kModel;
    for (uint8_t id = 0; id < kModuleCount; ++id) {
        ModuleEntry& e = camera.entries[id];
        e.id = id;
        e.group = group;
        e.version = 0x01000000u + id;
        e.size = 0x1000u * (id + 1u);
        e.crc = 0x5A5A0000u + id;
    }
    // These two must come after the loop, which would otherwise overwrite them with the numbered
    // versions.
    camera.entries[kLoaderId].version = loaderVersion;
    camera.entries[kFpgaId].version = 0x03320300;
}

// The reset comes first so that nothing from the previous input stays in the records; choice 0
// relies on it alone. The byte is taken modulo 4, so 6 picks the same camera as 2.
void SetCamera(uint8_t choice) {
    ResetModules();
    switch (choice % 4) {
        case 0:  // numbers and modules not set
            break;
        case 1:
            SetInstalledModules(0x01000400, 1);
            break;
        // 0x01000301 is the highest camera loader that still needs a reset for a newer one; the
        // next case, 0x01000302, is the lowest that lets the FPGA be listed. The two sit on either
        // side of both limits.
        case 2:
            SetInstalledModules(0x01000301, 1);
            break;
        default:
            SetInstalledModules(0x01000302, 1);
            // With the camera's FPGA in group 4, a package entry for group 1 is refused, while one
            // for group 4 or group 0 passes the group rule.
            DeviceModules().entries[kFpgaId].group = 4;
            break;
    }
}

// All three must agree; date and group take no part.
bool IsUpToDate(const ModuleEntry& e, const ModuleEntry& camera) {
    return e.crc == camera.crc && e.version == camera.version && e.size == camera.size;
}

// The listing rules, stated independently of the parse.
bool MayBeListed(int position, bool force) {
    const ModuleEntry& e = FileModules().entries[position];
    const ModuleRecord& camera = DeviceModules();
    // This has to come before the id is used as an index into the camera's entries below.
    if (e.id >= kModuleCount) {
        return false;
    }
    const ModuleEntry* fileLoader = FindFileModule(kLoaderId);
    const uint32_t cameraLoader = camera.entries[kLoaderId].version;
    // A camera loader of 0x01000301 with 0x01000400 in the package gives true; with 0x01000302 on
    // the camera it gives false, whatever the package holds.
    const bool resetNeeded =
        fileLoader != nullptr && cameraLoader <= 0x01000301 && fileLoader->version > 0x01000301;
    // While the loader must be reset: the first two positions, and the first loader.
    if (resetNeeded && position > 1 && &e != fileLoader) {
        return false;
    }
    if (e.id == kFpgaId && cameraLoader < 0x01000302) {
        return false;
    }
    const ModuleEntry& installed = camera.entries[e.id];
    // Group 0 in the package fits a camera of any group.
    if (e.group != 0 && e.group != installed.group) {
        return false;
    }
    // Force lifts the up-to-date test only for ids 2 and above. An unchanged module 3 is listed
    // with force and left out without it, while an unchanged module 1 is left out both times.
    return !((e.id < 2 || !force) && IsUpToDate(e, installed));
}

void CheckRecordCleared() {
    const ModuleRecord& file = FileModules();
    Check(file.headerVersion == kNoHeaderVersion && file.vendor == kNoNumber &&
          file.product == kNoNumber && file.model == kNoNumber);
    for (const ModuleEntry& e : file.entries) {
        Check(e.id == kNoModule && e.scriptLength == 0 && !e.script && e.offset == 0);
    }
}

// The list is the ids of the positions the rules allow, in order, or empty when a
// variant found no entry.
void CheckUpdateList(int32_t result, bool force) {
    const UpdateList& list = TheUpdateList();
    // The count is checked before it serves as a start index and loop limit below.
    Check(list.count >= 0 && list.count <= kModuleCount);
    for (int i = list.count; i < kModuleCount; ++i) {
        Check(list.ids[i] == kNoModule);
    }
    if (result != 0) {
        Check(list.count == 0);
        CheckRecordCleared();
        return;
    }
    int32_t allowed = 0;
    for (int p = 0; p < kModuleCount; ++p) {
        if (!MayBeListed(p, force)) {
            continue;
        }
        // An empty list is accepted even when the rules allow entries, so the comparison is
        // skipped but the counting goes on. A list that isn't empty must match in full, which the
        // check after the loop settles.
        if (list.count != 0) {
            Check(allowed < list.count && list.ids[allowed] == FileModules().entries[p].id);
        }
        ++allowed;
    }
    Check(list.count == 0 || list.count == allowed);
    for (int i = 0; i < list.count; ++i) {
        Check(list.ids[i] < kModuleCount);
    }
}

void CheckScripts() {
    for (const ModuleEntry& e : FileModules().entries) {
        Check(e.scriptLength == 0 || e.script != nullptr);
        Check(e.scriptLength != 0 || e.script == nullptr);
    }
}

struct Snapshot {
    uint8_t ids[kModuleCount];
    uint32_t offsets[kModuleCount];
    uint32_t versions[kModuleCount];
    UpdateList list;
};

// The parse works on global records that the second run fills again, so the first result has to be
// copied out before that run.
Snapshot Take() {
    Snapshot s{};
    for (int p = 0; p < kModuleCount; ++p) {
        s.ids[p] = FileModules().entries[p].id;
        s.offsets[p] = FileModules().entries[p].offset;
        s.versions[p] = FileModules().entries[p].version;
    }
    s.list = TheUpdateList();
    return s;
}

// Every id listed without force is listed with it, in the same order.
bool IsOrderedSubset(const UpdateList& small, const UpdateList& big) {
    // One pass over both lists: for {2, 4} in {1, 2, 4}, j stops at 1 for id 2, steps to 2 and
    // finds id 4 there. Stepping past each match means a repeated id needs its own partner.
    int j = 0;
    for (int i = 0; i < small.count; ++i) {
        while (j < big.count && big.ids[j] != small.ids[i]) {
            ++j;
        }
        if (j == big.count) {
            return false;
        }
        ++j;
    }
    return true;
}

int32_t ParseAndCheck(const uint8_t* header, int32_t length, bool force) {
    const int32_t result = ParseFileHeader(header, length, force, !force);
    Check(result == 0 || result == -1);
    CheckUpdateList(result, force);
    CheckScripts();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Size 0 has no camera byte, and size - 1 would wrap; the upper limit keeps the length within
    // int32_t.
    if (size == 0 || size > 0x7FFFFFFF) {
        return 0;
    }
    SetCamera(data[0]);
    const uint8_t* header = data + 1;
    const auto length = static_cast<int32_t>(size - 1);

    const int32_t first = ParseAndCheck(header, length, false);
    const Snapshot unforced = Take();
    const int32_t second = ParseAndCheck(header, length, true);
    const Snapshot forced = Take();
    // Neither force nor the version check may change whether a header parses or which entries are
    // taken from it; they may only change the list.
    Check(first == second);
    Check(std::memcmp(unforced.ids, forced.ids, sizeof forced.ids) == 0);
    Check(std::memcmp(unforced.offsets, forced.offsets, sizeof forced.offsets) == 0);
    Check(std::memcmp(unforced.versions, forced.versions, sizeof forced.versions) == 0);
    Check(IsOrderedSubset(unforced.list, forced.list));
    ResetModules();
    return 0;
}
