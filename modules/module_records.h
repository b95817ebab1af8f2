// The camera's and the package's module records, the update list, the command and
// answer lists and the console buffer. Each exists once for the process; the state
// lives in module_records.cpp and is reached through the functions below.
#pragma once

#include <cstdint>
#include <memory>

inline constexpr int kModuleCount = 6;
inline constexpr uint8_t kNoModule = 0xFF;
inline constexpr uint8_t kNoGroup = 0xFF;
inline constexpr uint8_t kNoHeaderVersion = 0xFF;
inline constexpr uint16_t kNoNumber = 0xFFFF;
inline constexpr uint32_t kNoValue = 0xFFFFFFFF;

inline constexpr int kLoaderId = 1;
inline constexpr int kFirmwareId = 3;
inline constexpr int kFpgaId = 4;
inline constexpr uint32_t kLoaderVersion1031 = 0x01000301;

inline constexpr int kCommandSlots = 44;
inline constexpr int kCommandSlotSize = 128;
inline constexpr int kMaxCommandLength = kCommandSlotSize - 1;
inline constexpr int kAnswerSlots = 3;
inline constexpr uint32_t kConsoleBufferSize = 2048;

struct ModuleEntry {
    uint8_t id = kNoModule;
    uint8_t group = kNoGroup;
    uint32_t version = 0;
    uint64_t date = 0;
    uint32_t size = 0;
    uint32_t scriptLength = 0;
    std::unique_ptr<uint8_t[]> script;  // scriptLength bytes, no terminator
    uint32_t crc = 0;
    uint32_t offset = 0;
};

struct ModuleRecord {
    uint8_t headerVersion = kNoHeaderVersion;
    uint16_t vendor = kNoNumber;
    uint16_t product = kNoNumber;
    uint16_t model = kNoNumber;
    ModuleEntry entries[kModuleCount];
};

struct UpdateList {
    int32_t count = 0;
    uint8_t ids[kModuleCount] = {kNoModule, kNoModule, kNoModule, kNoModule, kNoModule, kNoModule};
};

struct CommandList {
    int32_t count = 0;
    char lines[kCommandSlots][kCommandSlotSize] = {};
};

struct AnswerList {
    int32_t count = 0;
    char answers[kAnswerSlots][2] = {};
};

struct ConsoleBuffer {
    uint32_t length = 0;
    uint8_t text[kConsoleBufferSize] = {};
};

// The process-wide instances.
ModuleRecord& DeviceModules();
ModuleRecord& FileModules();
UpdateList& TheUpdateList();
CommandList& TheCommandList();
AnswerList& TheAnswerList();
const ConsoleBuffer& TheConsoleBuffer();

// Initialising and clearing.
void InitModules();
void ClearCommandList();
void ClearAnswerList();
void ClearConsoleBuffer();
void ClearUpdateList();  // count 0, all six ids 0xFF
void ClearModuleRecord(ModuleRecord& record);
void ClearDeviceRecord();
void ResetModules();

// Stores a copy of a script in an entry, releasing the one it held. On no memory
// the entry is left without a script (length 0) and false is returned.
bool SetModuleScript(ModuleEntry& entry, const uint8_t* text, uint32_t length);

// Lookups.
const char* GetCommand(int32_t index);
const char* GetAnswer(int32_t index);
int32_t GetUpdateCount();
uint8_t GetUpdateModule(int32_t index);
uint32_t GetDeviceFirmwareVersion();
uint32_t GetFileFirmwareVersion();
int32_t GetFileModuleCount();
uint8_t GetFileModuleID(int32_t position);
uint32_t GetFileModuleSize(uint8_t id);
uint32_t GetFileModuleOffset(uint8_t id);
// The first package entry with this id, or null.
const ModuleEntry* FindFileModule(uint8_t id);

// Version rules on the camera's loader.
bool IsLoaderResetNeeded();
bool CanReadFpgaVersion();

// Console text, line ends collapsed to single line feeds.
void SaveEnvText(const uint8_t* bytes, uint32_t n);
void SaveVersionText(const uint8_t* bytes, uint32_t n);
