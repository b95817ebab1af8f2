// The output report size from report descriptors, and the camera's HID_ID match.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "camera_discovery.h"
#include "hid_descriptor.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Item data goes least significant byte first, so Lo comes before Hi: 1024 is 0x0400 and is
// written 0x00, 0x04.
uint8_t Lo(uint32_t v) {
    return static_cast<uint8_t>(v & 0xFF);
}
uint8_t Hi(uint32_t v) {
    return static_cast<uint8_t>((v >> 8) & 0xFF);
}

// Items, as a descriptor tool writes them.
Bytes ReportSize(uint8_t bits) {
    return {0x75, bits};
}
// The low two bits of a short item's prefix give its data length: 0x96 carries two bytes, 0x95
// one. Counts over 255 need this form.
Bytes ReportCount16(uint16_t count) {
    return {0x96, Lo(count), Hi(count)};
}
Bytes ReportCount8(uint8_t count) {
    return {0x95, count};
}
// Output items after it add to this ID's total until another ID is set or a pop restores the
// earlier one. One byte cannot hold 256, so the out-of-range case spells it out as 0x86, 0x00,
// 0x01.
Bytes ReportId(uint8_t id) {
    return {0x85, id};
}
const Bytes kOutput = {0x91, 0x02};
const Bytes kInput = {0x81, 0x02};
const Bytes kFeature = {0xB1, 0x02};
// Push saves the size, count and report ID in force; pop brings them back. With 8 bits by 64
// pushed, an output of 16 by 4 adds 8 bytes and the output after the pop adds 64, so that case
// expects 72.
const Bytes kPush = {0xA4};
const Bytes kPop = {0xB4};
const Bytes kVendorCollection = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1,
                                 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00};
const Bytes kEnd = {0xC0};

// A vendor-defined device with one input and one output report of whole bytes.
Bytes Vendor(uint16_t inBytes, uint16_t outBytes) {
    // The size of 8 bits is set once and holds for both reports; the count is replaced between
    // them. The cut-off case relies on this layout: 12 opening bytes, 2 for the size, 3 for the
    // count, 4 for the input and 3 for the next count make 24, before the output item is reached.
    return Cat({kVendorCollection,
                ReportSize(8),
                ReportCount16(inBytes),
                {0x09, 0x01},
                kInput,
                ReportCount16(outBytes),
                {0x09, 0x01},
                kOutput,
                kEnd});
}

// The boot keyboard: an 8-byte input report and a 5-bit LED output padded to a byte.
const Bytes kBootKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};

// A three-button mouse: input only.
const Bytes kMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
                      0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
                      0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
                      0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};

// Report IDs: ID 1 has 32 output bytes, ID 2 two output items of 40 bytes each.
const Bytes kWithReportIds =
    Cat({kVendorCollection, ReportSize(8), ReportId(1), ReportCount8(32), kOutput, ReportCount8(63),
         kInput, ReportId(2), ReportCount8(40), kOutput, ReportCount8(40), kOutput, kEnd});

Bytes Prefix(const Bytes& bytes, size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

int32_t Parse(const Bytes& bytes) {
    // An exact-size copy on the heap, so that a read past the end is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    // An empty descriptor still gets one allocated byte, but the length passed stays 0, so the
    // parser may not touch it.
    return ParseMaxOutputReportSize(copy.get(), bytes.size());
}

struct DescriptorCase {
    const char* name;
    Bytes descriptor;
    // In bytes, without the report ID byte: two 40-byte output items under ID 2 give 80, not 81.
    // Where no output is stated, the default of 64 is expected.
    int32_t expected;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) {
    *os << c.name;
}

class DescriptorTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorTest, LargestOutputReport) {
    EXPECT_EQ(Parse(GetParam().descriptor), GetParam().expected);
}

// A long item: 0xFE, a data length of 3, a tag, then the data. The parser has to step over all 6
// bytes to land on the output item that follows in its case.
const Bytes kLongItem = {0xFE, 0x03, 0x10, 0x91, 0x02, 0x95};  // data looks like items

// The cases that stop early keep what was summed so far: a pop with nothing pushed leaves 5 where
// carrying on would give 15, and nine pushes in a row leave 3 where the last output would give 6.
// In the report ID case the pop returns to the report without an ID, whose total is 10 + 10 = 20,
// so ID 2 wins with 30; staying on ID 2 would give 40.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DescriptorTest,
    ::testing::Values(
        DescriptorCase{"Vendor64", Vendor(64, 64), 64},
        DescriptorCase{"Vendor1024", Vendor(1024, 1024), 1024},
        DescriptorCase{"InputLargerThanOutput", Vendor(1024, 32), 32},
        DescriptorCase{"ReportIdsLargestSummedPerId", kWithReportIds, 80},
        DescriptorCase{"BootKeyboardBitsRoundUp", kBootKeyboard, 1},
        DescriptorCase{"MouseNoOutput", kMouse, 64}, DescriptorCase{"Empty", {}, 64},
        DescriptorCase{"OddBitsRoundUp", Cat({ReportSize(1), ReportCount8(9), kOutput}), 2},
        DescriptorCase{"ZeroCountStatesNone", Cat({ReportSize(8), ReportCount8(0), kOutput}), 64},
        DescriptorCase{
            "FeatureAndInputNotCounted",
            Cat({ReportSize(8), ReportCount16(256), kFeature, kInput, ReportCount8(16), kOutput}),
            16},
        DescriptorCase{"FourByteItemData",
                       Cat({ReportSize(8), {0x97, 0x00, 0x04, 0x00, 0x00}, kOutput}), 1024},
        DescriptorCase{"PushPopRestoresSizeAndCount",
                       Cat({ReportSize(8), ReportCount8(64), kPush, ReportSize(16), ReportCount8(4),
                            kOutput, kPop, kOutput}),
                       72},
        DescriptorCase{"PushPopRestoresReportId",
                       Cat({ReportSize(8), ReportCount8(10), kOutput, kPush, ReportId(2),
                            ReportCount8(30), kOutput, kPop, kOutput}),
                       30},
        DescriptorCase{"LongItemSkipped",
                       Cat({ReportSize(8), ReportCount8(20), kLongItem, kOutput}), 20},
        DescriptorCase{"TruncatedLongItemStops",
                       Cat({ReportSize(8), ReportCount8(20), kOutput, {0xFE, 0x10, 0x10, 0x91}}),
                       20},
        DescriptorCase{"LongItemHeaderCut", Cat({ReportSize(8), ReportCount8(20), kOutput, {0xFE}}),
                       20},
        DescriptorCase{"TruncatedItemDataStops",
                       Cat({ReportSize(8), ReportCount8(20), kOutput, {0x96, 0x00}}), 20},
        DescriptorCase{"OutputNeverReachedDefaults", Prefix(Vendor(64, 1024), 24), 64},
        DescriptorCase{"PopOnEmptyStackStops",
                       Cat({ReportSize(8), ReportCount8(5), kOutput, kPop, kOutput, kOutput}), 5},
        DescriptorCase{"PushOverflowStops",
                       Cat({ReportSize(8), ReportCount8(3), kOutput, kPush, kPush, kPush, kPush,
                            kPush, kPush, kPush, kPush, kPush, kOutput}),
                       3},
        DescriptorCase{"ReportIdOutOfRangeStops",
                       Cat({ReportSize(8),
                            ReportCount8(7),
                            kOutput,
                            {0x86, 0x00, 0x01},
                            ReportCount8(90),
                            kOutput}),
                       7},
        DescriptorCase{
            "HugeSaturates",
            {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x91, 0x02, 0x91, 0x02},
            std::numeric_limits<int32_t>::max()}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

// Every prefix of a real descriptor, each in a buffer of exactly its size: the parse
// stays inside it and answers a size it could have stated.
TEST(DescriptorPrefixes, NeverReadPastTheEnd) {
    for (const Bytes& full : {Vendor(64, 1024), kWithReportIds, kBootKeyboard, kMouse}) {
        const int32_t whole = Parse(full);
        for (size_t n = 0; n <= full.size(); ++n) {
            const int32_t size = Parse(Prefix(full, n));
            EXPECT_GT(size, 0) << n;
            // A cut before any output item gives the default 64, which may exceed the whole: the
            // keyboard's full answer is 1. With report IDs, a cut after the first output gives 32,
            // below the full 80.
            EXPECT_TRUE(size <= whole || size == 64) << n;
        }
    }
}

TEST(DescriptorPrefixes, NullDescriptorDefaults) {
    // The length of 10 claims data that is not there, so the null pointer itself has to be checked
    // before any read.
    EXPECT_EQ(ParseMaxOutputReportSize(nullptr, 10), 64);
}

// The format is a parameter so that one helper makes well-formed and malformed IDs. A format with
// fewer fields ignores the arguments left over, which gives the ID without a product.
std::string Id(unsigned bus, unsigned vendor, unsigned product, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, bus, vendor, product);
    return text;
}

TEST(CameraHidId, MatchesOnlyTheCameraOnUsb) {
    const unsigned v = VTC_VENDOR_ID;
    const unsigned p = VTC_PRODUCT_ID;
    // Matching goes by value and shape: letter case and missing leading zeros make no difference,
    // but a field of nine digits is refused even though its value is the same, as are a leading
    // space, a trailing colon and an empty field.
    struct Case {
        std::string id;
        bool matches;
    } cases[] = {
        {Id(3, v, p, "%04X:%08X:%08X"), true},
        {Id(3, v, p, "%04x:%08x:%08x"), true},
        {Id(3, v, p, "%X:%X:%X"), true},
        {Id(5, v, p, "%04X:%08X:%08X"), false},      // Bluetooth
        {Id(3, v, p + 1, "%04X:%08X:%08X"), false},  // another product
        {Id(3, v + 1, p, "%04X:%08X:%08X"), false},  // another vendor
        {Id(3, v, p, "%04X:%08X:%08X:"), false},
        {Id(3, v, p, "%04X:%08X"), false},
        {Id(3, v, p, "%04X:%09X:%08X"), false},  // nine digits
        {Id(3, v, p, "%04X::%08X"), false},
        {Id(3, v, p, " %04X:%08X:%08X"), false},
        {"0003:0000XYZW:00000010", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchesCameraHidId(c.id.c_str()), c.matches) << c.id;
    }
    EXPECT_FALSE(MatchesCameraHidId(nullptr));
}

}  // namespace
