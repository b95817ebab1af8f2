// Reads the camera's printenv replies and its FPGA-version reply from the console
// buffer into the camera record.
#include "camera_env.h"

#include <cstring>

#include "command_builders.h"
#include "module_records.h"

const uint32_t FpgaGroupTable[17][3] = {
    {1, 0x03320300, 0x03320400},  {2, 0x03320500, 0x03320600},  {3, 0x03300800, 0x03310000},
    {4, 0x03300000, 0x03300400},  {5, 0x03290A00, 0x03290A00},  {6, 0x03290100, 0x03290100},
    {7, 0x03280000, 0x03280000},  {8, 0x03270000, 0x03270000},  {9, 0x03250000, 0x03260000},
    {10, 0x03240000, 0x03240000}, {11, 0x03230000, 0x03230000}, {12, 0x03220000, 0x03220000},
    {13, 0x03190000, 0x03210000}, {14, 0x03180000, 0x03180000}, {15, 0x03170000, 0x03170000},
    {16, 0x03140000, 0x03160000}, {17, 0x03100000, 0x03130000}};

namespace {

constexpr uint32_t kLineBufferSize = 128;
constexpr uint32_t kFpgaReplyPosition = 20;
constexpr uint32_t kFpgaReplyDigits = 4;
constexpr uint32_t kFpgaGroupedFrom = 0x03340000;
constexpr uint8_t kDefaultFpgaGroup = 1;

enum Key {
    kHeaderVer,
    kVendor,
    kProduct,
    kModel,
    kFileVer,
    kFileDate,
    kFileSize,
    kFileCrc,
    kFileGroup,
    kKeyCount
};

const char* KeyText(int key) {
    return key < kFileVer ? EnvKeyTable[key] : ModuleKeyTable[key - kFileVer];
}

struct Number {
    // The value modulo 2^64, negated when a minus sign was taken: its low bits are
    // those of the written number however long it is, so cutting it to a field's
    // width gives that field exactly.
    uint64_t value = 0;
    bool negative = false;
    bool tooLarge = false;  // the written number does not fit 64 bits
    const char* end;        // first character not read; the start when no digits
};

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c, unsigned base) {
    int digit = -1;
    if (c >= '0' && c <= '9') {
        digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
    }
    return digit < static_cast<int>(base) ? digit : -1;
}

// White space, an optional sign, for base 16 an optional 0x, then digits up to
// the first other character. The text must end in a zero byte.
Number ReadNumber(const char* text, unsigned base) {
    Number number;
    number.end = text;
    const char* p = text;
    while (IsSpace(*p)) {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        number.negative = *p == '-';
        ++p;
    }
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2], 16) >= 0) {
        p += 2;
    }
    const char* digits = p;
    for (int digit = DigitValue(*p, base); digit >= 0; digit = DigitValue(*++p, base)) {
        if (number.value > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) {
            number.tooLarge = true;
        }
        number.value = number.value * base + static_cast<uint64_t>(digit);
    }
    if (p == digits) {
        number.value = 0;
        return number;
    }
    if (number.negative) {
        number.value = 0 - number.value;
    }
    number.end = p;
    return number;
}

// The slot number after a per-slot key; above 5 counts as 5. False for a slot
// that carries a minus sign: no entry is meant.
bool ReadSlot(const char* text, int& slot) {
    const Number number = ReadNumber(text, 10);
    if (number.negative) {
        return false;
    }
    slot = number.tooLarge || number.value > kModuleCount - 1 ? kModuleCount - 1
                                                              : static_cast<int>(number.value);
    return true;
}

// a.b.c.d, each part modulo 256; parts that are missing stay 0.
uint32_t ReadVersionWord(const char* text) {
    Number part = ReadNumber(text, 10);
    uint32_t word = static_cast<uint32_t>(part.value & 0xFF) << 24;
    for (int shift = 16; shift >= 0; shift -= 8) {
        const char* stop = std::strchr(part.end, '.');
        if (stop == nullptr) {
            break;
        }
        part = ReadNumber(stop + 1, 10);
        word |= static_cast<uint32_t>(part.value & 0xFF) << shift;
    }
    return word;
}

int MatchKey(const char* line) {
    for (int key = 0; key < kKeyCount; ++key) {
        const char* text = KeyText(key);
        if (std::strncmp(line, text, std::strlen(text)) == 0) {
            return key;
        }
    }
    return kKeyCount;
}

void StoreHeaderValue(int key, const char* value) {
    const uint64_t number = ReadNumber(value, 10).value;
    ModuleRecord& camera = DeviceModules();
    switch (key) {
        case kHeaderVer:
            camera.headerVersion = static_cast<uint8_t>(number);
            break;
        case kVendor:
            camera.vendor = static_cast<uint16_t>(number);
            break;
        case kProduct:
            camera.product = static_cast<uint16_t>(number);
            break;
        default:
            camera.model = static_cast<uint16_t>(number);
            break;
    }
}

void StoreSlotValue(int key, ModuleEntry& entry, const char* value) {
    if (key == kFileVer) {
        entry.version = ReadVersionWord(value);
        return;
    }
    const uint64_t number = ReadNumber(value, 16).value;
    switch (key) {
        case kFileDate:
            entry.date = number;
            break;
        case kFileSize:
            entry.size = static_cast<uint32_t>(number);
            break;
        case kFileCrc:
            entry.crc = static_cast<uint32_t>(number);
            break;
        default:
            entry.group = static_cast<uint8_t>(number);
            break;
    }
}

// One line with its line feed. A line too long for the working buffer is
// ignored whole rather than read in part.
void ParseEnvLine(const uint8_t* bytes, uint32_t n) {
    if (n >= kLineBufferSize) {
        return;
    }
    char line[kLineBufferSize] = {};
    std::memcpy(line, bytes, n);
    const char* equals = std::strchr(line, '=');
    if (equals == nullptr) {
        return;
    }
    const int key = MatchKey(line);
    if (key == kKeyCount) {
        return;
    }
    if (key < kFileVer) {
        StoreHeaderValue(key, equals + 1);
        return;
    }
    int slot = 0;
    if (!ReadSlot(line + std::strlen(KeyText(key)), slot)) {
        return;
    }
    ModuleEntry& entry = DeviceModules().entries[slot];
    StoreSlotValue(key, entry, equals + 1);
    entry.id = static_cast<uint8_t>(slot);
}

}  // namespace

void ParseDeviceEnv() {
    const ConsoleBuffer& buffer = TheConsoleBuffer();
    const uint32_t length = buffer.length < kConsoleBufferSize ? buffer.length : kConsoleBufferSize;
    uint32_t start = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t byte = buffer.text[i];
        if (byte == 0) {
            return;
        }
        if (byte == '\n') {
            ParseEnvLine(buffer.text + start, i - start + 1);
            start = i + 1;
        }
    }
}

void ParseFpgaVersion() {
    const ConsoleBuffer& buffer = TheConsoleBuffer();
    if (buffer.length < kFpgaReplyDigits) {
        return;
    }
    // Only these four bytes; the buffer is zero past the collected text.
    char digits[kFpgaReplyDigits + 1] = {};
    std::memcpy(digits, buffer.text + kFpgaReplyPosition, kFpgaReplyDigits);
    const uint32_t n = static_cast<uint32_t>(ReadNumber(digits, 16).value);
    const uint32_t version =
        (n & 0xF000) != 0 ? ((n << 12) & 0x0FFF0000) | ((n & 0xF) << 8) : n << 16;
    ModuleEntry& fpga = DeviceModules().entries[kFpgaId];
    fpga.version = version;
    fpga.group = GetFpgaGroup(version);
}

uint8_t GetFpgaGroup(uint32_t version) {
    if (version >= kFpgaGroupedFrom) {
        const uint32_t high = (version & 0x10000) != 0 ? 16 : 0;
        return static_cast<uint8_t>(((version >> 8) & 0xFF) + high);
    }
    for (const auto& row : FpgaGroupTable) {
        if (row[1] <= version && version <= row[2]) {
            return static_cast<uint8_t>(row[0]);
        }
    }
    return kDefaultFpgaGroup;
}
