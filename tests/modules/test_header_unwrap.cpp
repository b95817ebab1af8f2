// The header unwrap: block forms, malformed wrapped headers, keys.
#include "header_unwrap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "builtin_key.h"
#include "package_builder.h"

namespace {

struct Unwrapped {
    int32_t result;
    Bytes header;  // the bytes written, when result >= 0
};

// The header buffer has exactly as many bytes as the wrapped header.
Unwrapped Unwrap(const Bytes& wrapped, const char* pem = nullptr) {
    // Results that add up to more than the wrapped header itself do not fit, which is the limit
    // several cases below rely on.
    Bytes header(wrapped.size());
    const auto h = static_cast<int32_t>(wrapped.size());
    const int32_t r = pem ? UnwrapHeaderWithKey(pem, wrapped.data(), header.data(), h)
                          : UnwrapHeader(wrapped.data(), header.data(), h);
    // A malformed or empty result leaves no header bytes to compare, whatever was written before
    // the failure.
    header.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return {r, header};
}

// Gives the bytes that a block is to yield once unwrapped, the first four of which are dropped.
// Raw() instead gives the stored number itself, least significant byte first, and may declare a
// length that does not fit it.
WrapBlock Plain(Bytes m) {
    return WrapBlock{.m = std::move(m)};
}
WrapBlock Raw(Bytes c, std::optional<uint8_t> lengthByte = std::nullopt) {
    return WrapBlock{.lengthByte = lengthByte, .raw = true, .c = std::move(c)};
}

// Stored number (least significant first) plus the modulus.
Bytes PlusModulus(const Bytes& stored) {
    Bytes n = TestModulus();
    std::reverse(n.begin(), n.end());
    // The extra byte takes the carry out of the top position. The sum leaves the same remainder as
    // the stored number, so it must unwrap to the same bytes.
    Bytes sum(std::max(stored.size(), n.size()) + 1);
    unsigned carry = 0;
    for (size_t i = 0; i < sum.size(); ++i) {
        const unsigned a = i < stored.size() ? stored[i] : 0;
        const unsigned b = i < n.size() ? n[i] : 0;
        sum[i] = static_cast<uint8_t>(a + b + carry);
        carry = (a + b + carry) >> 8;
    }
    return sum;
}

Bytes WithZeroTop(Bytes stored, size_t extra) {
    // Zeros at the end are the high bytes here, so the block grows while its number stays the
    // same.
    stored.insert(stored.end(), extra, 0);
    return stored;
}

struct UnwrapCase {
    const char* name;
    // A function and not a finished value, so that the encryption runs inside the test and not
    // while the cases are being registered.
    std::function<Bytes()> wrapped;
    int32_t result;
    Bytes header;
};

class UnwrapCaseTest : public ::testing::TestWithParam<UnwrapCase> {};

TEST_P(UnwrapCaseTest, GivesTheExpectedHeader) {
    const UnwrapCase& c = GetParam();
    const Unwrapped u = Unwrap(c.wrapped());
    EXPECT_EQ(u.result, c.result);
    if (c.result >= 0) {
        EXPECT_EQ(u.header, c.header);
    }
}

// A block is a length byte followed by its number. The result is taken in its shortest form and
// loses its first four bytes: {1, 2, 3, 4, 5} gives {5}, four bytes give nothing, and fewer than
// four make the whole header malformed, even after good blocks.
INSTANTIATE_TEST_SUITE_P(
    Blocks, UnwrapCaseTest,
    ::testing::Values(
        UnwrapCase{"EmptyWrappedHeader", [] { return Bytes{}; }, 0, {}},
        UnwrapCase{"ZeroLengthBlock", [] { return WrapBlocks({Raw({}, 0)}); }, -1, {}},
        UnwrapCase{"ZeroLengthBlockAfterAGoodOne",
                   [] {
                       return WrapBlocks({Plain({1, 2, 3, 4, 0xAA}), Raw({}, 0)});
                   },
                   -1,
                   {}},
        UnwrapCase{"ResultOfFourBytesGivesNothing",
                   [] {
                       return WrapBlocks({Plain({1, 2, 3, 4})});
                   },
                   0,
                   {}},
        UnwrapCase{"ResultOfFiveBytesGivesTheLast",
                   [] {
                       return WrapBlocks({Plain({1, 2, 3, 4, 5})});
                   },
                   1,
                   {5}},
        UnwrapCase{"ResultOfThreeBytesIsMalformed",
                   [] {
                       return WrapBlocks({Plain({1, 2, 3})});
                   },
                   -1,
                   {}},
        UnwrapCase{"ResultOneIsMalformed", [] { return WrapBlocks({Raw({1})}); }, -1, {}},
        UnwrapCase{"NumberEqualToModulusGivesZero",
                   [] {
                       // The remainder is 0, whose shortest form has no bytes at all and so falls
                       // short of the four to be dropped.
                       Bytes n = TestModulus();
                       std::reverse(n.begin(), n.end());
                       return WrapBlocks({Raw(n)});
                   },
                   -1,
                   {}},
        // The dropped bytes are the first four of the minimal form.
        UnwrapCase{"LeadingZerosShortenTheResult",
                   [] {
                       // The three leading zeros vanish, leaving {7, 1, 2, 3, 4, 5}. Dropping four
                       // bytes then leaves {4, 5}.
                       return WrapBlocks({Plain({0, 0, 0, 7, 1, 2, 3, 4, 5})});
                   },
                   2,
                   {4, 5}},
        UnwrapCase{
            "NumberAboveModulusIsReduced",
            [] {
                return WrapBlocks({Raw(PlusModulus(EncryptBlockNumber({1, 2, 3, 4, 9, 8, 7})))});
            },
            3,
            {9, 8, 7}},
        UnwrapCase{
            "ZeroHighBytesInTheNumber",
            [] {
                return WrapBlocks({Raw(WithZeroTop(EncryptBlockNumber({1, 2, 3, 4, 6}), 100))});
            },
            1,
            {6}},
        UnwrapCase{"BlocksInOrder",
                   [] {
                       // The second block yields nothing but does not end the unwrapping; the
                       // others add {1, 2}, {3} and {4, 5, 6}.
                       return WrapBlocks({Plain({9, 9, 9, 9, 1, 2}), Plain({1, 0, 0, 0}),
                                          Plain({5, 5, 5, 5, 3}), Plain({0x80, 0, 0, 0, 4, 5, 6})});
                   },
                   6,
                   {1, 2, 3, 4, 5, 6}},
        UnwrapCase{"ShortLastBlockUsesTheBytesLeft",
                   [] {
                       // The last block declares 255 bytes, more than remain, and is still
                       // accepted with what is there.
                       return WrapBlocks({Plain({1, 1, 1, 1, 0xA0}),
                                          Raw(EncryptBlockNumber({2, 2, 2, 2, 0xB0, 0xB1}), 255)});
                   },
                   3,
                   {0xA0, 0xB0, 0xB1}},
        // c = 2 in a block of 2 bytes gives a result of about 128 bytes.
        UnwrapCase{
            "ResultsLongerThanTheWrappedHeader", [] { return WrapBlocks({Raw({2})}); }, -1, {}},
        UnwrapCase{"ResultsAddingUpPastTheWrappedHeader",
                   [] {
                       // The first block makes the buffer large enough for one of the long results
                       // but not for two, so the running total has to be checked and not just each
                       // block.
                       return WrapBlocks({Plain({1, 1, 1, 1, 0xA0}), Raw({2}), Raw({3}), Raw({5})});
                   },
                   -1,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnwrapHeader, NegativeLengthGivesAnEmptyHeader) {
    const Bytes wrapped = WrapHeader({1, 2, 3});
    // The marker byte shows that nothing is written for a negative length.
    uint8_t header[1] = {0x5A};
    EXPECT_EQ(UnwrapHeader(wrapped.data(), header, -1), 0);
    EXPECT_EQ(UnwrapHeader(wrapped.data(), header, INT32_MIN), 0);
    EXPECT_EQ(header[0], 0x5A);
}

// A block whose result fills the header buffer exactly is accepted; one byte less of
// wrapped header makes it malformed.
TEST(UnwrapHeader, ResultMayFillTheBufferExactly) {
    const Bytes c = {2};
    // One number byte, 200 zeros and the length byte make a buffer of 202 bytes, ample for the
    // result, whose true length r is measured here.
    const Unwrapped roomy = Unwrap(WrapBlocks({Raw(WithZeroTop(c, 200))}));
    ASSERT_GT(roomy.result, 100);
    const auto r = static_cast<size_t>(roomy.result);

    // With r - 2 zeros the block has 1 + 1 + (r - 2) = r bytes, exactly the size of the result.
    // One zero less leaves the buffer a byte short.
    const Unwrapped exact = Unwrap(WrapBlocks({Raw(WithZeroTop(c, r - 2))}));
    EXPECT_EQ(exact.result, roomy.result);
    EXPECT_EQ(exact.header, roomy.header);
    EXPECT_EQ(Unwrap(WrapBlocks({Raw(WithZeroTop(c, r - 3))})).result, -1);
}

TEST(UnwrapHeader, RoundTripsWrappedHeaders) {
    // Sizes 123 to 125 lie around the largest block content used, 124 bytes, where a header
    // changes from one block to two.
    for (const size_t size : {1, 5, 123, 124, 125, 600, 3000}) {
        const Bytes header = PatternBytes(size, static_cast<uint32_t>(size));
        for (const size_t perBlock : {1, 17, 124}) {
            const Unwrapped u = Unwrap(WrapHeader(header, perBlock));
            EXPECT_EQ(u.result, static_cast<int32_t>(size)) << size << " " << perBlock;
            EXPECT_EQ(u.header, header) << size << " " << perBlock;
        }
    }
}

TEST(UnwrapHeaderWithKey, UnreadableKeyMakesTheHeaderMalformed) {
    const Bytes wrapped = WrapHeader({1, 2, 3, 4, 5, 6});
    const std::string pem = TestPublicKeyPem();
    // Shows that the wrapped bytes and the intact key work together, so the failures below are due
    // to the key text.
    ASSERT_EQ(Unwrap(wrapped, pem.c_str()).result, 6);

    const std::string truncated = pem.substr(0, 100);
    std::string corrupted = pem;
    corrupted[40] = corrupted[40] == 'A' ? 'B' : 'A';
    // An asterisk is not a Base64 character, so the key text cannot be decoded.
    corrupted[41] = '*';
    for (const std::string& bad : {std::string(), std::string("garbage"), truncated, corrupted}) {
        EXPECT_EQ(Unwrap(wrapped, bad.c_str()).result, -1) << bad;
    }
    // Without a block the key is never needed.
    EXPECT_EQ(Unwrap({}, "garbage").result, 0);
}

std::string ReadText(const char* path) {
    // Binary mode keeps line ends as they are, which the exact length check depends on. A file
    // that cannot be opened gives an empty text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BuiltinKey, IsTheConfiguredPemText) {
    const std::string configured = ReadText(VTC_CONFIGURED_KEY_PEM);
    ASSERT_EQ(configured.size(), 251u);
    EXPECT_EQ(std::strlen(kBuiltinKeyPem), 251u);
    EXPECT_EQ(std::string(kBuiltinKeyPem), configured);
    // The terminator must stand right behind the text, since the key is handed on as a C string.
    EXPECT_EQ(kBuiltinKeyPem[251], '\0');
}

TEST(BuiltinKey, DefaultKeyIsThePublicHalfOfTheTestKey) {
    if (ReadText(VTC_CONFIGURED_KEY_PEM) != ReadText(VTC_DEFAULT_KEY_PEM)) {
        // WrapHeader uses the test key, so the round trip below only works when its public half is
        // the one built in.
        GTEST_SKIP() << "built with another key";
    }
    EXPECT_EQ(std::string(kBuiltinKeyPem), TestPublicKeyPem());
    const Bytes header = PatternBytes(300, 9);
    EXPECT_EQ(Unwrap(WrapHeader(header)).header, header);
}

}  // namespace
