/*
 * Tests the builders that turn package and camera records into console command lines held in one
 * shared command list. A test fills the records and the update list, calls a builder, then reads
 * the queue back through GetCommand and checks that the slots are still well formed. Builders with
 * a leading bool append to the queue when it is true and start from an empty one when it is false,
 * while the read and script builders take no flag and replace what was queued. Because the list is
 * shared, the order of calls decides the result, and the last test runs the builders in the
 * sequence of a two-module update.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_builders.h"
#include "module_records.h"
#include "modules_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Reads until GetCommand gives null, so the result has as many entries as that walk finds. An
// empty line is a real entry and does not end the loop: the script "a\r\rb\r" reads back as "a",
// "" and "b".
Lines QueuedLines() {
    Lines lines;
    for (int32_t i = 0; GetCommand(i) != nullptr; ++i) {
        lines.emplace_back(GetCommand(i));
    }
    return lines;
}

// Every slot keeps its terminator, and every slot past the count is all zero.
void ExpectListIntact() {
    // The count is checked before it is used to tell used slots from free ones. A failed ASSERT
    // here returns from this helper only, so the calling test carries on with its next statement.
    const CommandList& list = TheCommandList();
    ASSERT_GE(list.count, 0);
    ASSERT_LE(list.count, kCommandSlots);
    for (int32_t slot = 0; slot < kCommandSlots; ++slot) {
        EXPECT_EQ(list.lines[slot][kMaxCommandLength], 0) << "slot " << slot;
        // Catches text left behind when a short queue replaces a longer one. The loop below reads
        // the full width of the slot, so leftovers behind an early zero byte are found too.
        if (slot >= list.count) {
            for (char c : list.lines[slot]) {
                ASSERT_EQ(c, 0) << "slot " << slot;
            }
        }
    }
}

class CommandBuildersTest : public ModulesTest {
  protected:
    // Puts a module with a script into the package at the given position and returns the entry so
    // that a test can set more fields. The size is passed along with the bytes, so a script may
    // hold zero bytes. The check is an EXPECT because gtest's ASSERT macros need a function that
    // returns void.
    static ModuleEntry& ScriptEntry(int position, uint8_t id, const std::string& script) {
        ModuleEntry& entry = FileEntry(position, id);
        EXPECT_TRUE(SetModuleScript(entry, reinterpret_cast<const uint8_t*>(script.data()),
                                    static_cast<uint32_t>(script.size())));
        return entry;
    }
    // Replaces the update list. Only the count is reset, so ids beyond the new count keep their
    // earlier values and must not be read as listed.
    static void ListForUpdate(std::initializer_list<uint8_t> ids) {
        UpdateList& list = TheUpdateList();
        list.count = 0;
        for (uint8_t id : ids) {
            list.ids[list.count++] = id;
        }
    }
    // Leaves exactly one known line in the queue, so that the next call shows whether it appends
    // or replaces: an appending builder counts from 1, and one that empties the list drops the
    // marker.
    static void QueueMarker() {
        BuildFillBufferCommand(false, 0);
        ASSERT_EQ(TheCommandList().count, 1);
    }
};

// The 34 lines are four header keys followed by five keys for each of the modules 0 to 5: 4 + 6 *
// 5 = 34. The order is compared as well as the text.
TEST_F(CommandBuildersTest, ReadListHasTheThirtyFourLinesInOrder) {
    const Lines expected = {"printenv header_ver",  "printenv vendor",      "printenv product",
                            "printenv model",       "printenv file_ver0",   "printenv file_date0",
                            "printenv file_size0",  "printenv file_crc0",   "printenv file_group0",
                            "printenv file_ver1",   "printenv file_date1",  "printenv file_size1",
                            "printenv file_crc1",   "printenv file_group1", "printenv file_ver2",
                            "printenv file_date2",  "printenv file_size2",  "printenv file_crc2",
                            "printenv file_group2", "printenv file_ver3",   "printenv file_date3",
                            "printenv file_size3",  "printenv file_crc3",   "printenv file_group3",
                            "printenv file_ver4",   "printenv file_date4",  "printenv file_size4",
                            "printenv file_crc4",   "printenv file_group4", "printenv file_ver5",
                            "printenv file_date5",  "printenv file_size5",  "printenv file_crc5",
                            "printenv file_group5"};
    BuildFillBufferCommand(false, 1);  // replaced, not appended to
    EXPECT_EQ(BuildReadEnvCommands(), kReadEnvLines);
    EXPECT_EQ(QueuedLines(), expected);
    ExpectListIntact();
}

// One module's record and the queue it must give. The name becomes part of the test name, so it
// may hold only letters, digits and underscores.
struct EnvLinesCase {
    const char* name;
    uint8_t id;
    uint32_t version;
    uint64_t date;
    uint32_t size;
    uint32_t crc;
    uint8_t group;
    Lines lines;
};

// gtest finds this overload by argument type and prints the case name in failure messages, where
// it would otherwise dump the raw bytes of the struct.
void PrintTo(const EnvLinesCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class ModuleEnvLinesTest : public CommandBuildersTest,
                           public ::testing::WithParamInterface<EnvLinesCase> {};

TEST_P(ModuleEnvLinesTest, FormatsTheFiveKeysAndSaveenv) {
    const EnvLinesCase& c = GetParam();
    ModuleEntry& entry = FileEntry(0, c.id);
    entry.version = c.version;
    entry.date = c.date;
    entry.size = c.size;
    entry.crc = c.crc;
    entry.group = c.group;
    // The module must be in the package and in the update list, or the builder queues nothing for
    // it.
    ListForUpdate({c.id});

    // Six lines: version, date, size, crc and group, then the saveenv that follows them.
    EXPECT_EQ(BuildWriteEnvCommands(false, c.id), 6);
    EXPECT_EQ(QueuedLines(), c.lines);
    ExpectListIntact();
}

// The version prints as four decimal bytes from the highest down, so 0x01000302 gives 1.0.3.2.
// Size, crc and group are eight upper-case hex digits padded with zeros, and the group is widened
// from one byte, so 0xFF gives 000000FF. The date is hex padded with blanks to 16 places: 0x1F
// follows the separating blank and 14 more, and a zero date still shows one 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleEnvLinesTest,
    ::testing::Values(
        EnvLinesCase{"ShortValues",
                     1,
                     0x01000302,
                     0x1F,
                     0x100,
                     0x0000ABCD,
                     2,
                     {"setenv file_ver1 1.0.3.2", "setenv file_date1               1F",
                      "setenv file_size1 00000100", "setenv file_crc1 0000ABCD",
                      "setenv file_group1 00000002", "saveenv"}},
        EnvLinesCase{"ZeroDate",
                     3,
                     0x0A000000,
                     0,
                     0,
                     0,
                     0,
                     {"setenv file_ver3 10.0.0.0", "setenv file_date3                0",
                      "setenv file_size3 00000000", "setenv file_crc3 00000000",
                      "setenv file_group3 00000000", "saveenv"}},
        EnvLinesCase{"FullWidthValues",
                     5,
                     0xFFFEFDFC,
                     0xFEDCBA9876543210,
                     0xFFFFFFFF,
                     0xDEADBEEF,
                     0xFF,
                     {"setenv file_ver5 255.254.253.252", "setenv file_date5 FEDCBA9876543210",
                      "setenv file_size5 FFFFFFFF", "setenv file_crc5 DEADBEEF",
                      "setenv file_group5 000000FF", "saveenv"}}),
    [](const ::testing::TestParamInfo<EnvLinesCase>& info) { return info.param.name; });

// Id 4 is in the package twice, with sizes 2 and 3, and the entry at the lower position must win.
// The size is at index 3 because the marker, version and date lines come before it, and the total
// is 1 + 6 = 7.
TEST_F(CommandBuildersTest, ModuleEnvLinesUseTheFirstEntryAndAppend) {
    FileEntry(0, 2).size = 1;
    FileEntry(1, 4).size = 2;
    FileEntry(2, 4).size = 3;
    ListForUpdate({2, 4});
    QueueMarker();

    EXPECT_EQ(BuildWriteEnvCommands(true, 4), 7);
    EXPECT_EQ(QueuedLines()[0], "mw.b 0x81000000 0xFF 0x00020000");
    EXPECT_EQ(QueuedLines()[3], "setenv file_size4 00000002");
}

TEST_F(CommandBuildersTest, ModuleEnvLinesNeedTheUpdateListAndThePackage) {
    FileEntry(0, 2);
    FileEntry(1, 3);
    ListForUpdate({2, 4});

    QueueMarker();
    EXPECT_EQ(BuildWriteEnvCommands(true, 3), 1);  // carried, not listed
    EXPECT_EQ(BuildWriteEnvCommands(true, 4), 1);  // listed, not carried
    // With false the list is emptied even though nothing can be queued, so the marker goes and the
    // count is 0. The two appending calls above left it at 1.
    EXPECT_EQ(BuildWriteEnvCommands(false, 3), 0);
    EXPECT_EQ(TheCommandList().count, 0);
    ExpectListIntact();

    // An id past the list's count does not count as listed.
    TheUpdateList().ids[2] = 3;
    // The slot behind the two listed ids now holds 3, and module 3 is in the package, so only the
    // count keeps it out.
    EXPECT_EQ(BuildWriteEnvCommands(false, 3), 0);
}

// What the camera reports for the four header keys, and the lines expected for a package whose
// values are fixed in the test body.
struct HeaderCase {
    const char* name;
    uint8_t cameraHeader;
    uint16_t cameraVendor, cameraProduct, cameraModel;
    Lines lines;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class HeaderEnvLinesTest : public CommandBuildersTest,
                           public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderEnvLinesTest, WritesWhatTheCameraLacks) {
    const HeaderCase& c = GetParam();
    FileModules().headerVersion = 2;
    FileModules().vendor = 4660;
    FileModules().product = 16;
    // 65534 is the largest number below 0xFFFF, the value that the cases use for a key the camera
    // does not hold.
    FileModules().model = 65535 - 1;
    DeviceModules().headerVersion = c.cameraHeader;
    DeviceModules().vendor = c.cameraVendor;
    DeviceModules().product = c.cameraProduct;
    DeviceModules().model = c.cameraModel;
    // The marker must be gone afterwards. This matters for AllHeld, where no line is expected and
    // a leftover marker would show.
    QueueMarker();

    EXPECT_EQ(BuildWriteEnvCommands(false, kHeaderLevel), static_cast<int32_t>(c.lines.size()));
    EXPECT_EQ(QueuedLines(), c.lines);
    ExpectListIntact();
}

// The header version is written when it differs from the package, so 1 against 2 gives a line.
// Vendor, product and model are written only when the camera reports 0xFFFF: vendor 1 stays
// although the package says 4660. The closing saveenv appears only if at least one setenv does, so
// AllHeld leaves an empty queue.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderEnvLinesTest,
    ::testing::Values(
        HeaderCase{"NothingSet",
                   0xFF,
                   0xFFFF,
                   0xFFFF,
                   0xFFFF,
                   {"setenv header_ver 2", "setenv vendor 4660", "setenv product 16",
                    "setenv model 65534", "saveenv"}},
        HeaderCase{"AllHeld", 2, 1, 2, 3, {}},
        HeaderCase{"OtherHeaderVersion", 1, 1, 2, 3, {"setenv header_ver 2", "saveenv"}},
        // A held vendor number is never rewritten, whatever the package says.
        HeaderCase{"ModelMissing", 2, 9, 9, 0xFFFF, {"setenv model 65534", "saveenv"}}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

// Vendor, product and model are all held, which leaves header_ver and saveenv as the two lines.
// Each round passes false, so the count does not grow from one index to the next.
TEST_F(CommandBuildersTest, AnyIndexAboveFiveIsTheHeaderLevel) {
    FileModules().headerVersion = 3;
    DeviceModules().headerVersion = 1;
    DeviceModules().vendor = 1;
    DeviceModules().product = 16;
    DeviceModules().model = 2;
    for (uint32_t index : {6u, 255u, kHeaderLevel}) {
        EXPECT_EQ(BuildWriteEnvCommands(false, index), 2) << index;
        EXPECT_EQ(QueuedLines()[0], "setenv header_ver 3");
    }
}

TEST_F(CommandBuildersTest, FillLinesFollowTheTable) {
    const Lines expected = {"mw.b 0x81000000 0xFF 0x00020000", "mw.b 0x81000000 0xFF 0x00060000",
                            "mw.b 0x81000000 0xFF 0x00300000", "mw.b 0x81000000 0xFF 0x04000000",
                            "mw.b 0x81000000 0xFF 0x00900000", "mw.b 0x81000000 0xFF 0x00010000"};
    // Each call replaces the previous line, so the queue holds just the line for this id.
    for (uint8_t id = 0; id < 6; ++id) {
        EXPECT_EQ(BuildFillBufferCommand(false, id), 1);
        EXPECT_EQ(QueuedLines(), Lines{expected[id]});
    }
    // The loop above leaves the line for id 5 queued. Without this call each appended count would
    // be one higher than id + 1.
    ClearCommandList();
    for (uint8_t id = 0; id < 6; ++id) {
        EXPECT_EQ(BuildFillBufferCommand(true, id), id + 1);
    }
    EXPECT_EQ(QueuedLines(), expected);
}

// The table covers ids 0 to 5. An id outside it adds no line, but the flag still applies:
// appending keeps the marker, and replacing leaves an empty list.
TEST_F(CommandBuildersTest, FillLineOfAnIdOutsideTheTableIsNotQueued) {
    QueueMarker();
    EXPECT_EQ(BuildFillBufferCommand(true, 6), 1);
    EXPECT_EQ(BuildFillBufferCommand(false, 0xFF), 0);
    ExpectListIntact();
}

// A script and the lines expected from it. The script is a std::string because one case holds a
// zero byte in the middle.
struct ScriptCase {
    const char* name;
    std::string script;
    Lines lines;
};

void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

class ScriptWalkTest : public CommandBuildersTest,
                       public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptWalkTest, QueuesTheLinesClosedByCarriageReturns) {
    const ScriptCase& c = GetParam();
    // The module with id 2 sits at position 1, so a lookup that mixed up id and position would not
    // find it.
    ScriptEntry(1, 2, c.script);
    QueueMarker();

    EXPECT_EQ(BuildScriptCommands(2), static_cast<int32_t>(c.lines.size()));
    EXPECT_EQ(QueuedLines(), c.lines);
    ExpectListIntact();
    // The same walk decides whether the script fits.
    EXPECT_TRUE(ScriptFits(2, false, kMaxCommandLength));
}

using namespace std::string_literals;

// A carriage return closes a line, and text not closed by one is dropped. A line feed moves the
// start of the current line on by one byte wherever it stands: after a carriage return this skips
// the line feed itself, while in "ab\ncd\r" it leaves "b\ncd". A zero byte ends the walk. The s
// suffix on that case keeps the bytes behind the zero, which a plain literal would lose.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptWalkTest,
    ::testing::Values(
        ScriptCase{
            "CrLf", "nand erase 0 100\r\nnand write\r\n", {"nand erase 0 100", "nand write"}},
        ScriptCase{"CrAlone", "nand erase 0 100\rnand write\r", {"nand erase 0 100", "nand write"}},
        ScriptCase{"LfAlone", "nand erase 0 100\nnand write\n", {}},
        ScriptCase{"LastLineOpen", "one\rtwo", {"one"}}, ScriptCase{"NoCarriageReturn", "one", {}},
        ScriptCase{"TwoCarriageReturns", "a\r\rb\r", {"a", "", "b"}},
        ScriptCase{"CrLfCr", "a\r\n\rb\r", {"a", "", "b"}},
        ScriptCase{"LeadingLineFeeds", "\n\nab\r", {"ab"}},
        ScriptCase{"LineFeedInsideALine", "ab\ncd\r", {"b\ncd"}},
        ScriptCase{"NulEndsTheWalk", "ab\rc\0d\re\r"s, {"ab"}},
        ScriptCase{"BlanksKept", "  go  \r\t\r", {"  go  ", "\t"}}, ScriptCase{"Empty", "", {}}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

// For an id that the package does not carry, the builder returns 0 before it touches the list. The
// return value is then not the count, which is still 1.
TEST_F(CommandBuildersTest, ScriptOfAModuleNotCarriedLeavesTheList) {
    ScriptEntry(0, 2, "x\r");
    QueueMarker();
    EXPECT_EQ(BuildScriptCommands(3), 0);
    EXPECT_EQ(TheCommandList().count, 1);
    EXPECT_EQ(BuildScriptCommands(0xFF), 0);
    EXPECT_EQ(TheCommandList().count, 1);
}

TEST_F(CommandBuildersTest, ScriptWithoutTextEmptiesTheList) {
    // The length alone must not lead to a read of the text. Unlike a module that is not carried,
    // this one is found, so the list is emptied.
    FileEntry(0, 2).scriptLength = 10;  // a length but no text
    QueueMarker();
    EXPECT_EQ(BuildScriptCommands(2), 0);
    EXPECT_EQ(TheCommandList().count, 0);
}

TEST_F(CommandBuildersTest, ScriptUsesTheFirstEntryWithTheId) {
    ScriptEntry(0, 2, "first\r");
    ScriptEntry(1, 2, "second\r");
    BuildScriptCommands(2);
    EXPECT_EQ(QueuedLines(), Lines{"first"});
}

TEST_F(CommandBuildersTest, OverlongScriptLineIsCutAtTheSlot) {
    // The part of the line beyond the slot is dropped and does not run on into a second command,
    // so the next slot holds "next". ScriptFits turns the script down even with a limit of 1000,
    // because the slot length is a limit of its own.
    ScriptEntry(0, 2, std::string(300, 'a') + "\rnext\r");
    EXPECT_EQ(BuildScriptCommands(2), 2);
    EXPECT_EQ(QueuedLines(), (Lines{std::string(kMaxCommandLength, 'a'), "next"}));
    ExpectListIntact();
    EXPECT_FALSE(ScriptFits(2, true, 1000));
}

TEST_F(CommandBuildersTest, TooManyScriptLinesStopAtTheListEnd) {
    std::string script;
    for (int i = 0; i < 60; ++i) {
        script += "line " + std::to_string(i) + "\r";
    }
    ScriptEntry(0, 2, script);
    // Without this, the env builder below would have nothing to add for module 2, and its call
    // would not show how it behaves on a full list.
    ListForUpdate({2});

    EXPECT_EQ(BuildScriptCommands(2), kCommandSlots);
    EXPECT_EQ(QueuedLines().back(), "line 43");
    // From here each appending builder meets a full list. It must add nothing and return the
    // unchanged count, and the intact check below would show a write that damaged a slot.
    EXPECT_EQ(BuildWriteEnvCommands(true, 2), kCommandSlots);
    EXPECT_EQ(BuildFillBufferCommand(true, 3), kCommandSlots);
    EXPECT_EQ(BuildFinishCommands(true), kCommandSlots);
    EXPECT_EQ(BuildFpgaVersionCommand(true), kCommandSlots);
    ExpectListIntact();
    EXPECT_FALSE(ScriptFits(2, true, kMaxCommandLength));
}

// Each line ends in a carriage return and a line feed, so the script holds exactly count closed
// lines.
std::string ScriptOfLines(int count, const std::string& line) {
    std::string script;
    for (int i = 0; i < count; ++i) {
        script += line + "\r\n";
    }
    return script;
}

// A script, the two other arguments of ScriptFits and the expected answer. The flag lastModule
// frees one slot, as the first four cases show.
struct FitCase {
    const char* name;
    std::string script;
    bool lastModule;
    uint32_t maxLineLength;
    bool fits;
};

void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.name;
}

class ScriptFitsTest : public CommandBuildersTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(ScriptFitsTest, ChecksLinesAndLengths) {
    const FitCase& c = GetParam();
    ScriptEntry(0, 3, c.script);
    EXPECT_EQ(ScriptFits(3, c.lastModule, c.maxLineLength), c.fits);
}

// The line limits follow from the 44 slots. After the script come six env lines, and one fill line
// for the next module unless this is the last: 37 + 6 + 1 = 44 and 38 + 6 = 44. The length limit
// is the smaller of maxLineLength and the slot's 127 characters, so with 1023 a line of 127 fits
// and one of 128 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptFitsTest,
    ::testing::Values(
        FitCase{"ThirtySevenLines", ScriptOfLines(37, "go"), false, 63, true},
        FitCase{"ThirtyEightLines", ScriptOfLines(38, "go"), false, 63, false},
        FitCase{"ThirtyEightLinesLast", ScriptOfLines(38, "go"), true, 63, true},
        FitCase{"ThirtyNineLinesLast", ScriptOfLines(39, "go"), true, 63, false},
        FitCase{"LineOfReportSize", ScriptOfLines(1, std::string(63, 'x')), false, 63, true},
        FitCase{"LinePastReportSize", ScriptOfLines(1, std::string(64, 'x')), false, 63, false},
        FitCase{"LineOfSlotSize", ScriptOfLines(1, std::string(127, 'x')), false, 1023, true},
        FitCase{"LinePastSlotSize", ScriptOfLines(1, std::string(128, 'x')), false, 1023, false},
        // Walked as the builder walks: a leading line feed is not part of the line,
        // an unclosed line and anything after a zero byte are no lines.
        FitCase{"LeadingLineFeed", "\n" + std::string(63, 'x') + "\r", false, 63, true},
        FitCase{"UnclosedLongLine", "ok\r" + std::string(500, 'x'), false, 63, true},
        FitCase{"AfterZeroByte", "ok\r\0"s + std::string(500, 'x') + "\r", false, 63, true},
        FitCase{"LineFeedsOnly", std::string(100, 'x') + "\nab\n", false, 4, true},
        FitCase{"Empty", "", false, 0, true}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return info.param.name; });

// With no script to queue there is no line to measure, so even a line limit of 0 is met.
TEST_F(CommandBuildersTest, ModuleNotCarriedFits) {
    EXPECT_TRUE(ScriptFits(2, false, 0));
}

TEST_F(CommandBuildersTest, FinishLinesFollowTheLoaderRule) {
    QueueMarker();
    // Three lines: the marker, then the loader's start and exit.
    EXPECT_EQ(BuildFinishCommands(true), 3);
    EXPECT_EQ(QueuedLines(),
              (Lines{"mw.b 0x81000000 0xFF 0x00020000", "pbloader start", "pbloader exit"}));

    DeviceModules().entries[1].version = 0x01000301;
    FileEntry(0, 1).version = 0x01000302;
    EXPECT_EQ(BuildFinishCommands(false), 1);
    EXPECT_EQ(QueuedLines(), Lines{"reset"});
    ExpectListIntact();
}

TEST_F(CommandBuildersTest, FpgaQueryEmptiesTheConsoleEvenWhenAppending) {
    const uint8_t text[] = "old text\n";
    // One byte less than the array, so the string's terminator is not saved as console text.
    SaveEnvText(text, sizeof text - 1);
    QueueMarker();
    EXPECT_EQ(BuildFpgaVersionCommand(true), 2);
    EXPECT_EQ(TheConsoleBuffer().length, 0u);
    EXPECT_EQ(TheConsoleBuffer().text[0], 0);
    EXPECT_EQ(QueuedLines()[1], "fpgaupgrade Version");

    // The first call emptied the buffer. It is filled again so that the check after the replacing
    // call cannot pass on a buffer that was already empty.
    SaveEnvText(text, sizeof text - 1);
    EXPECT_EQ(BuildFpgaVersionCommand(false), 1);
    EXPECT_EQ(TheConsoleBuffer().length, 0u);
    EXPECT_EQ(QueuedLines(), Lines{"fpgaupgrade Version"});
}

// The line is compared by its first ten characters and by case, so "nand scrubbing" gets answers
// while a leading blank or capitals get none. A null line counts as no match.
TEST_F(CommandBuildersTest, AnswersOnlyForNandScrub) {
    const struct {
        const char* line;
        int32_t answers;
    } cases[] = {{"nand scrub", 2},     {"nand scrub 0x0 0x100000", 2},
                 {"nand scrubbing", 2}, {"NAND SCRUB", 0},
                 {"Nand scrub", 0},     {"nand scru", 0},
                 {" nand scrub", 0},    {"", 0},
                 {nullptr, 0},          {"saveenv", 0}};
    for (const auto& c : cases) {
        // This leaves two answers in the list, so a count of 0 after the next call proves that the
        // old ones were removed.
        BuildAnswers("nand scrub");  // the list is emptied first every time
        EXPECT_EQ(BuildAnswers(c.line), c.answers) << (c.line ? c.line : "(null)");
        EXPECT_EQ(TheAnswerList().count, c.answers);
        if (c.answers == 2) {
            EXPECT_STREQ(GetAnswer(0), "y");
            EXPECT_STREQ(GetAnswer(1), "\r");
            EXPECT_EQ(GetAnswer(2), nullptr);
        } else {
            EXPECT_EQ(GetAnswer(0), nullptr);
            // Setting the count to 0 is not enough: the first slot must be cleared as well.
            EXPECT_EQ(TheAnswerList().answers[0][0], 0);
        }
    }
}

// Longer lines that begin with the command count as a match, so "resetenv" is taken as a reset.
// Shortened, capitalised, indented, empty and null lines are not.
TEST_F(CommandBuildersTest, ExitAndResetArePrefixCompares) {
    const struct {
        const char* line;
        bool exit;
        bool reset;
    } cases[] = {{"pbloader exit", true, false},
                 {"pbloader exit now", true, false},
                 {"pbloader exi", false, false},
                 {"Pbloader exit", false, false},
                 {"pbloader start", false, false},
                 {"reset", false, true},
                 {"resetenv", false, true},
                 {"rese", false, false},
                 {"RESET", false, false},
                 {" reset", false, false},
                 {"", false, false},
                 {nullptr, false, false}};
    for (const auto& c : cases) {
        const char* shown = c.line ? c.line : "(null)";
        EXPECT_EQ(IsLoaderExitCommand(c.line), c.exit) << shown;
        EXPECT_EQ(IsResetCommand(c.line), c.reset) << shown;
    }
}

TEST_F(CommandBuildersTest, QueueOfATwoModuleUpdate) {
    // The header version matches and the other three keys are set on the camera, so the header
    // step near the end of this test has nothing to write.
    FileModules().headerVersion = 1;
    DeviceModules().headerVersion = 1;
    DeviceModules().vendor = 1;
    DeviceModules().product = 16;
    DeviceModules().model = 3;
    ModuleEntry& two = ScriptEntry(0, 2, "nand erase 0x0 0x300000\r\n");
    two.version = 0x02000001;
    two.size = 0x1000;
    two.crc = 0x0BADF00D;
    two.group = 0;
    ModuleEntry& three = ScriptEntry(1, 3, "nand scrub\r\n");
    three.version = 0x03010000;
    three.date = 0x20240101;
    three.size = 0x2000;
    three.crc = 0x12345678;
    three.group = 1;
    ListForUpdate({2, 3});

    // The buffer is filled for the first module before its script is queued. This line stands
    // alone because the script builder below empties the list.
    BuildFillBufferCommand(false, GetUpdateModule(0));
    EXPECT_EQ(QueuedLines(), Lines{"mw.b 0x81000000 0xFF 0x00300000"});

    BuildScriptCommands(2);
    BuildWriteEnvCommands(true, 2);
    // One script line, six env lines and the fill line for the following module make 8. That fill
    // line has to be queued here, since the next script call starts a new list.
    EXPECT_EQ(BuildFillBufferCommand(true, GetUpdateModule(1)), 8);
    EXPECT_EQ(QueuedLines(),
              (Lines{"nand erase 0x0 0x300000", "setenv file_ver2 2.0.0.1",
                     "setenv file_date2                0", "setenv file_size2 00001000",
                     "setenv file_crc2 0BADF00D", "setenv file_group2 00000000", "saveenv",
                     "mw.b 0x81000000 0xFF 0x04000000"}));

    BuildScriptCommands(3);
    // The last module has no fill line after it, so the count is 1 + 6 = 7.
    EXPECT_EQ(BuildWriteEnvCommands(true, 3), 7);
    EXPECT_EQ(QueuedLines(),
              (Lines{"nand scrub", "setenv file_ver3 3.1.0.0", "setenv file_date3         20240101",
                     "setenv file_size3 00002000", "setenv file_crc3 12345678",
                     "setenv file_group3 00000001", "saveenv"}));
    // The answers are built from the command itself, and this module's script opens with a scrub.
    EXPECT_EQ(BuildAnswers(GetCommand(0)), 2);

    // Adds no line, but empties the queue of module 3's commands. The appending finish call
    // therefore returns 2 and not 9.
    BuildWriteEnvCommands(false, kHeaderLevel);
    EXPECT_EQ(BuildFinishCommands(true), 2);
    EXPECT_EQ(QueuedLines(), (Lines{"pbloader start", "pbloader exit"}));
    ExpectListIntact();
}

}  // namespace
