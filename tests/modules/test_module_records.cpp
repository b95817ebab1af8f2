/*
 * Tests the device and file module records, the update, command and answer lists and the console
 * buffer, all of it shared state reached through accessor functions. A test puts values straight
 * into that state, or through calls such as SaveEnvText and SetModuleScript, and then reads them
 * back through the lookup functions. The lookups need no separate "found" flag, because a missing
 * module or index has its own return value, which differs from one function to the next. Clearing
 * either record also empties the console, so the order of saving and clearing decides what text is
 * left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module_records.h"
#include "modules_fixture.h"

namespace {

class ModuleRecordsTest : public ModulesTest {};

// Takes the length from the buffer and does not stop at a zero byte, so a zero stored by mistake
// shows up in the comparison.
std::string ConsoleText() {
    const ConsoleBuffer& buffer = TheConsoleBuffer();
    return std::string(reinterpret_cast<const char*>(buffer.text), buffer.length);
}

// Looks at the bytes from the current length to the end of the buffer. With a full buffer there
// are none, and the result is true.
bool ConsoleTailIsZero() {
    const ConsoleBuffer& buffer = TheConsoleBuffer();
    for (uint32_t i = buffer.length; i < kConsoleBufferSize; ++i) {
        if (buffer.text[i] != 0) {
            return false;
        }
    }
    return true;
}

// The explicit size lets a zero byte inside the string reach SaveEnvText, and leaves out the
// terminator that std::string keeps after its text.
void Save(const std::string& bytes) {
    SaveEnvText(reinterpret_cast<const uint8_t*>(bytes.data()),
                static_cast<uint32_t>(bytes.size()));
}

// "Not set" is all ones for the header fields, ids and groups, but zero for versions, dates,
// sizes, CRCs and offsets. An id cannot use zero for this, since 0 is a module id that an entry
// can hold. The checks are EXPECT, so one run reports all the fields that differ.
void ExpectRecordNotSet(const ModuleRecord& record) {
    EXPECT_EQ(record.headerVersion, 0xFF);
    EXPECT_EQ(record.vendor, 0xFFFF);
    EXPECT_EQ(record.product, 0xFFFF);
    EXPECT_EQ(record.model, 0xFFFF);
    for (const ModuleEntry& entry : record.entries) {
        EXPECT_EQ(entry.id, 0xFF);
        EXPECT_EQ(entry.group, 0xFF);
        EXPECT_EQ(entry.version, 0u);
        EXPECT_EQ(entry.date, 0u);
        EXPECT_EQ(entry.size, 0u);
        EXPECT_EQ(entry.scriptLength, 0u);
        EXPECT_EQ(entry.script, nullptr);
        EXPECT_EQ(entry.crc, 0u);
        EXPECT_EQ(entry.offset, 0u);
    }
}

TEST_F(ModuleRecordsTest, ResetLeavesEverythingInItsInitialState) {
    // Dirty every piece of state first.
    DeviceModules().headerVersion = 1;
    DeviceModules().entries[1].version = 0x01000302;
    FileEntry(0, 1).version = 0x01000400;
    ASSERT_TRUE(
        SetModuleScript(FileModules().entries[0], reinterpret_cast<const uint8_t*>("x\r"), 2));
    TheUpdateList().count = 1;
    TheUpdateList().ids[0] = 1;
    TheCommandList().count = 1;
    std::strcpy(TheCommandList().lines[0], "saveenv");
    TheAnswerList().count = 1;
    TheAnswerList().answers[0][0] = 'y';
    Save("text\n");

    ResetModules();

    EXPECT_EQ(GetCommand(0), nullptr);
    EXPECT_EQ(GetAnswer(0), nullptr);
    EXPECT_EQ(GetUpdateCount(), 0);
    EXPECT_EQ(GetUpdateModule(0), 5);
    EXPECT_EQ(GetFileModuleCount(), 0);
    EXPECT_EQ(GetFileModuleID(0), 0xFF);
    // The two lookups differ for a missing module: size gives all ones, because 0 can be a real
    // size, while offset gives 0, the same as no skip.
    EXPECT_EQ(GetFileModuleSize(1), 0xFFFFFFFFu);
    EXPECT_EQ(GetFileModuleOffset(1), 0u);
    EXPECT_EQ(GetFileFirmwareVersion(), 0xFFFFFFFFu);
    // Zero here, not all ones as for the file: the device version is read from a fixed position,
    // whose cleared version is 0.
    EXPECT_EQ(GetDeviceFirmwareVersion(), 0u);
    EXPECT_FALSE(CanReadFpgaVersion());
    EXPECT_FALSE(IsLoaderResetNeeded());
    ExpectRecordNotSet(DeviceModules());
    ExpectRecordNotSet(FileModules());
    for (uint8_t id : TheUpdateList().ids) {
        EXPECT_EQ(id, 0xFF);
    }
    EXPECT_EQ(TheCommandList().count, 0);
    for (const auto& slot : TheCommandList().lines) {
        for (char c : slot) {
            // ASSERT stops at the first bad byte instead of printing a failure for each one.
            ASSERT_EQ(c, 0);
        }
    }
    EXPECT_EQ(TheAnswerList().count, 0);
    EXPECT_EQ(TheAnswerList().answers[0][0], 0);
    EXPECT_EQ(TheConsoleBuffer().length, 0u);
    EXPECT_TRUE(ConsoleTailIsZero());
}

TEST_F(ModuleRecordsTest, CommandAndAnswerLookupsAnswerOnlyInsideTheirLists) {
    TheCommandList().count = 2;
    std::strcpy(TheCommandList().lines[0], "first");
    std::strcpy(TheCommandList().lines[1], "second");
    TheAnswerList().count = 1;
    // Setting one character makes the string "y" only if the rest of the slot is already zero, so
    // the test depends on starting from cleared lists.
    TheAnswerList().answers[0][0] = 'y';

    EXPECT_STREQ(GetCommand(0), "first");
    EXPECT_STREQ(GetCommand(1), "second");
    // The count is the limit, so index 2 of a two-line list is already outside and gives null, not
    // an empty string.
    EXPECT_EQ(GetCommand(2), nullptr);
    EXPECT_EQ(GetCommand(-1), nullptr);
    EXPECT_STREQ(GetAnswer(0), "y");
    EXPECT_EQ(GetAnswer(1), nullptr);
    EXPECT_EQ(GetAnswer(-1), nullptr);
}

// The value 5 for "outside the list" is also an id that a module can have, so a caller has to
// compare its index with GetUpdateCount first.
TEST_F(ModuleRecordsTest, UpdateModuleOutsideTheListIsFive) {
    TheUpdateList().count = 2;
    TheUpdateList().ids[0] = 2;
    TheUpdateList().ids[1] = 0;

    EXPECT_EQ(GetUpdateCount(), 2);
    EXPECT_EQ(GetUpdateModule(0), 2);
    EXPECT_EQ(GetUpdateModule(1), 0);
    EXPECT_EQ(GetUpdateModule(2), 5);
    EXPECT_EQ(GetUpdateModule(-1), 5);
}

TEST_F(ModuleRecordsTest, ModuleCountSkipsEmptyPositions) {
    FileEntry(0, 0);
    FileEntry(1, 3);
    FileEntry(3, 4);

    // The count is not a limit for positions. Three modules are present, but module 4 sits at
    // position 3, so a loop over positions 0 to 2 would miss it.
    EXPECT_EQ(GetFileModuleCount(), 3);
    EXPECT_EQ(GetFileModuleID(0), 0);
    EXPECT_EQ(GetFileModuleID(1), 3);
    EXPECT_EQ(GetFileModuleID(2), 0xFF);
    EXPECT_EQ(GetFileModuleID(3), 4);
    EXPECT_EQ(GetFileModuleID(-1), 0xFF);
    EXPECT_EQ(GetFileModuleID(6), 0xFF);
}

TEST_F(ModuleRecordsTest, LookupByIdTakesTheFirstPosition) {
    ModuleEntry& first = FileEntry(1, 2);
    first.size = 100;
    first.offset = 7;
    ModuleEntry& second = FileEntry(4, 2);
    second.size = 200;
    second.offset = 9;

    // Comparing addresses shows that the lookup returns the entry inside the record, so changes
    // made through the pointer reach the record.
    EXPECT_EQ(FindFileModule(2), &FileModules().entries[1]);
    EXPECT_EQ(GetFileModuleSize(2), 100u);
    EXPECT_EQ(GetFileModuleOffset(2), 7u);
    EXPECT_EQ(FindFileModule(3), nullptr);
    EXPECT_EQ(GetFileModuleSize(3), 0xFFFFFFFFu);
    EXPECT_EQ(GetFileModuleOffset(3), 0u);
}

// A plain search for id 0xFF would match position 1 and report size 0. The marker has to be
// refused before the search result is used.
TEST_F(ModuleRecordsTest, EmptyMarkerIsNeverFoundAsAModule) {
    FileEntry(0, 1).size = 5;
    // Positions 1 to 5 are empty (id 0xFF) with size 0.
    EXPECT_EQ(FindFileModule(0xFF), nullptr);
    EXPECT_EQ(GetFileModuleSize(0xFF), 0xFFFFFFFFu);
}

TEST_F(ModuleRecordsTest, FirmwareVersionsComeFromModuleThree) {
    // The id of this entry is never set, yet its version is found: on the device side the position
    // is the module number. The file side searches by id and finds module 3 at position 1, ahead
    // of the second one at position 2.
    DeviceModules().entries[3].version = 0x02010000;
    FileEntry(0, 1).version = 0x01000302;
    FileEntry(1, 3).version = 0x02020000;
    FileEntry(2, 3).version = 0x09090909;

    EXPECT_EQ(GetDeviceFirmwareVersion(), 0x02010000u);
    EXPECT_EQ(GetFileFirmwareVersion(), 0x02020000u);
}

struct LoaderCase {
    uint32_t cameraLoader;
    bool packageHasLoader;
    // Has no effect when packageHasLoader is false, because no loader entry is then created.
    uint32_t packageLoader;
    bool resetNeeded;
};

// GoogleTest finds this function by argument-dependent lookup when it prints a parameter. Without
// it, a failure would show the raw bytes of the struct.
void PrintTo(const LoaderCase& c, std::ostream* os) {
    *os << std::hex << "camera " << c.cameraLoader << " package " << c.packageLoader
        << (c.packageHasLoader ? "" : " (none)");
}

class LoaderResetTest : public ModuleRecordsTest,
                        public ::testing::WithParamInterface<LoaderCase> {};

TEST_P(LoaderResetTest, FollowsTheLoaderRule) {
    const LoaderCase& c = GetParam();
    DeviceModules().entries[1].version = c.cameraLoader;
    // A module that is not the loader, with a higher version than the 0x01000302 limit. It must
    // not be taken for the loader, above all in the case where the package has none.
    FileEntry(0, 2).version = 0x05000000;
    if (c.packageHasLoader) {
        FileEntry(1, 1).version = c.packageLoader;
    }
    EXPECT_EQ(IsLoaderResetNeeded(), c.resetNeeded);
}

// The first two cases sit on either side of the limit: a camera at 0x01000301 needs the reset for
// package loader 0x01000302, while a camera at 0x01000302 does not, even for a newer one. The last
// case shows that versions compare as unsigned, since 0xFF000000 would be negative as a signed
// number.
INSTANTIATE_TEST_SUITE_P(Cases, LoaderResetTest,
                         ::testing::Values(LoaderCase{0x01000301, true, 0x01000302, true},
                                           LoaderCase{0x01000302, true, 0x01000400, false},
                                           LoaderCase{0x01000301, true, 0x01000301, false},
                                           LoaderCase{0, true, 0x01000400, true},
                                           LoaderCase{0, false, 0, false},
                                           LoaderCase{0x01000300, true, 0xFF000000, true}));

TEST_F(ModuleRecordsTest, LoaderResetUsesTheFirstLoaderEntry) {
    DeviceModules().entries[1].version = 0x01000301;
    FileEntry(0, 1).version = 0x01000301;
    FileEntry(1, 1).version = 0x01000400;
    // The first loader entry equals the camera's version, so there is no reset. The newer second
    // entry is not considered.
    EXPECT_FALSE(IsLoaderResetNeeded());
}

// The limit itself counts as readable: 0x01000301 is refused and 0x01000302 accepted. 0xFF000000
// is accepted because the comparison is unsigned.
TEST_F(ModuleRecordsTest, FpgaVersionIsReadableFromLoader1032On) {
    const struct {
        uint32_t loader;
        bool readable;
    } cases[] = {{0, false}, {0x01000301, false}, {0x01000302, true}, {0xFF000000, true}};
    for (const auto& c : cases) {
        DeviceModules().entries[1].version = c.loader;
        EXPECT_EQ(CanReadFpgaVersion(), c.readable) << std::hex << c.loader;
    }
}

struct ConsoleCase {
    const char* name;
    // Each chunk is one SaveEnvText call, so a case can split a line end between calls.
    std::vector<std::string> chunks;
    std::string held;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) {
    *os << c.name;
}

class ConsoleTextTest : public ModuleRecordsTest,
                        public ::testing::WithParamInterface<ConsoleCase> {};

// A run of CR and LF bytes in any mix is stored as one LF, and the run goes on across calls. "a\r"
// followed by "\nb" holds "a\n" after the first call; the second call then drops its LF because
// the last byte held is already a line end.
TEST_P(ConsoleTextTest, CollapsesLineEnds) {
    for (const std::string& chunk : GetParam().chunks) {
        Save(chunk);
    }
    EXPECT_EQ(ConsoleText(), GetParam().held);
    EXPECT_TRUE(ConsoleTailIsZero());
}

// In ZeroByteEndsTheCall the zero ends that call alone: "cd" is lost, but the later "e" is still
// appended, giving "abe". The length 5 is needed there because a string built from the bare
// literal would stop at the zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleTextTest,
    ::testing::Values(ConsoleCase{"MixedEnds", {"ab\r\n\nc\n"}, "ab\nc\n"},
                      ConsoleCase{"LeadingEndOnEmptyBuffer", {"\r\nx"}, "\nx"},
                      ConsoleCase{"PairSplitAcrossCalls", {"a\r", "\nb"}, "a\nb"},
                      ConsoleCase{"LfCr", {"a\n\rb\n"}, "a\nb\n"},
                      ConsoleCase{"BlankLinesAcrossCalls", {"a\n", "\r\n", "\n", "b"}, "a\nb"},
                      ConsoleCase{"ZeroByteEndsTheCall", {std::string("ab\0cd", 5), "e"}, "abe"},
                      ConsoleCase{"EmptyCall", {"", "a"}, "a"},
                      ConsoleCase{"OtherControlBytesKept", {"a\tb\x1b"}, "a\tb\x1b"}),
    [](const ::testing::TestParamInfo<ConsoleCase>& info) { return info.param.name; });

TEST_F(ModuleRecordsTest, ConsoleCountLimitsTheBytesRead) {
    const uint8_t bytes[] = {'a', 'b', 'c', 'd'};
    SaveEnvText(bytes, 2);
    SaveVersionText(bytes + 2, 0);
    // A null pointer adds nothing even with a count of 10, so the count must not be trusted before
    // the pointer is checked.
    SaveVersionText(nullptr, 10);
    EXPECT_EQ(ConsoleText(), "ab");
}

TEST_F(ModuleRecordsTest, ConsoleTextPastTheBufferIsDropped) {
    Save(std::string(kConsoleBufferSize - 1, 'x'));
    // One byte is free, so 'a' takes it and "b\n" is dropped. No room is kept for a terminator,
    // which is why readers need the length.
    Save("ab\n");
    EXPECT_EQ(TheConsoleBuffer().length, kConsoleBufferSize);
    EXPECT_EQ(TheConsoleBuffer().text[kConsoleBufferSize - 1], 'a');
    Save("more\n");
    // The last byte held is 'a', so this CR is not swallowed as part of a run. It is dropped
    // because the buffer is full.
    SaveVersionText(reinterpret_cast<const uint8_t*>("\r"), 1);
    EXPECT_EQ(TheConsoleBuffer().length, kConsoleBufferSize);
    EXPECT_EQ(ConsoleText(), std::string(kConsoleBufferSize - 1, 'x') + "a");

    // Emptying makes room again.
    ClearConsoleBuffer();
    Save("y");
    EXPECT_EQ(ConsoleText(), "y");
    EXPECT_TRUE(ConsoleTailIsZero());
}

TEST_F(ModuleRecordsTest, LineEndFillsTheLastByte) {
    Save(std::string(kConsoleBufferSize - 1, 'x'));
    // The first CR takes the last free byte as LF, and the other three bytes belong to the same
    // run.
    Save("\r\n\r\n");
    EXPECT_EQ(TheConsoleBuffer().length, kConsoleBufferSize);
    EXPECT_EQ(TheConsoleBuffer().text[kConsoleBufferSize - 1], '\n');
}

// Text that is still needed has to be read before either record is cleared; clearing the command
// or answer list does not touch it.
TEST_F(ModuleRecordsTest, OnlyClearingARecordEmptiesTheConsole) {
    Save("kept\n");
    TheCommandList().count = 1;
    ClearCommandList();
    ClearAnswerList();
    EXPECT_EQ(ConsoleText(), "kept\n");

    ClearModuleRecord(FileModules());
    EXPECT_EQ(ConsoleText(), "");

    Save("again\n");
    ClearDeviceRecord();
    EXPECT_EQ(ConsoleText(), "");
}

TEST_F(ModuleRecordsTest, ClearingOneRecordLeavesTheOther) {
    DeviceModules().vendor = 7;
    DeviceModules().entries[2].id = 2;
    FileEntry(0, 2).size = 9;
    TheUpdateList().count = 1;
    TheUpdateList().ids[0] = 2;
    TheCommandList().count = 1;

    ClearDeviceRecord();
    ExpectRecordNotSet(DeviceModules());
    EXPECT_EQ(GetFileModuleSize(2), 9u);
    EXPECT_EQ(GetUpdateCount(), 1);
    EXPECT_EQ(TheCommandList().count, 1);

    // Set again because the device clear above has just reset it; otherwise the last check would
    // prove nothing.
    DeviceModules().vendor = 7;
    ClearModuleRecord(FileModules());
    ExpectRecordNotSet(FileModules());
    EXPECT_EQ(DeviceModules().vendor, 7);
}

TEST_F(ModuleRecordsTest, ClearCommandListZeroesEverySlot) {
    TheCommandList().count = 44;
    // Fills the slots completely, terminators included, so a clear that reset just the count or
    // the first byte of each line would fail.
    std::memset(TheCommandList().lines, 'z', sizeof TheCommandList().lines);
    ClearCommandList();
    EXPECT_EQ(TheCommandList().count, 0);
    for (const auto& slot : TheCommandList().lines) {
        for (char c : slot) {
            ASSERT_EQ(c, 0);
        }
    }
}

TEST_F(ModuleRecordsTest, SetModuleScriptCopiesAndReplaces) {
    ModuleEntry& entry = FileEntry(0, 2);
    char text[] = "ab\r";
    ASSERT_TRUE(SetModuleScript(entry, reinterpret_cast<const uint8_t*>(text), 3));
    text[0] = 'X';  // the entry holds its own copy
    ASSERT_NE(entry.script, nullptr);
    EXPECT_EQ(entry.scriptLength, 3u);
    // The stored text has no terminator that could be relied on, so the string is built with the
    // length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.script.get()), 3), "ab\r");

    ASSERT_TRUE(SetModuleScript(entry, reinterpret_cast<const uint8_t*>("longer\r\n"), 8));
    EXPECT_EQ(entry.scriptLength, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.script.get()), 8), "longer\r\n");

    // From the entry's own text.
    ASSERT_TRUE(SetModuleScript(entry, entry.script.get() + 2, 4));
    // The source was inside the entry's own buffer: four bytes from index 2 of "longer\r\n" are
    // "nger". The new copy must therefore be made before the old text is released.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.script.get()), 4), "nger");

    // A length of zero succeeds and leaves the entry without a script, unlike a null pointer with
    // a length, which returns false.
    ASSERT_TRUE(SetModuleScript(entry, reinterpret_cast<const uint8_t*>("x"), 0));
    EXPECT_EQ(entry.script, nullptr);
    EXPECT_EQ(entry.scriptLength, 0u);
}

TEST_F(ModuleRecordsTest, SetModuleScriptWithoutTextStoresNothing) {
    ModuleEntry& entry = FileEntry(0, 2);
    // Gives the entry a script first, to show that a refused call drops the old one too. After
    // false, a caller has no script to fall back on.
    ASSERT_TRUE(SetModuleScript(entry, reinterpret_cast<const uint8_t*>("ab"), 2));
    EXPECT_FALSE(SetModuleScript(entry, nullptr, 5));
    EXPECT_EQ(entry.script, nullptr);
    EXPECT_EQ(entry.scriptLength, 0u);
}

TEST_F(ModuleRecordsTest, ClearingARecordReleasesItsScripts) {
    // LeakSanitizer reports a script that clearing did not release.
    for (int position = 0; position < kModuleCount; ++position) {
        ModuleEntry& entry = FileEntry(position, static_cast<uint8_t>(position));
        ASSERT_TRUE(SetModuleScript(entry, reinterpret_cast<const uint8_t*>("run\r"), 4));
    }
    ClearModuleRecord(FileModules());
    ExpectRecordNotSet(FileModules());
}

}  // namespace
