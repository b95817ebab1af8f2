// HID report descriptor walk: only what the output report size needs.
#include "hid_descriptor.h"

#include <array>
#include <limits>

#include "report_link.h"

namespace {

constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr uint8_t kTypeMain = 0;
constexpr uint8_t kTypeGlobal = 1;
constexpr uint8_t kTagOutput = 0x9;
constexpr uint8_t kTagReportSize = 0x7;
constexpr uint8_t kTagReportId = 0x8;
constexpr uint8_t kTagReportCount = 0x9;
constexpr uint8_t kTagPush = 0xA;
constexpr uint8_t kTagPop = 0xB;
constexpr size_t kGlobalStackDepth = 8;
constexpr size_t kReportIds = 256;
// Past this many bits a report cannot be told apart from INT32_MAX bytes.
constexpr uint64_t kBitCap = (static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) + 1) * 8;

struct Globals {
    uint32_t reportSize = 0;   // bits per field
    uint32_t reportCount = 0;  // fields
    uint8_t reportId = 0;      // 0: the descriptor uses no report IDs
};

struct Item {
    uint8_t type = 0;
    uint8_t tag = 0;
    uint32_t value = 0;
};

struct Walk {
    Globals globals;
    std::array<Globals, kGlobalStackDepth> stack{};
    size_t depth = 0;
    std::array<uint64_t, kReportIds> outputBits{};
};

// The short item at pos, or false when it is a long item or runs past the end. next is
// where the item after it begins.
bool ReadShortItem(const uint8_t* d, size_t size, size_t pos, Item& item, size_t& next) {
    const uint8_t prefix = d[pos];
    const size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (dataSize > size - pos - 1) {
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < dataSize; ++i) {
        value |= static_cast<uint32_t>(d[pos + 1 + i]) << (8 * i);
    }
    item.type = (prefix >> 2) & 3;
    item.tag = prefix >> 4;
    item.value = value;
    next = pos + 1 + dataSize;
    return true;
}

// Where the item after the long item at pos begins, or 0 when it runs past the end.
size_t SkipLongItem(const uint8_t* d, size_t size, size_t pos) {
    if (size - pos < 3) {
        return 0;
    }
    const size_t dataSize = d[pos + 1];
    if (dataSize > size - pos - 3) {
        return 0;
    }
    return pos + 3 + dataSize;
}

// False when the item breaks the descriptor (stack fault, report ID out of range).
bool ApplyGlobal(Walk& walk, const Item& item) {
    switch (item.tag) {
        case kTagReportSize:
            walk.globals.reportSize = item.value;
            return true;
        case kTagReportCount:
            walk.globals.reportCount = item.value;
            return true;
        case kTagReportId:
            if (item.value >= kReportIds) {
                return false;
            }
            walk.globals.reportId = static_cast<uint8_t>(item.value);
            return true;
        case kTagPush:
            if (walk.depth == kGlobalStackDepth) {
                return false;
            }
            walk.stack[walk.depth++] = walk.globals;
            return true;
        case kTagPop:
            if (walk.depth == 0) {
                return false;
            }
            walk.globals = walk.stack[--walk.depth];
            return true;
        default:
            return true;
    }
}

void CountOutput(Walk& walk) {
    const uint64_t bits = static_cast<uint64_t>(walk.globals.reportSize) * walk.globals.reportCount;
    uint64_t& total = walk.outputBits[walk.globals.reportId];
    total = bits >= kBitCap - total ? kBitCap : total + bits;
}

int32_t LargestReportBytes(const Walk& walk) {
    uint64_t largest = 0;
    for (uint64_t bits : walk.outputBits) {
        largest = bits > largest ? bits : largest;
    }
    const uint64_t bytes = (largest + 7) / 8;
    if (bytes == 0) {
        return kDefaultOutputReportSize;
    }
    const auto cap = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(bytes > cap ? cap : bytes);
}

}  // namespace

int32_t ParseMaxOutputReportSize(const uint8_t* descriptor, size_t size) {
    Walk walk;
    size_t pos = 0;
    while (descriptor != nullptr && pos < size) {
        if (descriptor[pos] == kLongItemPrefix) {
            pos = SkipLongItem(descriptor, size, pos);
            if (pos == 0) {
                break;
            }
            continue;
        }
        Item item;
        size_t next = 0;
        if (!ReadShortItem(descriptor, size, pos, item, next)) {
            break;
        }
        if (item.type == kTypeGlobal && !ApplyGlobal(walk, item)) {
            break;
        }
        if (item.type == kTypeMain && item.tag == kTagOutput) {
            CountOutput(walk);
        }
        pos = next;
    }
    return LargestReportBytes(walk);
}
