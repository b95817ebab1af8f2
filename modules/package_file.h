// The package container: magic, header length, wrapped header, module data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

inline constexpr char kPackageMagic[7] = {'V', 'T', 'C', ' ', 'C', 'A', 'M'};
inline constexpr int32_t kContainerPrefix = 11;  // magic and header length

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using PackageFile = std::unique_ptr<FILE, FileCloser>;

PackageFile OpenPackage(const char* path);

// Reading the container, one step each; each is false when the file ends early or
// (for the magic) holds other bytes.
bool ReadPackageMagic(FILE* stream);
bool ReadHeaderLength(FILE* stream, int32_t& headerLength);
bool ReadWrappedHeader(FILE* stream, uint8_t* buffer, int32_t headerLength);

// The CRC pass over every module of the package record; the stream stands at the
// data offset. True when the package is broken.
bool CheckModuleCRC(FILE* stream);

// Stands the stream at the first data byte of the first entry with this id, from the
// data offset, where the CRC pass read it. False when the package record has no used
// entry with that id, or a seek fails.
bool SeekToModuleData(FILE* stream, int32_t dataOffset, uint8_t id);
