// Console text through the appenders and both parses. The first input byte sets
// the chunk size, so line ends fall across calls in every way.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "camera_env.h"
#include "module_records.h"

namespace {

void Check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

// At most 2048 bytes, zero past the text, no zero byte or carriage return in it,
// and never two line feeds in a row.
void CheckConsoleBuffer() {
    const ConsoleBuffer& buffer = TheConsoleBuffer();
    Check(buffer.length <= kConsoleBufferSize);
    for (uint32_t i = 0; i < buffer.length; ++i) {
        Check(buffer.text[i] != 0 && buffer.text[i] != '\r');
        Check(i == 0 || buffer.text[i] != '\n' || buffer.text[i - 1] != '\n');
    }
    for (uint32_t i = buffer.length; i < kConsoleBufferSize; ++i) {
        Check(buffer.text[i] == 0);
    }
}

void CheckCameraRecord() {
    const ModuleRecord& camera = DeviceModules();
    for (int slot = 0; slot < kModuleCount; ++slot) {
        const ModuleEntry& entry = camera.entries[slot];
        Check(entry.id == kNoModule || entry.id == slot);
        Check(entry.script == nullptr && entry.scriptLength == 0 && entry.offset == 0);
    }
}

ConsoleBuffer reference;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResetModules();
    if (size == 0) {
        ParseDeviceEnv();
        ParseFpgaVersion();
        CheckCameraRecord();
        return 0;
    }
    const size_t chunk = (data[0] % 64) + 1;
    const uint8_t* text = data + 1;
    const size_t length = size - 1;
    const bool hasZero = std::memchr(text, 0, length) != nullptr;

    // Without a zero byte, one call must hold exactly what the chunks hold.
    if (!hasZero) {
        SaveEnvText(text, static_cast<uint32_t>(length));
        std::memcpy(&reference, &TheConsoleBuffer(), sizeof reference);
        ClearConsoleBuffer();
    }
    for (size_t at = 0; at < length; at += chunk) {
        const size_t n = length - at < chunk ? length - at : chunk;
        if ((at / chunk) % 2 == 0) {
            SaveEnvText(text + at, static_cast<uint32_t>(n));
        } else {
            SaveVersionText(text + at, static_cast<uint32_t>(n));
        }
        CheckConsoleBuffer();
    }
    if (!hasZero) {
        Check(std::memcmp(&reference, &TheConsoleBuffer(), sizeof reference) == 0);
    }

    std::memcpy(&reference, &TheConsoleBuffer(), sizeof reference);
    ParseDeviceEnv();
    CheckCameraRecord();
    const uint8_t fpgaId = DeviceModules().entries[kFpgaId].id;
    ParseFpgaVersion();
    CheckCameraRecord();
    const ModuleEntry& fpga = DeviceModules().entries[kFpgaId];
    Check(fpga.id == fpgaId);
    if (TheConsoleBuffer().length >= 4) {
        Check(fpga.group == GetFpgaGroup(fpga.version));
        Check((fpga.version & 0xF00000FF) == 0 || (fpga.version & 0xFFFF) == 0);
    }
    // Neither parse touches the buffer.
    Check(std::memcmp(&reference, &TheConsoleBuffer(), sizeof reference) == 0);
    return 0;
}
