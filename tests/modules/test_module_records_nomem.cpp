// A script copy that cannot get memory. This executable replaces the non-throwing
// array new, which the copy uses, to refuse one chosen size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "module_records.h"

namespace {
std::atomic<std::size_t> refusedSize{0};
}  // namespace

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

namespace {

TEST(ModuleScriptNoMemoryTest, EntryIsLeftWithoutAScript) {
    ResetModules();
    ModuleEntry& entry = FileModules().entries[0];
    entry.id = 2;
    const uint8_t text[] = "setenv a b\r";
    ASSERT_TRUE(SetModuleScript(entry, text, 4));

    refusedSize = 11;
    EXPECT_FALSE(SetModuleScript(entry, text, 11));
    refusedSize = 0;
    // The old script is gone too (LeakSanitizer would report it otherwise).
    EXPECT_EQ(entry.script, nullptr);
    EXPECT_EQ(entry.scriptLength, 0u);
    EXPECT_EQ(entry.id, 2);

    EXPECT_TRUE(SetModuleScript(entry, text, 11));
    EXPECT_EQ(entry.scriptLength, 11u);
    ResetModules();
}

}  // namespace
