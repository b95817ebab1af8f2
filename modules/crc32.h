// CRC-32, polynomial 0x04C11DB7, most significant bit first, initial value 0,
// no final XOR ("123456789" gives 0x89A1897F).
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t CalcCRC32(const uint8_t* data, int32_t length);

// The kernels behind it, for tests and benchmarks. Each continues from crc.
uint32_t Crc32Bytewise(uint32_t crc, const uint8_t* data, size_t length);
uint32_t Crc32Sliced(uint32_t crc, const uint8_t* data, size_t length);
bool Crc32FoldingAvailable();
uint32_t Crc32Folding(uint32_t crc, const uint8_t* data, size_t length);  // needs the CPU
uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t length);   // fastest present
