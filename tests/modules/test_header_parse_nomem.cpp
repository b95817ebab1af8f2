// The header parse when a module script cannot be copied for want of memory. This
// executable replaces the non-throwing array new, which the script copy uses, to
// refuse one chosen size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <string>

#include "header_parse.h"
#include "module_records.h"
#include "package_builder.h"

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

constexpr std::size_t kRefused = 333;

ModuleSpec ScriptModule(uint8_t id, std::size_t scriptLength) {
    ModuleSpec m;
    m.id = id;
    m.version = 0x01000000;
    m.size = 10;
    m.crc = 1;
    m.script = std::string(scriptLength, 's');
    return m;
}

class HeaderParseNoMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetModules(); }
    void TearDown() override {
        refusedSize = 0;
        ResetModules();
    }
};

TEST_F(HeaderParseNoMemoryTest, ScriptThatCannotBeHeldRejectsThePackage) {
    HeaderSpec moduleScript;
    moduleScript.modules = {ScriptModule(2, 10), ScriptModule(3, kRefused)};

    HeaderSpec variantScript;
    variantScript.modules = {ScriptModule(2, 10)};
    variantScript.variants = {MakeVariant(1, ScriptModule(3, kRefused))};

    DeviceModules().entries[3].group = 1;
    for (const HeaderSpec* spec : {&moduleScript, &variantScript}) {
        const Bytes header = BuildHeaderBytes(*spec);
        const int32_t length = static_cast<int32_t>(header.size());
        ASSERT_EQ(ParseFileHeader(header.data(), length, false, true), 0);
        ASSERT_EQ(FindFileModule(3)->scriptLength, kRefused);

        refusedSize = kRefused;
        EXPECT_EQ(ParseFileHeader(header.data(), length, false, true), -1);
        refusedSize = 0;
        EXPECT_EQ(GetFileModuleCount(), 0);
        EXPECT_EQ(GetUpdateCount(), 0);
        for (const ModuleEntry& e : FileModules().entries) {
            EXPECT_EQ(e.scriptLength, 0u);
            EXPECT_FALSE(e.script);
        }
    }
}

}  // namespace
