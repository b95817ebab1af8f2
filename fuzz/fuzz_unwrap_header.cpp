// Fuzzes the header unwrap: the input is the wrapped header. The header buffer has
// exactly as many bytes as the input, so the sanitizers see any write past it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "header_unwrap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX) {
        return 0;
    }
    const auto length = static_cast<int32_t>(size);
    const std::unique_ptr<uint8_t[]> header(new uint8_t[size]);
    const int32_t result = UnwrapHeader(data, header.get(), length);
    if (result != -1 && (result < 0 || result > length)) {
        __builtin_trap();
    }
    return 0;
}
