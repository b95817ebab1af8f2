// State of the module records, the update list, the command and answer lists and
// the console buffer: one of each for the process.
#include "module_records.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

// Keeps global state behind accessor functions, with clearing functions that restore counts and
// "not set" marks together. Camera entries are indexed directly by module id, while package
// entries stand in package order and are searched by id through FindFileModule. The console buffer
// is handed out read-only, so its text grows only through SaveEnvText and SaveVersionText, which
// share one append routine.
ModuleRecord deviceModules;
ModuleRecord fileModules;
UpdateList updateList;
CommandList commandList;
AnswerList answerList;
ConsoleBuffer consoleBuffer;

constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint8_t kLineFeed = 0x0A;

// Back to "not set"; move-assigning a fresh entry releases any script it held.
void SetRecordNotSet(ModuleRecord& record) {
    record.headerVersion = kNoHeaderVersion;
    record.vendor = kNoNumber;
    record.product = kNoNumber;
    record.model = kNoNumber;
    for (ModuleEntry& entry : record.entries) {
        entry = ModuleEntry{};
    }
}

// Collapses CR, LF, CR LF, LF CR and blank lines into one line feed, also across
// calls. Text that would pass the end of the buffer is dropped.
void AppendConsoleText(const uint8_t* bytes, uint32_t n) {
    if (bytes == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t byte = bytes[i];
        // A zero byte ends this chunk: the bytes after it are ignored, but a later call appends
        // again.
        if (byte == 0) {
            return;
        }
        // The text may fill all 2048 bytes, leaving no terminator, so readers must go by length.
        if (consoleBuffer.length >= kConsoleBufferSize) {
            return;
        }
        if (byte == kCarriageReturn || byte == kLineFeed) {
            // Looking at the last stored byte, not the last input byte, is what joins line ends
            // across calls: "a\r" followed by "\n\nb" is stored as a, one line feed, b. A line end
            // at the very start of the buffer is kept.
            if (consoleBuffer.length != 0 &&
                consoleBuffer.text[consoleBuffer.length - 1] == kLineFeed) {
                continue;
            }
            consoleBuffer.text[consoleBuffer.length++] = kLineFeed;
        } else {
            consoleBuffer.text[consoleBuffer.length++] = byte;
        }
    }
}

}  // namespace

ModuleRecord& DeviceModules() {
    return deviceModules;
}

ModuleRecord& FileModules() {
    return fileModules;
}

UpdateList& TheUpdateList() {
    return updateList;
}

CommandList& TheCommandList() {
    return commandList;
}

AnswerList& TheAnswerList() {
    return answerList;
}

const ConsoleBuffer& TheConsoleBuffer() {
    return consoleBuffer;
}

void InitModules() {
    ClearCommandList();
    ClearAnswerList();
    ClearConsoleBuffer();
    SetRecordNotSet(deviceModules);
    SetRecordNotSet(fileModules);
    ClearUpdateList();
}

void ClearCommandList() {
    commandList.count = 0;
    // Zeroing the slots as well as the count leaves each one an empty string.
    std::memset(commandList.lines, 0, sizeof commandList.lines);
}

void ClearAnswerList() {
    answerList.count = 0;
    std::memset(answerList.answers, 0, sizeof answerList.answers);
}

void ClearConsoleBuffer() {
    consoleBuffer.length = 0;
    std::memset(consoleBuffer.text, 0, sizeof consoleBuffer.text);
}

void ClearUpdateList() {
    updateList.count = 0;
    for (uint8_t& id : updateList.ids) {
        id = kNoModule;
    }
}

void ClearModuleRecord(ModuleRecord& record) {
    for (ModuleEntry& entry : record.entries) {
        entry.script.reset();
        entry.scriptLength = 0;
    }
    // Clearing either record also discards the collected console text, so anything still needed
    // from it must be taken out first.
    ClearConsoleBuffer();
    SetRecordNotSet(record);
}

void ClearDeviceRecord() {
    ClearModuleRecord(deviceModules);
}

void ResetModules() {
    ClearModuleRecord(deviceModules);
    ClearModuleRecord(fileModules);
    InitModules();
}

bool SetModuleScript(ModuleEntry& entry, const uint8_t* text, uint32_t length) {
    // The copy is made before the old script goes, so text may point into it.
    std::unique_ptr<uint8_t[]> copy;
    bool stored = true;
    if (length != 0) {
        // Null text with a nonzero length ends like a failed allocation: the old script is
        // released and false is returned. Length 0 succeeds and leaves the entry without a script.
        if (text != nullptr) {
            copy.reset(new (std::nothrow) uint8_t[length]);
        }
        if (copy) {
            std::memcpy(copy.get(), text, length);
        } else {
            stored = false;
        }
    }
    entry.script = std::move(copy);
    entry.scriptLength = stored ? length : 0;
    return stored;
}

const char* GetCommand(int32_t index) {
    // The count can be changed through TheCommandList, so the slot limit is checked separately to
    // keep the read inside the array.
    if (index < 0 || index >= commandList.count || index >= kCommandSlots) {
        return nullptr;
    }
    return commandList.lines[index];
}

const char* GetAnswer(int32_t index) {
    if (index < 0 || index >= answerList.count || index >= kAnswerSlots) {
        return nullptr;
    }
    return answerList.answers[index];
}

int32_t GetUpdateCount() {
    return updateList.count;
}

uint8_t GetUpdateModule(int32_t index) {
    if (index < 0 || index >= updateList.count || index >= kModuleCount) {
        // This fallback is not kNoModule and is itself below kModuleCount, so callers should bound
        // the index with GetUpdateCount rather than test the result.
        return 5;
    }
    return updateList.ids[index];
}

uint32_t GetDeviceFirmwareVersion() {
    // Reads 0 while the camera record is not set, whereas GetFileFirmwareVersion gives kNoValue
    // when the package has no such entry.
    return deviceModules.entries[kFirmwareId].version;
}

const ModuleEntry* FindFileModule(uint8_t id) {
    // 0xFF marks an empty position, never a module.
    if (id == kNoModule) {
        return nullptr;
    }
    for (const ModuleEntry& entry : fileModules.entries) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

uint32_t GetFileFirmwareVersion() {
    const ModuleEntry* entry = FindFileModule(kFirmwareId);
    return entry != nullptr ? entry->version : kNoValue;
}

int32_t GetFileModuleCount() {
    int32_t count = 0;
    for (const ModuleEntry& entry : fileModules.entries) {
        // Counts occupied positions, so an id that appears twice counts twice.
        if (entry.id != kNoModule) {
            ++count;
        }
    }
    return count;
}

uint8_t GetFileModuleID(int32_t position) {
    if (position < 0 || position >= kModuleCount) {
        return kNoModule;
    }
    // Takes a position in the package, not an id; an empty position also yields kNoModule.
    return fileModules.entries[position].id;
}

uint32_t GetFileModuleSize(uint8_t id) {
    const ModuleEntry* entry = FindFileModule(id);
    return entry != nullptr ? entry->size : kNoValue;
}

uint32_t GetFileModuleOffset(uint8_t id) {
    const ModuleEntry* entry = FindFileModule(id);
    // The offset is the summed size of the variants passed over for this module. A missing module
    // gives 0 too, the same as one with nothing to skip.
    return entry != nullptr ? entry->offset : 0;
}

bool IsLoaderResetNeeded() {
    const ModuleEntry* loader = FindFileModule(kLoaderId);
    if (loader == nullptr) {
        return false;
    }
    // Both comparisons are strict: a camera at 0x01000301 with a package loader at 0x01000302
    // needs the reset, while a camera already at 0x01000302 does not. A camera record that is not
    // set has version 0 and so counts as old.
    if (deviceModules.entries[kLoaderId].version > kLoaderVersion1031) {
        return false;
    }
    return loader->version > kLoaderVersion1031;
}

bool CanReadFpgaVersion() {
    return deviceModules.entries[kLoaderId].version > kLoaderVersion1031;
}

void SaveEnvText(const uint8_t* bytes, uint32_t n) {
    // Appends to the same buffer as SaveVersionText, so the two texts run together in call order
    // unless ClearConsoleBuffer is called between them.
    AppendConsoleText(bytes, n);
}

void SaveVersionText(const uint8_t* bytes, uint32_t n) {
    AppendConsoleText(bytes, n);
}
