// A script copy that cannot get memory.
#include <gtest/gtest.h>

#include <cstdint>

#include "module_records.h"
#include "refusing_new.h"

namespace {

TEST(ModuleScriptNoMemoryTest, EntryIsLeftWithoutAScript) {
    ResetModules();
    ModuleEntry& entry = FileModules().entries[0];
    entry.id = 2;
    const uint8_t text[] = "setenv a b\r";
    ASSERT_TRUE(SetModuleScript(entry, text, 4));

    RefuseNothrowArrayNew(11);
    EXPECT_FALSE(SetModuleScript(entry, text, 11));
    RefuseNothrowArrayNew(0);
    // The old script is gone too (LeakSanitizer would report it otherwise).
    EXPECT_EQ(entry.script, nullptr);
    EXPECT_EQ(entry.scriptLength, 0u);
    EXPECT_EQ(entry.id, 2);

    EXPECT_TRUE(SetModuleScript(entry, text, 11));
    EXPECT_EQ(entry.scriptLength, 11u);
    ResetModules();
}

}  // namespace
