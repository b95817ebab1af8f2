// The header parse when a module script cannot be copied for want of memory.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "header_parse.h"
#include "module_records.h"
#include "modules_fixture.h"
#include "package_builder.h"
#include "refusing_new.h"

namespace {

// Differs from the length of the other scripts, 10, so that the refusal can be aimed at one
// script.
constexpr std::size_t kRefused = 333;

ModulePlan ScriptModule(uint8_t id, std::size_t scriptLength) {
    ModulePlan m;
    m.id = id;
    m.version = 0x01000000;
    m.size = 10;
    m.crc = 1;
    m.script = std::string(scriptLength, 's');
    return m;
}

class HeaderParseNoMemoryTest : public ModulesTest {
  protected:
    // Lifts the refusal even when a test ends early, and does so before the base class cleans up.
    void TearDown() override {
        RefuseNothrowArrayNew(0);
        ModulesTest::TearDown();
    }
};

TEST_F(HeaderParseNoMemoryTest, ScriptThatCannotBeHeldRejectsThePackage) {
    HeaderPlan moduleScript;
    moduleScript.modules = {ScriptModule(2, 10), ScriptModule(3, kRefused)};

    HeaderPlan variantScript;
    variantScript.modules = {ScriptModule(2, 10)};
    variantScript.variants = {MakeVariant(1, ScriptModule(3, kRefused))};

    // Gives the variant a matching group. Passed over, it would never have its script copied and
    // the refusal would not be met.
    DeviceModules().entries[3].group = 1;
    for (const HeaderPlan* plan : {&moduleScript, &variantScript}) {
        const Bytes header = BuildHeaderBytes(*plan);
        const int32_t length = static_cast<int32_t>(header.size());
        // Parsing the same bytes successfully first shows that the later -1 comes from the refused
        // memory, and leaves a full record that has to be emptied.
        ASSERT_EQ(ParseFileHeader(header.data(), length, false, true), 0);
        ASSERT_EQ(FindFileModule(3)->scriptLength, kRefused);

        RefuseNothrowArrayNew(kRefused);
        EXPECT_EQ(ParseFileHeader(header.data(), length, false, true), -1);
        RefuseNothrowArrayNew(0);
        EXPECT_EQ(GetFileModuleCount(), 0);
        EXPECT_EQ(GetUpdateCount(), 0);
        // The script of 10 bytes fits and precedes the refused one, so this also covers giving up
        // a copy already made.
        for (const ModuleEntry& e : FileModules().entries) {
            EXPECT_EQ(e.scriptLength, 0u);
            EXPECT_FALSE(e.script);
        }
    }
}

}  // namespace
