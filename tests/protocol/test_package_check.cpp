// The package check against a camera record: every outcome with its three lines, the
// "Next" events and what it leaves for the update.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "crc32.h"
#include "module_records.h"
#include "package_builder.h"
#include "protocol.h"
#include "protocol_fixture.h"
#include "protocol_internal.h"

namespace {

// Expected events are compared as the text the recorder logs, with the three lines joined by "|".
// An empty line still leaves its separator, which is why this one ends in "||".
constexpr const char* kChecking = "DisplayFileParseResult(Checking file... Please wait !!||)";
constexpr const char* kNotPackage =
    "DisplayFileParseResult(This file is not a downloadable file.|Please select correct file.|)";
constexpr const char* kBroken =
    "DisplayFileParseResult(This file is broken.|Please select correct file.|)";
constexpr const char* kNotReady = "ReadyDownload(false)";
constexpr const char* kReady = "ReadyDownload(true)";

// One byte per version part, highest byte first. The window's lines leave out the lowest byte, so
// 0x01020200 is shown as 1.2.2 and 0x01020300 as 1.2.3.
constexpr uint32_t kV1220 = 0x01020200;
constexpr uint32_t kV1230 = 0x01020300;
constexpr uint32_t kLoader1031 = 0x01000301;

// Modules 2 and 3 (firmware 1.2.2.0), module 3 with a one-line script.
HeaderPlan TwoModules(uint32_t firmware = kV1220) {
    // The cases rely on these sizes: 100 bytes for module 2, then 200 for module 3, so offset 150
    // of the data area falls inside module 3.
    return TestPackage(
        {TestModule(2, 0x02000000, 100), TestModule(3, firmware, 200, "echo one\r")});
}

// The camera holds this module exactly as the package carries it.
void CameraHolds(const ModulePlan& m) {
    // Entries are indexed by module id, so the id picks the slot and is also stored in it.
    ModuleEntry& entry = DeviceModules().entries[m.id];
    entry.id = m.id;
    entry.version = m.version;
    entry.size = static_cast<uint32_t>(m.data.size());
    // A CRC set in the plan wins over the computed one, so the camera's record agrees with the
    // package even when the plan carries a CRC of its own.
    entry.crc = m.crc.value_or(CalcCRC32(m.data.data(), static_cast<int32_t>(m.data.size())));
}

// Sets just the id and version of entry 3. Size and CRC keep their values, so this alone does not
// make the camera hold the package's module 3.
void CameraFirmware(uint32_t version) {
    DeviceModules().entries[3].id = 3;
    DeviceModules().entries[3].version = version;
}

// Builds the logged form of one window message. Pass "" for an unused line, since its separator is
// still part of the text.
std::string Lines(const std::string& a, const std::string& b, const std::string& c) {
    return "DisplayFileParseResult(" + a + "|" + b + "|" + c + ")";
}

// 11 plus the stored header length (added as signed 32-bit numbers) when the file
// holds the magic and the length; otherwise 0, as the check found it.
int32_t DataOffsetOf(const Bytes& package) {
    // The size test has to come first: it keeps the seven magic bytes and the four length bytes at
    // 7 to 10 inside the vector.
    if (package.size() < 11 || !std::equal(package.begin(), package.begin() + 7, "VTC CAM")) {
        return 0;
    }
    // The length is stored lowest byte first. Each byte is widened to uint32_t before its shift,
    // so a top byte of 0x80 does not overflow a signed int.
    const uint32_t length = uint32_t{package[7]} | (uint32_t{package[8]} << 8) |
                            (uint32_t{package[9]} << 16) | (uint32_t{package[10]} << 24);
    // The sum is made unsigned so that it may wrap. A length of 0x7FFFFFFF gives 0x8000000A, which
    // is -2147483638 as the signed offset the test compares.
    return static_cast<int32_t>(11u + length);
}

// Each line gets its own "\r", which the length does not count: ScriptOfLines(38, 4) is 38 lines
// in 190 bytes.
std::string ScriptOfLines(int count, size_t length) {
    std::string script;
    for (int i = 0; i < count; ++i) {
        script += std::string(length, 'a') + "\r";
    }
    return script;
}

// One row of the table. The package and the camera record are given as functions, so they run
// inside the test body and not while the table is being built at registration.
struct CheckCase {
    const char* name;
    std::function<Bytes()> package;
    std::function<void()> camera;
    std::vector<std::string> log;  // after the checking lines and ReadyDownload(false)
    bool accepted;
    // A refused package can still leave modules here: the CRC cases expect {2, 3} although
    // accepted is false.
    std::vector<uint8_t> updateList;  // as the check leaves it
    // Empty means the command list and the indexes are not examined. It is independent of
    // accepted, as NothingToWriteEvenForced is refused and still has a fill line.
    std::string fillLine;             // line 0 of the command list, when not empty
};

// GoogleTest finds this by argument lookup and prints the case's name in place of a dump of the
// struct's bytes.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const std::vector<CheckCase>& Cases() {
    static const std::vector<CheckCase> cases = {
        {"OlderFirmwareWarnsAndAccepts",
         [] { return BuildPackage(TwoModules()); },
         [] { CameraFirmware(kV1230); },
         {Lines("Your device has version 1.2.3.", "You are trying to download old version 1.2.2",
                "If you want to proceed, press \"Next\" button"),
          kReady},
         true,
         {2, 3},
         "mw.b 0x81000000 0xFF 0x00300000"},
        {"VersionsDifferingInByteZeroOnlyAreNotOlder",
         [] { return BuildPackage(TwoModules(0x01020300)); },
         [] { CameraFirmware(0x01020305); },
         {Lines("Version 1.2.3 detected.", "Please press \"Next\" to proceed with FW update.", ""),
          kReady},
         true,
         {2, 3},
         "mw.b 0x81000000 0xFF 0x00300000"},
        {"CameraWithoutFirmwareVersionIsNeverOlder",
         [] { return BuildPackage(TwoModules()); },
         [] {},
         {Lines("Version 1.2.2 detected.", "Please press \"Next\" to proceed with FW update.", ""),
          kReady},
         true,
         {2, 3},
         "mw.b 0x81000000 0xFF 0x00300000"},
        {"PackageWithoutModule3ShowsNoVersion",
         [] { return BuildPackage(TestPackage({TestModule(2, 0x02000000, 10)})); },
         [] {},
         {Lines("Update file detected.", "Please press \"Next\" to proceed with FW update.", ""),
          kReady},
         true,
         {2},
         "mw.b 0x81000000 0xFF 0x00300000"},
        {"UpToDateIsForcedForModules2To5",
         [] { return BuildPackage(TwoModules()); },
         [] {
             // The loop binds to a member of the temporary plan, which keeps the whole plan alive
             // until the loop ends.
             for (const ModulePlan& m : TwoModules().modules) {
                 // Both modules now match the package, yet the expected list is {2, 3} and the
                 // package is accepted: an up-to-date camera can be updated again.
                 CameraHolds(m);
             }
         },
         {Lines("Your device is already up-to-date. (Ver 1.2.2).",
                "Please press \"Next\" to proceed with FW update again.", ""),
          kReady},
         true,
         {2, 3},
         "mw.b 0x81000000 0xFF 0x00300000"},
        {"NothingToWriteEvenForced",
         [] {
             // Neither module is in the range 2 to 5 that gets forced, so once the camera holds
             // both, the update list stays empty and the check refuses.
             return BuildPackage(
                 TestPackage({TestModule(0, 0x01000000, 20), TestModule(1, kLoader1031, 30)}));
         },
         [] {
             // Relies on TestModule giving the same bytes for the same arguments, so that size and
             // CRC agree with the package built above.
             CameraHolds(TestModule(0, 0x01000000, 20));
             CameraHolds(TestModule(1, kLoader1031, 30));
             // The package has no module 3, so the 1.2.3 in the expected line has to come from the
             // camera's record.
             CameraFirmware(kV1230);
         },
         {Lines("Your device is already up-to-date. (Ver 1.2.3).", "", "")},
         false,
         {},
         "mw.b 0x81000000 0xFF 0x00010000"},
        {"ShortFileIsNotAPackage",
         [] { return Bytes{'V', 'T', 'C', ' ', 'C', 'A', 'M', 0, 0, 0}; },
         [] {},
         {kNotPackage},
         false,
         {},
         ""},
        {"WrongMagicIsNotAPackage",
         [] {
             PackageOverrides o;
             // Differs from the real magic in its last letter alone, so a comparison of fewer than
             // seven bytes would let it pass.
             o.magic = Bytes{'V', 'T', 'C', ' ', 'C', 'A', 'N'};
             return BuildPackage(TwoModules(), o);
         },
         [] {},
         {kNotPackage},
         false,
         {},
         ""},
        {"HeaderLengthZeroIsNotAPackage",
         [] {
             PackageOverrides o;
             o.headerLength = 0;
             // Leaves out the header bytes as well, so the file agrees with its zero length. The
             // expected data offset is then 11 + 0 = 11, even though the package is refused.
             o.wrappedHeader = Bytes{};
             return BuildPackage(TwoModules(), o);
         },
         [] {},
         {kNotPackage},
         false,
         {},
         ""},
        {"WrappedHeaderShorterThanItsLengthIsNotAPackage",
         [] {
             const Bytes wrapped = WrapHeader(BuildHeaderBytes(TwoModules()));
             PackageOverrides o;
             // Claims 40 bytes more than the wrapped header has.
             o.headerLength = static_cast<int32_t>(wrapped.size() + 40);
             // Without the empty data area, module data would follow the header and supply the 40
             // missing bytes, and the file would no longer be too short.
             o.dataArea = Bytes{};
             return BuildPackage(TwoModules(), o);
         },
         [] {},
         {kNotPackage},
         false,
         {},
         ""},
        {"HeaderLengthBeyondTheFileIsNotAPackage",
         [] {
             PackageOverrides o;
             // The largest positive length. Adding 11 wraps the expected offset to a negative
             // number, but the outcome is still the "not a downloadable file" lines.
             o.headerLength = 0x7FFFFFFF;
             return BuildPackage(TwoModules(), o);
         },
         [] {},
         {kNotPackage},
         false,
         {},
         ""},
        {"OtherVendorIsNotAPackage",
         [] { return BuildPackage(TwoModules()); },
         [] { DeviceModules().vendor = 9; },
         {kNotPackage},
         false,
         {},
         ""},
        {"NegativeHeaderLengthLeavesTheCheckingLines",
         [] {
             PackageOverrides o;
             // The most negative length. Unlike the oversized positive one it brings no result
             // line: the log ends at ReadyDownload(false) and the window keeps showing the
             // checking lines.
             o.headerLength = static_cast<int32_t>(0x80000000u);
             return BuildPackage(TwoModules(), o);
         },
         [] {},
         {},
         false,
         {},
         ""},
        {"CrcMismatchIsBroken",
         [] {
             HeaderPlan plan = TwoModules();
             // Changes the CRC the header states for module 3 and leaves its data alone. The list
             // {2, 3} is expected all the same, so it is filled before the mismatch ends the
             // check.
             plan.modules[1].crc = 0x12345678;
             return BuildPackage(plan);
         },
         [] {},
         {kBroken},
         false,
         {2, 3},
         ""},
        {"OneDataByteChangedIsBroken",
         [] {
             const HeaderPlan plan = TwoModules();
             PackageOverrides o;
             o.dataArea = DefaultDataArea(plan);
             // Module 2 takes offsets 0 to 99, so this flips one bit in byte 50 of module 3. The
             // plan is untouched and still describes the original data.
             o.dataArea->at(150) ^= 0x01;  // inside module 3
             return BuildPackage(plan, o);
         },
         [] {},
         {kBroken},
         false,
         {2, 3},
         ""},
        {"ScriptLineOver127CharactersIsNotAPackage",
         [] {
             // One character over the limit of 127, not counting the "\r".
             return BuildPackage(TestPackage({TestModule(3, kV1220, 10, ScriptOfLines(1, 128))}));
         },
         [] {},
         {kNotPackage},
         false,
         {3},
         ""},
        {"TooManyScriptLinesBeforeAnotherModuleIsNotAPackage",
         [] {
             // The same 38 lines are accepted in the next case, where the module carrying them is
             // the last one. Keep the two cases in step if the limit changes.
             return BuildPackage(TestPackage(
                 {TestModule(2, 0x02000000, 10, ScriptOfLines(38, 4)), TestModule(3, kV1220, 10)}));
         },
         [] {},
         {kNotPackage},
         false,
         {2, 3},
         ""},
        {"LastModuleMayCarry38ScriptLines",
         [] {
             return BuildPackage(TestPackage(
                 {TestModule(2, 0x02000000, 10), TestModule(3, kV1220, 10, ScriptOfLines(38, 4))}));
         },
         [] {},
         {Lines("Version 1.2.2 detected.", "Please press \"Next\" to proceed with FW update.", ""),
          kReady},
         true,
         {2, 3},
         "mw.b 0x81000000 0xFF 0x00300000"},
    };
    return cases;
}

class PackageCheckTable : public ProtocolTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(PackageCheckTable, LinesEventsAndState) {
    const CheckCase& c = GetParam();
    // Has to run before the check, which compares the package with this record.
    c.camera();
    const Bytes package = c.package();
    ScratchFile file(package);
    // If the file were missing, the check would report that no file was selected, and the case
    // would fail for an unrelated reason.
    ASSERT_TRUE(file.ok());
    CheckUpdateFile(file.path().c_str());

    // Every row starts with these two events, so a row lists just what follows them; an empty log
    // means that nothing does.
    std::vector<std::string> expected = {kChecking, kNotReady};
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(events.Log(), expected);
    EXPECT_EQ(IsUpdateFileReady(), c.accepted);
    std::vector<uint8_t> list;
    for (int32_t i = 0; i < GetUpdateCount(); ++i) {
        list.push_back(GetUpdateModule(i));
    }
    EXPECT_EQ(list, c.updateList);
    const ProtocolStateData& s = ProtocolState();
    // Checked for refused packages too: 0 without the magic, otherwise 11 plus the stored length,
    // wrapped if need be.
    EXPECT_EQ(s.dataOffset, DataOffsetOf(package));
    if (!c.fillLine.empty()) {
        ASSERT_EQ(TheCommandList().count, 1);
        EXPECT_STREQ(GetCommand(0), c.fillLine.c_str());
        EXPECT_EQ(s.commandIndex, 0);
        EXPECT_EQ(s.commandCount, 1);
        EXPECT_EQ(s.moduleIndex, 0);
        // For the case with nothing to write this is 0, while the command list still holds its one
        // fill line.
        EXPECT_EQ(s.moduleCount, GetUpdateCount());
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Outcomes, PackageCheckTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

using PackageCheckTest = ProtocolTest;

// A path that cannot be opened ends the check before the checking lines and ReadyDownload(false),
// so the earlier acceptance and its command list survive.
TEST_F(PackageCheckTest, FileThatCannotBeOpenedKeepsTheAcceptedPackage) {
    ScratchFile good(BuildPackage(TwoModules()));
    CheckUpdateFile(good.path().c_str());
    ASSERT_TRUE(IsUpdateFileReady());
    const std::string cannotOpen = Lines("Please select update file", "", "");
    for (const char* path : {"", "/nonexistent/dir/package.bin"}) {
        // Cleared on each pass, so the log holds the events of this one path.
        events.Clear();
        CheckUpdateFile(path);
        EXPECT_EQ(events.Log(), std::vector<std::string>{cannotOpen}) << path;
        EXPECT_TRUE(IsUpdateFileReady()) << path;
    }
    events.Clear();
    CheckUpdateFile(nullptr);
    EXPECT_EQ(events.Log(), std::vector<std::string>{cannotOpen});
    EXPECT_EQ(TheCommandList().count, 1);
    EXPECT_STREQ(GetCommand(0), "mw.b 0x81000000 0xFF 0x00300000");
}

TEST_F(PackageCheckTest, PathThatIsNotARegularFileCannotBeOpenedAndNeverBlocks) {
    const NotRegularFiles special;
    ASSERT_TRUE(special.ok());
    ScratchFile good(BuildPackage(TwoModules()));
    CheckUpdateFile(good.path().c_str());
    ASSERT_TRUE(IsUpdateFileReady());
    const std::string cannotOpen = Lines("Please select update file", "", "");
    for (const std::string& path : special.All()) {
        events.Clear();
        EXPECT_TRUE(ReturnsWithoutAWriter(special.Fifo(), [&] { CheckUpdateFile(path.c_str()); }))
            << path;
        EXPECT_EQ(events.Log(), std::vector<std::string>{cannotOpen}) << path;
        EXPECT_STREQ(ProtocolState().filePath.get(), good.path().c_str()) << path;
    }
    EXPECT_EQ(TheCommandList().count, 1);
    EXPECT_STREQ(GetCommand(0), "mw.b 0x81000000 0xFF 0x00300000");
}

// The counterpart of the test above: this file opens, so ReadyDownload(false) is sent and the
// first package is given up before the content is judged.
TEST_F(PackageCheckTest, SecondChoiceThatIsNotAPackageDropsTheFirst) {
    ScratchFile good(BuildPackage(TwoModules()));
    // Thirteen bytes, enough for a magic and a length, so the file is wrong by content and not
    // merely too short.
    ScratchFile bad(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'a', 'c', 'k', 'a', 'g', 'e'});
    CheckUpdateFile(good.path().c_str());
    ASSERT_TRUE(IsUpdateFileReady());
    events.Clear();
    CheckUpdateFile(bad.path().c_str());
    EXPECT_EQ(events.Log(), (std::vector<std::string>{kChecking, kNotReady, kNotPackage}));
    EXPECT_FALSE(IsUpdateFileReady());
}

TEST_F(PackageCheckTest, RefusedWhileTheEnvironmentIsRead) {
    RecordingHidDevice camera(64);
    ASSERT_TRUE(camera.Attach());
    // Drops the events of the arrival, leaving those of the check.
    events.Clear();
    ScratchFile good(BuildPackage(TwoModules()));
    CheckUpdateFile(good.path().c_str());
    EXPECT_EQ(events.Log(), (std::vector<std::string>{
                                kChecking, kNotReady,
                                Lines("R27 doesn't response. Please reboot R27",
                                      "by press and hold power button for 10 seconds.", "")}));
    EXPECT_FALSE(IsUpdateFileReady());
    // The environment read goes on undisturbed: its list is still the printenv lines.
    EXPECT_EQ(TheCommandList().count, 34);
}

TEST_F(PackageCheckTest, RefusedWhileTheFirstPrintenvHeaderIsUnsent) {
    RecordingHidDevice camera(64);
    // Must precede Attach, which sends the first printenv header itself. The refusal then has to
    // rest on the read being under way, as no header is outstanding.
    camera.FailSends(1);
    ASSERT_TRUE(camera.Attach());
    ASSERT_EQ(camera.ReportCount(), 0u);
    events.Clear();
    ScratchFile good(BuildPackage(TwoModules()));
    CheckUpdateFile(good.path().c_str());
    EXPECT_EQ(events.Log(), (std::vector<std::string>{
                                kChecking, kNotReady,
                                Lines("R27 doesn't response. Please reboot R27",
                                      "by press and hold power button for 10 seconds.", "")}));
    EXPECT_FALSE(IsUpdateFileReady());
}

TEST_F(PackageCheckTest, NotRunDuringAnUpdate) {
    ScratchFile first(BuildPackage(TwoModules()));
    // Holds module 4 alone, so if this check did run, the update count and first module tested
    // below would change.
    ScratchFile second(BuildPackage(TestPackage({TestModule(4, 0x03320300, 10)})));
    CheckUpdateFile(first.path().c_str());
    ASSERT_TRUE(IsUpdateFileReady());
    StartUpdate();
    events.Clear();
    CheckUpdateFile(second.path().c_str());
    // An empty path normally brings the "Please select update file" line; during an update even
    // that is not sent.
    CheckUpdateFile("");
    EXPECT_EQ(events.Count(), 0u);
    EXPECT_TRUE(IsUpdateFileReady());
    ASSERT_EQ(GetUpdateCount(), 2);
    EXPECT_EQ(GetUpdateModule(0), 2);
    EXPECT_STREQ(GetCommand(0), "mw.b 0x81000000 0xFF 0x00300000");
}

}  // namespace
