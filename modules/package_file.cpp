// Reading the package container, the CRC pass over the module data and the walk to one
// module's data.
#include "package_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "crc32.h"
#include "module_records.h"

static_assert(sizeof(off_t) >= 8, "skips of up to 4 GiB need a 64-bit file offset");

namespace {

bool ReadExactly(FILE* stream, void* buffer, size_t length) {
    return length == 0 || std::fread(buffer, 1, length, stream) == length;
}

// Skip offsets are unsigned 32-bit counts.
bool SkipForward(FILE* stream, uint32_t count) {
    return count == 0 || fseeko(stream, static_cast<off_t>(count), SEEK_CUR) == 0;
}

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using ModuleBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Memory for one module's data. Large modules get huge pages where the system offers
// them: first-touch faults of 4 KiB pages cost more than the CRC itself.
ModuleBuffer TakeModuleMemory(size_t size) {
    constexpr size_t kHugePage = size_t{2} << 20;
    if (size < kHugePage)
        return ModuleBuffer(static_cast<uint8_t*>(std::malloc(size)));
    const size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(kHugePage, rounded));
#ifdef MADV_HUGEPAGE
    if (p != nullptr)
        madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return ModuleBuffer(p);
}

// True when the module's data cannot be read whole or does not match its CRC.
bool IsModuleBroken(FILE* stream, const ModuleEntry& entry) {
    // The size counts as signed 32-bit: 0x80000000 and more is memory that cannot be had.
    if (entry.size > static_cast<uint32_t>(INT32_MAX))
        return true;
    const auto size = static_cast<int32_t>(entry.size);
    ModuleBuffer data;
    if (size > 0) {
        data = TakeModuleMemory(static_cast<size_t>(size));
        if (!data)
            return true;
    }
    if (!SkipForward(stream, entry.offset))
        return true;
    if (!ReadExactly(stream, data.get(), static_cast<size_t>(size)))
        return true;
    return CalcCRC32(data.get(), size) != entry.crc;
}

}  // namespace

// Only a regular file is a package. The open does not wait: a FIFO would block until a
// writer came, and a device may never answer.
PackageFile OpenPackage(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    PackageFile file(fdopen(fd, "rb"));
    if (!file)
        close(fd);
    return file;
}

bool ReadPackageMagic(FILE* stream) {
    char magic[sizeof kPackageMagic];
    return ReadExactly(stream, magic, sizeof magic) &&
           std::memcmp(magic, kPackageMagic, sizeof magic) == 0;
}

bool ReadHeaderLength(FILE* stream, int32_t& headerLength) {
    uint8_t bytes[4];
    if (!ReadExactly(stream, bytes, sizeof bytes))
        return false;
    const uint32_t value =
        static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
        (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    headerLength = static_cast<int32_t>(value);
    return true;
}

bool ReadWrappedHeader(FILE* stream, uint8_t* buffer, int32_t headerLength) {
    return headerLength >= 0 && ReadExactly(stream, buffer, static_cast<size_t>(headerLength));
}

bool CheckModuleCRC(FILE* stream) {
    const ModuleRecord& record = FileModules();
    for (const ModuleEntry& entry : record.entries) {
        if (entry.id == kNoModule)
            continue;
        if (IsModuleBroken(stream, entry))
            return true;
    }
    return false;
}

// Passes over the entries before the wanted one entry by entry, each by its own skip
// offset and size, exactly as the CRC pass reads them: the data streamed is the data
// that pass checked, also when an id repeats or an empty entry lies between modules.
bool SeekToModuleData(FILE* stream, int32_t dataOffset, uint8_t id) {
    if (id == kNoModule || fseeko(stream, static_cast<off_t>(dataOffset), SEEK_SET) != 0)
        return false;
    for (const ModuleEntry& entry : FileModules().entries) {
        if (entry.id == kNoModule)
            continue;
        if (!SkipForward(stream, entry.offset))
            return false;
        if (entry.id == id)
            return true;
        if (!SkipForward(stream, entry.size))
            return false;
    }
    return false;
}
