// CRC-32: check values, and every kernel against the byte-wise reference.
#include "crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Kernel = uint32_t (*)(uint32_t, const uint8_t*, size_t);

// Input bytes and the CRC expected when the start value is 0. The name is also used as the test
// name.
struct CheckValue {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t crc;
};

// Copies by the string's length, so the zero bytes that some cases put in front of the digits are
// kept.
std::vector<uint8_t> Ascii(const std::string& s) {
    return {s.begin(), s.end()};
}

class CheckValueTest : public ::testing::TestWithParam<CheckValue> {};

// Each kernel takes the start value first and is given 0 here, which must match CalcCRC32, a
// function without that argument. The data pointer of the empty case may be null, so a length of 0
// must not lead to a read.
TEST_P(CheckValueTest, CalcCRC32AndEveryKernelGiveIt) {
    const CheckValue& c = GetParam();
    EXPECT_EQ(CalcCRC32(c.data.data(), static_cast<int32_t>(c.data.size())), c.crc);
    EXPECT_EQ(Crc32Bytewise(0, c.data.data(), c.data.size()), c.crc);
    EXPECT_EQ(Crc32Sliced(0, c.data.data(), c.data.size()), c.crc);
    // The folding kernel is called only where this check allows it, so on other machines the test
    // passes without covering it.
    if (Crc32FoldingAvailable()) {
        EXPECT_EQ(Crc32Folding(0, c.data.data(), c.data.size()), c.crc);
    }
}

// The CRC takes the highest bit first and is not inverted at either end. The byte 0x01 therefore
// gives the polynomial 0x04C11DB7 itself: seven shifts bring its bit to the top and the eighth
// folds the polynomial in.
INSTANTIATE_TEST_SUITE_P(
    Crc32, CheckValueTest,
    ::testing::Values(
        CheckValue{"Empty", {}, 0}, CheckValue{"Zero", {0x00}, 0},
        CheckValue{"One", {0x01}, 0x04C11DB7}, CheckValue{"FF", {0xFF}, 0xB1F740B4},
        CheckValue{"Digits", Ascii("123456789"), 0x89A1897F},
        CheckValue{"Abc", Ascii("abc"), 0x2C17398C},
        // Leading zero bytes leave the value unchanged.
        CheckValue{"ZerosThenDigits", Ascii(std::string(100, '\0') + "123456789"), 0x89A1897F},
        CheckValue{"ZerosThenOne", std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                   0x04C11DB7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CalcCRC32, NonPositiveLengthGivesZero) {
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(CalcCRC32(data, 0), 0u);
    // The length is signed. Turned into a size_t, -1 would become a huge count, so it has to be
    // caught before the bytes are read.
    EXPECT_EQ(CalcCRC32(data, -1), 0u);
    EXPECT_EQ(CalcCRC32(nullptr, 0), 0u);
}

// Agrees with cksum, which appends the length (least significant byte first, no
// trailing zero bytes) and inverts: cksum of "123456789" is 930766865.
TEST(CalcCRC32, MatchesTheCksumPolynomial) {
    std::vector<uint8_t> data = Ascii("123456789");
    // The length 9 fits in one byte, so a single byte is appended. A length of 256 or more would
    // need several, lowest first.
    data.push_back(9);
    EXPECT_EQ(~CalcCRC32(data.data(), static_cast<int32_t>(data.size())), 930766865u);
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

// The kernels to compare with Crc32Bytewise, which is left out because it serves as the reference.
std::vector<std::pair<std::string, Kernel>> FastKernels() {
    std::vector<std::pair<std::string, Kernel>> k{{"sliced", Crc32Sliced}, {"update", Crc32Update}};
    if (Crc32FoldingAvailable())
        k.emplace_back("folding", Crc32Folding);
    return k;
}

// Every length up to 300 (all the tail and block paths of each kernel) at every
// offset 0 to 15, then random lengths up to 5000 at random offsets.
TEST(Crc32Kernels, AgreeWithBytewiseOnRandomLengthsAndAlignments) {
    // The largest read is 5000 bytes from offset 15, which ends inside the 16 spare bytes.
    const std::vector<uint8_t> buffer = RandomBytes(5000 + 16, 1);
    std::mt19937 gen(2);
    std::vector<std::pair<size_t, size_t>> cases;  // length, offset
    for (size_t length = 0; length <= 300; ++length) {
        for (size_t offset = 0; offset < 16; ++offset)
            cases.emplace_back(length, offset);
    }
    for (int i = 0; i < 2000; ++i)
        cases.emplace_back(gen() % 5001, gen() % 16);
    for (const auto& [name, kernel] : FastKernels()) {
        for (const auto& [length, offset] : cases) {
            // A random start value shows that a kernel also works the incoming CRC into its
            // result, which a start of 0 would hide.
            const uint32_t start = gen();
            const uint8_t* p = buffer.data() + offset;
            ASSERT_EQ(kernel(start, p, length), Crc32Bytewise(start, p, length))
                << name << " length " << length << " offset " << offset;
        }
    }
}

TEST(Crc32Kernels, AgreeWithBytewiseOnLargeBuffers) {
    // The spare 77 bytes are used to the last one: the longer length has 61 beyond 4 MiB and the
    // highest offset is 16.
    const std::vector<uint8_t> buffer = RandomBytes((4u << 20) + 77, 3);
    for (const size_t length : {size_t{1} << 20, (size_t{4} << 20) + 61}) {
        for (const size_t offset : {0, 3, 16}) {
            const uint32_t want = Crc32Bytewise(0xDEADBEEF, buffer.data() + offset, length);
            for (const auto& [name, kernel] : FastKernels()) {
                EXPECT_EQ(kernel(0xDEADBEEF, buffer.data() + offset, length), want)
                    << name << " length " << length << " offset " << offset;
            }
        }
    }
}

// A CRC continued over the second part of a split equals the CRC of the whole.
TEST(Crc32Kernels, ContinueAcrossSplits) {
    const std::vector<uint8_t> buffer = RandomBytes(3000, 4);
    const uint32_t whole = Crc32Bytewise(0, buffer.data(), buffer.size());
    for (const auto& [name, kernel] : FastKernels()) {
        // Splits 0 and 3000 leave one part empty, and 63, 64 and 65 lie on both sides of a 64-byte
        // boundary.
        for (const size_t split : {0, 1, 15, 63, 64, 65, 1000, 2999, 3000}) {
            // The result can be passed straight back in as the next start value, because no final
            // inversion has to be undone.
            const uint32_t first = kernel(0, buffer.data(), split);
            EXPECT_EQ(kernel(first, buffer.data() + split, buffer.size() - split), whole)
                << name << " split " << split;
        }
    }
}

}  // namespace
