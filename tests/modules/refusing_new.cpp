/*
 * Replaces the non-throwing array new so that one chosen size yields null; other sizes use the
 * throwing form, whose exceptions become null.
 */
#include "refusing_new.h"

#include <atomic>
#include <new>

namespace {
std::atomic<std::size_t> refusedSize{0};
}  // namespace

void RefuseNothrowArrayNew(std::size_t size) {
    refusedSize = size;
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (size != 0 && size == refusedSize.load()) {
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}
