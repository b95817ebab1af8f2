// CRC-32 (polynomial 0x04C11DB7, most significant bit first, initial value 0, no final
// XOR): the byte-wise table kernel, slicing-by-8, and the choice of the fastest kernel.
#include "crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

// Computes a running remainder over a byte buffer: each kernel takes the remainder so far and
// returns the one after its bytes, so a buffer may be split across calls. CalcCRC32 starts from 0
// and goes through Crc32Update, which settles on a kernel at its first call. Crc32Sliced leaves
// its last 0 to 7 bytes to Crc32Bytewise, and all table lookups share the tables built at compile
// time.
constexpr uint32_t kPolynomial = 0x04C11DB7;

using Table = std::array<uint32_t, 256>;

// Word i: i in the top byte, shifted out 8 times through the polynomial.
constexpr Table MakeByteTable() {
    Table t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : c << 1;
        t[i] = c;
    }
    return t;
}

// Table k: a byte followed by k zero bytes.
constexpr std::array<Table, 8> MakeSliceTables() {
    std::array<Table, 8> t{};
    t[0] = MakeByteTable();
    for (int k = 1; k < 8; ++k) {
        for (int i = 0; i < 256; ++i) {
            const uint32_t prev = t[k - 1][i];
            // One more zero byte is a ByteStep with b = 0. For k = 1, i = 1: prev is 0x04C11DB7,
            // so the entry is 0xC11DB700 ^ t[0][0x04] = 0xD219C1DC.
            t[k][i] = (prev << 8) ^ t[0][prev >> 24];
        }
    }
    return t;
}

constexpr std::array<Table, 8> kTables = MakeSliceTables();
constexpr const Table& kByteTable = kTables[0];

static_assert(kByteTable[1] == 0x04C11DB7);
static_assert(kByteTable[255] == 0xB1F740B4);

inline uint32_t ByteStep(uint32_t crc, uint8_t b) {
    return (crc << 8) ^ kByteTable[(crc >> 24) ^ b];
}

inline uint64_t LoadBigEndian64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    // The first byte in memory must land in bits 56 to 63, whatever the host's byte order.
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

using Kernel = uint32_t (*)(uint32_t, const uint8_t*, size_t);

Kernel ChooseKernel() {
    return Crc32FoldingAvailable() ? Crc32Folding : Crc32Sliced;
}

}  // namespace

uint32_t Crc32Bytewise(uint32_t crc, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i)
        crc = ByteStep(crc, data[i]);
    return crc;
}

uint32_t Crc32Sliced(uint32_t crc, const uint8_t* data, size_t length) {
    while (length >= 8) {
        // The old remainder overlaps the first four bytes, hence the shift by 32.
        const uint64_t v = LoadBigEndian64(data) ^ (static_cast<uint64_t>(crc) << 32);
        // The first byte has seven more after it, so it uses table 7; the last uses table 0.
        crc = kTables[7][(v >> 56) & 0xFF] ^ kTables[6][(v >> 48) & 0xFF] ^
              kTables[5][(v >> 40) & 0xFF] ^ kTables[4][(v >> 32) & 0xFF] ^
              kTables[3][(v >> 24) & 0xFF] ^ kTables[2][(v >> 16) & 0xFF] ^
              kTables[1][(v >> 8) & 0xFF] ^ kTables[0][v & 0xFF];
        data += 8;
        length -= 8;
    }
    return Crc32Bytewise(crc, data, length);
}

bool Crc32FoldingAvailable() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool available =
        __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return available;
#else
    return false;
#endif
}

uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t length) {
    static const Kernel kernel = ChooseKernel();
    return kernel(crc, data, length);
}

uint32_t CalcCRC32(const uint8_t* data, int32_t length) {
    // A negative length would turn into a huge size_t in the cast below.
    if (length <= 0)
        return 0;
    return Crc32Update(0, data, static_cast<size_t>(length));
}
