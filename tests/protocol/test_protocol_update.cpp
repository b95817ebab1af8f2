// Whole runs of the protocol against the simulated camera: arrival and environment
// read, complete updates with their exact report stream, interactive commands, and the
// loader update that restarts the camera for a second pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "crc32.h"
#include "module_records.h"
#include "protocol.h"
#include "protocol_fixture.h"
#include "protocol_internal.h"
#include "protocol_testing.h"

namespace {

using namespace std::chrono_literals;
using Kind = RecordingWindowEvents::Kind;

// Upper-case hex padded with zeros to eight digits, the form the size and CRC have in the
// environment: 130 is 0x82 and becomes "00000082". Eight digits and the terminator fit well within
// the 16 characters.
std::string Hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08" PRIX32, value);
    return text;
}

uint32_t Crc(const Bytes& data) {
    return CalcCRC32(data.data(), static_cast<int32_t>(data.size()));
}

// The five environment lines and "saveenv" of one module, as the camera gets them.
std::vector<std::string> EnvLines(const ModulePlan& m, const std::string& version) {
    // The module id is the suffix of each variable name, so module 2 gets file_ver2, file_date2
    // and so on.
    const std::string n = std::to_string(m.id);
    // The order is the order of sending, with "saveenv" last so that it stores the five values set
    // before it. Date and group are written out as constants, so this helper fits only plans that
    // carry that date and group 0.
    return {"setenv file_ver" + n + " " + version,
            // "%16lX": the date is padded with blanks to 16 characters
            "setenv file_date" + n + "  123456789ABCDEF",
            "setenv file_size" + n + " " + Hex8(static_cast<uint32_t>(m.data.size())),
            "setenv file_crc" + n + " " + Hex8(Crc(m.data)), "setenv file_group" + n + " 00000000",
            "saveenv"};
}

// Appends to the list and does not clear it, so a test can build the stream of a whole update from
// several calls.
void ExpectCommands(std::vector<std::string>& out, const std::vector<std::string>& lines,
                    uint32_t size) {
    for (const std::string& line : lines) {
        // One line becomes several reports: a request header, a confirm header and the line
        // itself, each filled up to the report size.
        ExpectCommand(out, line, size);
    }
}

using ProtocolUpdateTest = ProtocolTest;

TEST_F(ProtocolUpdateTest, ArrivalReadsTheEnvironmentIntoTheCameraRecord) {
    // A working copy of the environment. The entries set below give module 3 a value for each of
    // its variables, so every field of one record entry is seen to be parsed.
    Env env = TestCameraEnv();
    env["model"] = "3";
    env["file_ver3"] = "1.2.3.4";
    env["file_crc3"] = "DEADBEEF";
    env["file_size3"] = "0000FF00";
    env["file_group3"] = "00000007";
    env["file_date3"] = "0000000012345678";
    SimCamera camera(SimConfig(64, env));
    bool connectedDuringEvent = false;
    const ScopedObserver observer(events, [&](const RecordingWindowEvents::Event& e) {
        if (e.kind == Kind::UpdateConnection) {
            connectedDuringEvent = IsUSBConnected();
        }
    });
    ASSERT_TRUE(camera.Attach());
    EXPECT_TRUE(connectedDuringEvent);
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"UpdateConnection(true)", "ReadyDownload(false)"}));
    // The first report is the request header of the first printenv line.
    ASSERT_EQ(HostReports(camera).size(), 1u);
    // The six header bytes are followed by 58 zeros, 64 in all. 0x13 is 19, the length of
    // "printenv header_ver".
    EXPECT_EQ(HostReports(camera)[0], "header 1ECA00000013 +58z");
    ASSERT_TRUE(camera.Pump());

    EXPECT_EQ(camera.Core().CommandLines(), PrintenvLines());
    std::vector<std::string> expected;
    ExpectCommands(expected, PrintenvLines(), 64);
    EXPECT_EQ(HostReports(camera), expected);
    EXPECT_TRUE(camera.Core().Violations().empty());

    const ModuleRecord& record = DeviceModules();
    EXPECT_EQ(record.headerVersion, 2);
    EXPECT_EQ(record.vendor, 1);
    EXPECT_EQ(record.product, 2);
    EXPECT_EQ(record.model, 3);
    EXPECT_EQ(record.entries[1].version, 0x01000301u);
    EXPECT_EQ(record.entries[3].version, 0x01020304u);
    EXPECT_EQ(record.entries[3].crc, 0xDEADBEEFu);
    EXPECT_EQ(record.entries[3].size, 0xFF00u);
    EXPECT_EQ(record.entries[3].group, 7);
    EXPECT_EQ(record.entries[3].date, 0x12345678u);
    // Loader 1.0.3.1: no FPGA query, and the check is no longer refused.
    EXPECT_EQ(record.entries[4].group, kNoGroup);
    EXPECT_EQ(events.Count(), 2u);
}

TEST_F(ProtocolUpdateTest, NewerLoaderQueriesTheFpgaVersionAfterThePause) {
    Env env = TestCameraEnv();
    env["file_ver1"] = "1.0.3.2";
    SimCamera camera(SimConfig(64, env));
    const auto pause = std::chrono::milliseconds(40);
    // The pause has to be set before the camera arrives, because the query follows directly on the
    // environment read that arrival starts.
    SetFpgaQueryPauseForTesting(pause);
    const auto start = std::chrono::steady_clock::now();
    Arrive(camera);
    // Only the lower bound is tested. An upper bound would make the result depend on how busy the
    // machine is.
    EXPECT_GE(std::chrono::steady_clock::now() - start, pause);

    std::vector<std::string> lines = PrintenvLines();
    // The query comes as the 35th line, behind all 34 printenv lines, since the loader version
    // that decides about it is itself read by one of them.
    lines.push_back("fpgaupgrade Version");
    EXPECT_EQ(camera.Core().CommandLines(), lines);
    // "3323" is version 3.3.2.3 in the camera's form, hardware group 1.
    EXPECT_EQ(DeviceModules().entries[4].version, 0x03320300u);
    EXPECT_EQ(DeviceModules().entries[4].group, 1);
    // The read is over: a check runs.
    ScratchFile file(BuildPackage(TestPackage({TestModule(2, 0x02000000, 10)})));
    CheckUpdateFile(file.path().c_str());
    EXPECT_TRUE(IsUpdateFileReady());
}

// The total depends on the report size because each data report counts as 1. At 64, 130 bytes need
// 3 reports and 3000 need 48, so with the extras of 2000 and 20000 the total is 22051; at 1024 it
// is 1 + 3 + 22000 = 22004.
struct UpdateCase {
    uint32_t reportSize;
    uint32_t total;  // estimate: data reports plus the fixed extras of modules 2 and 5
};

void PrintTo(const UpdateCase& c, std::ostream* os) {
    *os << "S " << c.reportSize;
}

class CompleteUpdate : public ProtocolUpdateTest,
                       public ::testing::WithParamInterface<UpdateCase> {};

// Modules 2 (130 bytes), 0 (empty) and 5 (3000 bytes), written in package order.
TEST_P(CompleteUpdate, SendsTheExactReportStreamAndUpdatesTheCamera) {
    const UpdateCase c = GetParam();
    const uint32_t s = c.reportSize;
    SimCamera camera(SimConfig(s, TestCameraEnv()));
    Arrive(camera);
    const HeaderPlan plan =
        TestPackage({TestModule(2, 0x02000000, 130, "echo two\r\n"), TestModule(0, 0x00010000, 0),
                     TestModule(5, 0x05000000, 3000, "echo five\r\nsleep 1\r\n")});
    ScratchFile file(BuildPackage(plan));
    // Arrival has already sent the reports of the environment read. Their number is kept so that
    // the comparison below begins with the first report of the update.
    const size_t from = camera.Core().ReportsToCamera().size();
    CheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.Pump());

    std::vector<std::string> expected;
    // Each module goes through the same steps: a fill command with a size of its own, the data
    // block, the script lines if it has some, then its environment lines.
    ExpectCommand(expected, "mw.b 0x81000000 0xFF 0x00300000", s);
    ExpectBlock(expected, plan.modules[0].data, s);
    ExpectCommand(expected, "echo two", s);
    ExpectCommands(expected, EnvLines(plan.modules[0], "2.0.0.0"), s);
    ExpectCommand(expected, "mw.b 0x81000000 0xFF 0x00020000", s);
    // The empty module still has its block in the stream, although it adds no data report, and its
    // environment lines follow as for the others.
    ExpectBlock(expected, plan.modules[1].data, s);
    ExpectCommands(expected, EnvLines(plan.modules[1], "0.1.0.0"), s);
    ExpectCommand(expected, "mw.b 0x81000000 0xFF 0x00010000", s);
    ExpectBlock(expected, plan.modules[2].data, s);
    ExpectCommands(expected, {"echo five", "sleep 1"}, s);
    ExpectCommands(expected, EnvLines(plan.modules[2], "5.0.0.0"), s);
    // The closing list comes once, after the last module: the model is saved and the loader is
    // started and left.
    ExpectCommands(expected, {"setenv model 3", "saveenv", "pbloader start", "pbloader exit"}, s);
    EXPECT_EQ(HostReports(camera, from), expected);

    // Data reports carry S - 1 bytes, the last one fewer; the empty module none.
    const std::vector<size_t> lengths = DataReportLengths(camera);
    if (s == 64) {
        // 130 bytes are 63 + 63 + 4, and 3000 bytes are 47 times 63 plus 39. The first byte of
        // each report is not available for data.
        std::vector<size_t> want = {63, 63, 4};
        want.insert(want.end(), 47, 63);
        want.push_back(39);
        EXPECT_EQ(lengths, want);
    } else {
        // With 1023 bytes per report module 2 fits into one, and module 5 takes 1023 + 1023 + 954.
        EXPECT_EQ(lengths, (std::vector<size_t>{130, 1023, 1023, 954}));
    }

    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"InitProgress(" + std::to_string(c.total) + ")",
                                        "UpdateRemainTime(" + std::to_string(c.total) + ")",
                                        "UpdateRemainTime(0)", "DisplayFinishStr()",
                                        "ReadyDownload(false)"}));

    const SimCameraCore& core = camera.Core();
    EXPECT_TRUE(core.Violations().empty());
    EXPECT_TRUE(core.LoaderStarted());
    EXPECT_TRUE(core.LoaderExited());
    ASSERT_EQ(core.DataBlocks().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(core.DataBlocks()[i].closed) << i;
        // packageModule is the position in the package and not the module id, so i is expected
        // here although the ids are 2, 0 and 5.
        EXPECT_EQ(core.DataBlocks()[i].packageModule, std::optional<size_t>(i)) << i;
    }
    // The last fill and data: module 5 at the start of memory, 0xFF after it.
    const Bytes& five = plan.modules[2].data;
    // 0x300000 is the largest of the three fills, the one for module 2. The later fills are
    // smaller, but module 2's 130 bytes lie inside the range that module 5 overwrites, so nothing
    // of them is left.
    ASSERT_GE(core.Memory().size(), 0x300000u);
    EXPECT_TRUE(std::equal(five.begin(), five.end(), core.Memory().begin()));
    EXPECT_TRUE(std::all_of(core.Memory().begin() + 3000, core.Memory().begin() + 0x300000,
                            [](uint8_t b) { return b == 0xFF; }));
    const auto& saved = core.SavedEnv();
    EXPECT_EQ(saved.at("file_ver2"), "2.0.0.0");
    EXPECT_EQ(saved.at("file_size2"), "00000082");
    EXPECT_EQ(saved.at("file_crc5"), Hex8(Crc(five)));
    // The blank that pads the date in the command is not part of the saved value.
    EXPECT_EQ(saved.at("file_date0"), "123456789ABCDEF");
    EXPECT_EQ(saved.at("model"), "3");

    // The update is over: everything reset, the finish still answered.
    EXPECT_TRUE(IsUpdateFinished());
    EXPECT_FALSE(IsUpdateFileReady());
    EXPECT_EQ(GetUpdateCount(), 0);
    EXPECT_EQ(TheCommandList().count, 0);
    // A check runs again once the update is over.
    CheckUpdateFile(file.path().c_str());
    EXPECT_TRUE(IsUpdateFileReady());
}

INSTANTIATE_TEST_SUITE_P(ReportSizes, CompleteUpdate,
                         ::testing::Values(UpdateCase{64, 3 + 0 + 48 + 2000 + 20000},
                                           UpdateCase{1024, 1 + 0 + 3 + 2000 + 20000}),
                         [](const auto& info) {
                             // The report size names the case, as in "S64". GoogleTest requires
                             // these names to be unique and made of letters, digits and
                             // underscores.
                             return "S" + std::to_string(info.param.reportSize);
                         });

// Each window event with what the camera had last received when it came, and whether
// the closing list had been queued by then.
TEST_F(ProtocolUpdateTest, WindowEventsComeAtTheirPlaceInTheReportStream) {
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    Arrive(camera);
    ScratchFile file(BuildPackage(TwoModulePackage(100, 10)));
    const size_t from = camera.Core().ReportsToCamera().size();
    std::vector<std::string> seen;
    const ScopedObserver observer(events, [&](const RecordingWindowEvents::Event& e) {
        // Takes a copy of the report list through WithCore, so what is described below stays fixed
        // for this event.
        const auto reports =
            camera.WithCore([](SimCameraCore& core) { return core.ReportsToCamera(); });
        // If the count has not grown since arrival, the last report still belongs to the
        // environment read and "-" is noted in its place.
        const std::string last = reports.size() == from ? "-" : DescribeHostReport(reports.back());
        seen.push_back(e.ToString() + " | " + last + (IsUpdateFinished() ? " | finished" : ""));
    });
    CheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.Pump());

    const std::string ready =
        "DisplayFileParseResult(Update file detected.|Please press \"Next\" to proceed with FW "
        "update.|)";
    // The remaining time drops to 0 after the last module's "saveenv", before the closing list is
    // queued. The finish text waits for "pbloader exit", and the reset that withdraws the
    // acceptance comes after it.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "DisplayFileParseResult(Checking file... Please wait !!||) | -",
                        "ReadyDownload(false) | -", ready + " | -", "ReadyDownload(true) | -",
                        // modules 2 and 5: 2 and 1 data reports, 2000 and 20000 extra
                        "InitProgress(22003) | -", "UpdateRemainTime(22003) | -",
                        "UpdateRemainTime(0) | line saveenv",
                        "DisplayFinishStr() | line pbloader exit | finished",
                        "ReadyDownload(false) | line pbloader exit | finished"}));
    EXPECT_EQ(HostReports(camera).back(), "line pbloader exit");

    // The end reset everything but the finish, which holds until the next update starts.
    const ProtocolStateData& s = ProtocolState();
    ExpectProtocolReset();
    EXPECT_FALSE(s.readingVersion);
    EXPECT_FALSE(s.pendingReset);
    EXPECT_EQ(TheCommandList().count, 0);
    EXPECT_TRUE(IsUpdateFinished());
    CheckUpdateFile(file.path().c_str());
    ASSERT_TRUE(IsUpdateFileReady());
    // Neither the reset nor a new accepted check takes the finish back; only StartUpdate below
    // does.
    EXPECT_TRUE(IsUpdateFinished());
    StartUpdate();
    EXPECT_FALSE(IsUpdateFinished());
}

// The update list names a module that the package does not carry.
TEST_F(ProtocolUpdateTest, ModuleMissingFromThePackageStopsTheUpdateSilently) {
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    Arrive(camera);
    ScratchFile file(BuildPackage(TwoModulePackage(100, 10)));
    CheckUpdateFile(file.path().c_str());
    ASSERT_TRUE(IsUpdateFileReady());
    ASSERT_EQ(GetUpdateCount(), 2);
    // The check fills the update list, so the entry can be changed only after it. The package
    // holds modules 2 and 5, and the second entry now asks for 4.
    TheUpdateList().ids[1] = 4;
    // The simulated camera needs the package too, to match incoming blocks with its modules. It is
    // loaded directly here because the test changes the list between the check and the start.
    ASSERT_TRUE(
        camera.WithCore([&](SimCameraCore& core) { return core.LoadPackage(file.path()); }));
    events.Clear();
    StartUpdate();
    ASSERT_TRUE(camera.Pump());

    // Module 2 and its lines, the last of them module 4's fill command; then nothing.
    EXPECT_EQ(camera.Core().DataBlocks().size(), 1u);
    // The fill command for module 4 still goes out, so the absence of the module shows only when
    // its data is due.
    EXPECT_EQ(HostReports(camera).back(), "line mw.b 0x81000000 0xFF 0x00900000");
    EXPECT_EQ(events.OfKind(Kind::InitProgress).size(), 1u);
    // The two events are the estimate and the first remaining time, both from the start. The
    // window hears neither an error nor a finish.
    EXPECT_EQ(events.Count(), 2u);
    EXPECT_FALSE(IsUpdateFinished());
    // No data task is left behind by the stop, which the check below depends on.
    EXPECT_FALSE(IsDataTaskRunning());
    // The stopped update no longer holds off a check.
    events.Clear();
    CheckUpdateFile(file.path().c_str());
    EXPECT_TRUE(IsUpdateFileReady());
}

TEST_F(ProtocolUpdateTest, NandScrubIsAnsweredWithoutWaitingForItsDoneReply) {
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    Arrive(camera);
    const HeaderPlan plan =
        TestPackage({TestModule(2, 0x02000000, 20, "nand scrub 0x0 0x100\r\necho after\r\n")});
    ScratchFile file(BuildPackage(plan));
    CheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.Pump());

    const std::vector<std::string> reports = HostReports(camera);
    const auto line = std::find(reports.begin(), reports.end(), "line nand scrub 0x0 0x100");
    ASSERT_NE(line, reports.end());
    // The nine reports after the scrub line are three groups of three: the answer "y", the answer
    // "\r" and the next command. 0x0A is 10, the length of "echo after".
    const std::vector<std::string> after(line + 1, line + 10);
    EXPECT_EQ(after,
              (std::vector<std::string>{
                  "header 1EBA00000001 +58z", "header 3EBA00000001 +58z", "answer y",
                  "header 1EBA00000001 +58z", "header 3EBA00000001 +58z", "answer \\r",
                  "header 1ECA0000000A +58z", "header 3ECA0000000A +58z", "line echo after"}));
    // Each answer is a single character with its own request and confirm of length 1, so the two
    // arrive as separate reports and in this order.
    EXPECT_EQ(camera.Core().Answers(), "y\r");
    EXPECT_EQ(camera.Core().ScrubCount(), 1);
    EXPECT_TRUE(camera.Core().LoaderExited());
    EXPECT_TRUE(camera.Core().Violations().empty());
}

TEST_F(ProtocolUpdateTest, GoRepeatedAfterTheLastAnswerSendsNothing) {
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    Arrive(camera);
    ScratchFile file(
        BuildPackage(TestPackage({TestModule(2, 0x02000000, 20, "nand scrub 0x0 0x100\r")})));
    CheckAndStart(camera, file.path());
    const auto answers = [&] {
        return camera.WithCore([](SimCameraCore& core) { return core.Answers(); });
    };
    // Stops as soon as the second answer is in, before the exchange goes on, so the repeated reply
    // meets the state right after the last answer.
    ASSERT_TRUE(camera.PumpUntil([&] { return answers().size() == 2; }, 10s));
    const size_t sent = HostReports(camera).size();
    // Both answers are used up by now. The extra reply must not bring a third one or move the
    // command list on.
    Feed(GoReply(CodeAnswer));
    EXPECT_EQ(HostReports(camera).size(), sent);
    // The rest of the update runs to its end, which shows that the repeated reply did not disturb
    // it.
    ASSERT_TRUE(camera.Pump());
    EXPECT_EQ(answers(), "y\r");
    EXPECT_TRUE(camera.Core().LoaderExited());
    EXPECT_TRUE(camera.Core().Violations().empty());
}

TEST_F(ProtocolUpdateTest, CheckIsRefusedWhileTheFpgaVersionIsRead) {
    Env env = TestCameraEnv();
    env["file_ver1"] = "1.0.3.2";
    SimCamera camera(SimConfig(64, env));
    ASSERT_TRUE(camera.Attach());
    // Pumps only until the camera has received the query. Its reply is still open then, which is
    // the moment the check has to refuse.
    ASSERT_TRUE(camera.PumpUntil(
        [&] {
            const auto lines = camera.Core().CommandLines();
            return !lines.empty() && lines.back() == "fpgaupgrade Version";
        },
        5s));
    ScratchFile file(BuildPackage(TestPackage({TestModule(2, 0x02000000, 10)})));
    events.Clear();
    CheckUpdateFile(file.path().c_str());
    EXPECT_EQ(
        events.Log(),
        (std::vector<std::string>{
            "DisplayFileParseResult(Checking file... Please wait !!||)", "ReadyDownload(false)",
            "DisplayFileParseResult(R27 doesn't response. Please reboot R27|by press and "
            "hold power button for 10 seconds.|)"}));
    EXPECT_FALSE(IsUpdateFileReady());
    // Once the reply is in, the same package is accepted.
    ASSERT_TRUE(camera.Pump());
    CheckUpdateFile(file.path().c_str());
    EXPECT_TRUE(IsUpdateFileReady());
}

// A script line must go out in one output report.
TEST_F(ProtocolUpdateTest, ScriptLineLongerThanTheReportSizeIsRefused) {
    // "echo " has 5 characters and 60 more follow, one more than a report of 64 bytes can hold.
    // The same line fits easily at 1024.
    const std::string line = "echo " + std::string(60, 'x');  // 65 characters
    ScratchFile file(BuildPackage(TestPackage({TestModule(2, 0x02000000, 10, line + "\r")})));
    // One file serves both sizes, so the different outcome comes from the connected camera and not
    // from the package.
    for (const uint32_t size : {64u, 1024u}) {
        SCOPED_TRACE(size);
        SimCamera camera(SimConfig(size, TestCameraEnv()));
        Arrive(camera);
        events.Clear();
        CheckUpdateFile(file.path().c_str());
        EXPECT_EQ(IsUpdateFileReady(), size == 1024u);
        const auto result = events.Last(Kind::DisplayFileParseResult);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->str1,
                  size == 64u ? "This file is not a downloadable file." : "Update file detected.");
        // The camera has to go before the next round, since a second one is ignored while one is
        // held.
        camera.Detach();
    }
}

// A loader newer than 1.0.3.1 for a camera at 1.0.3.1: modules at the first two places,
// "reset", and after the restart a second pass with its own check and estimate.
TEST_F(ProtocolUpdateTest, LoaderUpdateRestartsTheCameraForASecondPass) {
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    Arrive(camera);
    // 0x01000400 is loader 1.0.4.0. The first pass covers the first two places, modules 0 and 1,
    // and leaves modules 2 and 4 for the time after the restart.
    const HeaderPlan plan =
        TestPackage({TestModule(0, 0x00010000, 50), TestModule(1, 0x01000400, 80),
                     TestModule(2, 0x02000000, 100), TestModule(4, 0x03200300, 10)});
    ScratchFile file(BuildPackage(plan));
    CheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.Pump());

    ASSERT_TRUE(camera.Core().Restarted());
    // "reset" was the last closing line; the second pass waits with its own path.
    EXPECT_EQ(ProtocolState().commandIndex, ProtocolState().commandCount);
    EXPECT_TRUE(ProtocolState().pendingReset);
    ASSERT_TRUE(ProtocolState().resetPath);
    EXPECT_EQ(std::string(ProtocolState().resetPath.get()), file.path());
    // A copy, because the recording is cleared before the second pass.
    const std::vector<std::string> firstPass = camera.Core().CommandLines();
    ASSERT_FALSE(firstPass.empty());
    EXPECT_EQ(firstPass.back(), "reset");
    EXPECT_EQ(camera.Core().DataBlocks().size(), 2u);
    EXPECT_TRUE(IsUpdateFinished());

    bool finishedDuringRemoval = false;
    const ScopedObserver observer(events, [&](const RecordingWindowEvents::Event& e) {
        // The flag is false for a removal. The finish must still hold at this moment, although the
        // update as a whole has a second pass to come.
        if (e.kind == Kind::UpdateConnection && !e.flag) {
            finishedDuringRemoval = IsUpdateFinished();
        }
    });
    camera.Detach();
    // The recording is emptied between the passes, so the lines and blocks looked at below belong
    // to the second pass alone.
    camera.WithCore([](SimCameraCore& core) {
        core.ClearRecording();
        return 0;
    });
    // The second pass needs no further call: the arrival reads the environment, and the pending
    // pass then checks the kept path and starts by itself.
    Arrive(camera);
    EXPECT_TRUE(finishedDuringRemoval);

    // Module 1 is now 1.0.4.0, so the FPGA version is read before the second pass.
    std::vector<std::string> lines = PrintenvLines();
    lines.push_back("fpgaupgrade Version");
    const std::vector<std::string> all = camera.Core().CommandLines();
    ASSERT_GE(all.size(), lines.size());
    // 35 is the 34 printenv lines plus the FPGA query. Index 35 is therefore the first line of the
    // update, the fill for module 2.
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 35), lines);
    EXPECT_EQ(all.at(35), "mw.b 0x81000000 0xFF 0x00300000");
    EXPECT_EQ(all.back(), "pbloader exit");
    ASSERT_EQ(camera.Core().DataBlocks().size(), 2u);
    EXPECT_EQ(camera.Core().DataBlocks()[0].packageModule, std::optional<size_t>(2));
    EXPECT_EQ(camera.Core().DataBlocks()[1].packageModule, std::optional<size_t>(3));

    // At 63 bytes a report, 50 bytes take 1 report and 80 take 2, which gives 3. In the second
    // pass 100 bytes take 2 and 10 take 1, so with the extras the estimate is 2002 + 295001 =
    // 297003.
    const uint32_t first = 1 + 2;                       // modules 0 and 1
    const uint32_t second = (2 + 2000) + (1 + 295000);  // modules 2 and 4
    // The finish text appears only once, at the end of the second pass. The first pass ends with a
    // remaining time of 0, followed by the removal.
    EXPECT_EQ(
        events.Log(),
        (std::vector<std::string>{
            "InitProgress(" + std::to_string(first) + ")",
            "UpdateRemainTime(" + std::to_string(first) + ")", "UpdateRemainTime(0)",
            "UpdateConnection(false)", "ReadyDownload(false)", "UpdateConnection(true)",
            "ReadyDownload(false)", "DisplayFileParseResult(Checking file... Please wait !!||)",
            "ReadyDownload(false)",
            "DisplayFileParseResult(Update file detected.|Please press \"Next\" to proceed "
            "with FW update.|)",
            "ReadyDownload(true)", "InitProgress(" + std::to_string(second) + ")",
            "UpdateRemainTime(" + std::to_string(second) + ")", "UpdateRemainTime(0)",
            "DisplayFinishStr()", "ReadyDownload(false)"}));
    EXPECT_TRUE(camera.Core().Violations().empty());
}

// A loader at the third place: the first pass writes it with the modules at the first
// two places, and the camera comes back from its one restart with the new loader.
TEST_F(ProtocolUpdateTest, LoaderBehindTheFirstTwoPlacesIsWrittenBeforeTheReset) {
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    Arrive(camera);
    // The loader, module 1, stands third. If the first pass stopped after two places, the camera
    // would restart with its old loader and need another restart later.
    const HeaderPlan plan =
        TestPackage({TestModule(0, 0x00010000, 50), TestModule(2, 0x02000000, 100),
                     TestModule(1, 0x01000400, 80), TestModule(5, 0x05000000, 10)});
    ScratchFile file(BuildPackage(plan));
    CheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.Pump());

    ASSERT_TRUE(camera.Core().Restarted());
    EXPECT_EQ(camera.Core().CommandLines().back(), "reset");
    // Three blocks, at the positions 0 to 2: the first two places and the loader. Module 5 is not
    // among them.
    ASSERT_EQ(camera.Core().DataBlocks().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(camera.Core().DataBlocks()[i].packageModule, std::optional<size_t>(i)) << i;
    }
    EXPECT_EQ(camera.Core().SavedEnv().at("file_ver1"), "1.0.4.0");

    camera.Detach();
    camera.WithCore([](SimCameraCore& core) {
        core.ClearRecording();
        return 0;
    });
    Arrive(camera);

    // The second pass: the loader is new, so only module 5 is left, and the update ends.
    EXPECT_EQ(camera.Core().RestartCount(), 1);
    ASSERT_EQ(camera.Core().DataBlocks().size(), 1u);
    EXPECT_EQ(camera.Core().DataBlocks()[0].packageModule, std::optional<size_t>(3));
    EXPECT_TRUE(camera.Core().LoaderExited());
    EXPECT_EQ(camera.Core().SavedEnv().at("file_ver1"), "1.0.4.0");
    EXPECT_EQ(camera.Core().SavedEnv().at("file_ver5"), "5.0.0.0");
    // Two estimates but one finish: each pass starts its own progress, and only the last one
    // reports the end to the window.
    EXPECT_EQ(events.OfKind(Kind::DisplayFinishStr).size(), 1u);
    EXPECT_EQ(events.OfKind(Kind::InitProgress).size(), 2u);
    EXPECT_FALSE(ProtocolState().pendingReset);
    EXPECT_TRUE(camera.Core().Violations().empty());
}

// The camera returns with its old loader (its write did not take): no FPGA version
// read, so the second pass starts in the run that ends the environment read.
TEST_F(ProtocolUpdateTest, SecondPassWithAnOldLoaderStartsAsTheEnvironmentReadEnds) {
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    Arrive(camera);
    const HeaderPlan plan =
        TestPackage({TestModule(0, 0x00010000, 50), TestModule(1, 0x01000400, 80),
                     TestModule(2, 0x02000000, 100)});
    ScratchFile file(BuildPackage(plan));
    CheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.Pump());
    ASSERT_TRUE(camera.Core().Restarted());
    camera.Detach();
    camera.WithCore([](SimCameraCore& core) {
        // Puts the old loader version back while the camera is away, so the next environment read
        // finds the loader still in need of an update.
        core.MutableLiveEnv()["file_ver1"] = "1.0.3.1";
        core.ClearRecording();
        return 0;
    });
    events.Clear();
    Arrive(camera);

    // Module 0 is written and module 2 still waits behind the loader: only module 1,
    // and another restart.
    const std::vector<std::string> lines = camera.Core().CommandLines();
    // Makes sure that index 34 exists and that lines of an update follow the 34 reads.
    ASSERT_GT(lines.size(), 35u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 34), PrintenvLines());
    // The fill follows the last printenv line directly, with no query between them, and its size
    // is the one for module 1.
    EXPECT_EQ(lines[34], "mw.b 0x81000000 0xFF 0x00060000");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "fpgaupgrade Version"), 0);
    EXPECT_EQ(lines.back(), "reset");
    ASSERT_EQ(camera.Core().DataBlocks().size(), 1u);
    // Position 1 is the loader. With it still old, the pass is again a loader pass and ends with
    // "reset" as the first one did.
    EXPECT_EQ(camera.Core().DataBlocks()[0].packageModule, std::optional<size_t>(1));
    EXPECT_EQ(events.OfKind(Kind::InitProgress).size(), 1u);
    EXPECT_TRUE(camera.Core().Violations().empty());
}

// The package (or the camera) as the second pass finds it, and the check's lines after
// the camera's return (after "UpdateConnection(true)" and "ReadyDownload(false)").
struct SecondPassCase {
    const char* name;
    // While the camera restarts; the camera's environment is the one it returns with.
    std::function<void(std::unique_ptr<ScratchFile>&, Env&)> between;
    std::vector<std::string> lines;
};

void PrintTo(const SecondPassCase& c, std::ostream* os) {
    *os << c.name;
}

class SecondPassThatRefuses : public ProtocolUpdateTest,
                              public ::testing::WithParamInterface<SecondPassCase> {};

// Nothing is sent after the reads, and the window hears that the update cannot go on.
TEST_P(SecondPassThatRefuses, SaysWhyAndSendsNothingAfterTheReads) {
    const SecondPassCase& c = GetParam();
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    Arrive(camera);
    auto file = std::make_unique<ScratchFile>(
        BuildPackage(TestPackage({TestModule(1, 0x01000400, 80), TestModule(2, 0x02000000, 100)})));
    CheckAndStart(camera, file->path());
    ASSERT_TRUE(camera.Pump());
    ASSERT_TRUE(camera.Core().Restarted());
    camera.Detach();
    camera.WithCore([&](SimCameraCore& core) {
        c.between(file, core.MutableLiveEnv());
        core.ClearRecording();
        return 0;
    });
    events.Clear();
    Arrive(camera);

    // The reads, and no fill command even where the check queued one.
    std::vector<std::string> lines = PrintenvLines();
    lines.push_back("fpgaupgrade Version");
    EXPECT_EQ(camera.Core().CommandLines(), lines);
    std::vector<std::string> log = {"UpdateConnection(true)", "ReadyDownload(false)"};
    log.insert(log.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(events.Log(), log);
    EXPECT_FALSE(IsUpdateFileReady());
    EXPECT_FALSE(ProtocolState().pendingReset);
    EXPECT_TRUE(IsUpdateFinished()) << "a removal now is no lost link";
    EXPECT_TRUE(camera.Core().Violations().empty());
    // Nothing follows from the main loop either.
    RunMainLoop();
    EXPECT_EQ(events.Log(), log);
}

// A check that finds a file to open begins with this event. The case without a file does not have
// it, because that check ends before it announces itself.
const char* const kCheckingLines = "DisplayFileParseResult(Checking file... Please wait !!||)";

Bytes NegativeHeaderLength() {
    PackageOverrides o;
    o.headerLength = -1;
    return BuildPackage(TestPackage({TestModule(2, 0x02000000, 100)}), o);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, SecondPassThatRefuses,
    ::testing::Values(
        SecondPassCase{"PackageGone",
                       [](std::unique_ptr<ScratchFile>& file, Env&) { file.reset(); },
                       {"DisplayFileParseResult(Please select update file||)",
                        "DisplayFailStr(Please select update file|Please connect and try "
                        "again.)"}},
        SecondPassCase{"NoLongerAPackage",
                       [](std::unique_ptr<ScratchFile>& file, Env&) {
                           ASSERT_TRUE(WriteFile(file->path(), TextBytes("not a package")));
                       },
                       {kCheckingLines, "ReadyDownload(false)",
                        "DisplayFileParseResult(This file is not a downloadable file.|Please "
                        "select correct file.|)",
                        "DisplayFailStr(This file is not a downloadable file.|Please select "
                        "correct file.)"}},
        SecondPassCase{"ModuleDataChanged",
                       [](std::unique_ptr<ScratchFile>& file, Env&) {
                           std::ifstream in(file->path(), std::ios::binary);
                           Bytes bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
                           bytes.back() ^= 0x01;
                           ASSERT_TRUE(WriteFile(file->path(), bytes));
                       },
                       {kCheckingLines, "ReadyDownload(false)",
                        "DisplayFileParseResult(This file is broken.|Please select correct "
                        "file.|)",
                        "DisplayFailStr(This file is broken.|Please select correct file.)"}},
        // The package page shows nothing more for it; the progress page must.
        SecondPassCase{"NegativeHeaderLength",
                       [](std::unique_ptr<ScratchFile>& file, Env&) {
                           ASSERT_TRUE(WriteFile(file->path(), NegativeHeaderLength()));
                       },
                       {kCheckingLines, "ReadyDownload(false)",
                        "DisplayFailStr(This file is not a downloadable file.|Please select "
                        "correct file.)"}},
        SecondPassCase{"CameraOfAnotherModel",
                       [](std::unique_ptr<ScratchFile>&, Env& env) { env["model"] = "4"; },
                       {kCheckingLines, "ReadyDownload(false)",
                        "DisplayFileParseResult(This file is not a downloadable file.|Please "
                        "select correct file.|)",
                        "DisplayFailStr(This file is not a downloadable file.|Please select "
                        "correct file.)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first pass wrote both modules there were, and neither is forced: the second pass
// still closes the update, and the window shows its end.
TEST_F(ProtocolUpdateTest, SecondPassWithNothingLeftToWriteClosesTheUpdate) {
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    Arrive(camera);
    ScratchFile file(
        BuildPackage(TestPackage({TestModule(0, 0x00010000, 50), TestModule(1, 0x01000400, 80)})));
    CheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.Pump());
    ASSERT_TRUE(camera.Core().Restarted());
    ASSERT_EQ(camera.Core().DataBlocks().size(), 2u);
    camera.Detach();
    camera.WithCore([](SimCameraCore& core) {
        core.ClearRecording();
        return 0;
    });
    events.Clear();
    Arrive(camera);

    std::vector<std::string> lines = PrintenvLines();
    lines.insert(lines.end(), {"fpgaupgrade Version", "pbloader start", "pbloader exit"});
    EXPECT_EQ(camera.Core().CommandLines(), lines);
    EXPECT_TRUE(camera.Core().DataBlocks().empty());
    EXPECT_TRUE(camera.Core().LoaderExited());
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{
                  "UpdateConnection(true)", "ReadyDownload(false)", kCheckingLines,
                  "ReadyDownload(false)",
                  "DisplayFileParseResult(Your device is already up-to-date. (Ver 0.0.0).||)",
                  "UpdateRemainTime(0)", "DisplayFinishStr()", "ReadyDownload(false)"}));
    EXPECT_EQ(camera.Core().SavedEnv().at("file_ver0"), "0.1.0.0");
    EXPECT_EQ(camera.Core().SavedEnv().at("file_ver1"), "1.0.4.0");
    EXPECT_FALSE(ProtocolState().pendingReset);
    EXPECT_TRUE(camera.Core().Violations().empty());
    ExpectProtocolReset();
}

}  // namespace
