// The fixture of the module tests: every test starts and ends with all module state
// in its initial state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "module_records.h"

class ModulesTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetModules(); }
    void TearDown() override { ResetModules(); }

    // The package entry at a position, given the id.
    static ModuleEntry& FileEntry(int position, uint8_t id) {
        ModuleEntry& entry = FileModules().entries[position];
        entry.id = id;
        return entry;
    }
};
