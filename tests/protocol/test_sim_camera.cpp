// The simulated camera, driven by hand-made host reports: the exact replies of each
// exchange, the console's commands and environment, padded input reports, protocol
// violations and the misbehaviour it offers to robustness tests.
#include "sim_camera_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crc32.h"
#include "package_builder.h"

namespace {

using namespace sim_wire;
using Kind = SimCameraCore::ReportKind;
using ReplyKind = SimCameraCore::ReplyKind;

// The report size that Ready, Go, Done and Padded build for. Tests that configure another input
// report size call SimReplyBytes with that size instead.
constexpr uint32_t kS = 64;
using Replies = std::vector<std::vector<uint8_t>>;

// The bytes alone, with no terminator and no padding, which is how the host sends a command line.
std::vector<uint8_t> Text(std::string_view s) {
    return {s.begin(), s.end()};
}

// Console text as the camera sends it, filled with zeros up to the report size. The text must fit
// in size, because the copy itself has no bound.
std::vector<uint8_t> Padded(std::string_view s, uint32_t size = kS) {
    std::vector<uint8_t> out(size, 0);
    std::copy(s.begin(), s.end(), out.begin());
    return out;
}

// Of the three reply helpers this one takes a length, since the ready reply repeats the length the
// host asked for.
std::vector<uint8_t> Ready(uint8_t code, uint32_t len) {
    return SimReplyBytes(kReady, code, len, kS);
}
std::vector<uint8_t> Go(uint8_t code) {
    return SimReplyBytes(kGo, code, {}, kS);
}
std::vector<uint8_t> Done(uint8_t code) {
    return SimReplyBytes(kDone, code, {}, kS);
}

// A camera whose input reports are collected for the test.
class Rig {
  public:
    // The callback captures this and appends to out, so a Rig has to stay where it was built.
    explicit Rig(SimCameraConfig config = {})
        : core(std::move(config),
               [this](const uint8_t* d, uint32_t n) { out.emplace_back(d, d + n); }) {}

    // The camera answers within this call, so a test can call Take straight afterwards without
    // waiting.
    void Send(const std::vector<uint8_t>& report) {
        core.OnOutputReport(report.data(), static_cast<uint32_t>(report.size()));
    }
    // Headers are built to the configured output report size, so the same helper serves a camera
    // set to 1024 bytes.
    void Header(uint8_t kind, uint8_t code, uint32_t len) {
        Send(SimHostHeader(kind, code, len, core.Config().outputReportSize));
    }
    // Leaves out empty, so each expectation sees just the reports that came since the last Take.
    std::vector<std::vector<uint8_t>> Take() { return std::exchange(out, {}); }

    // Request, confirm and the line; returns the camera's reports after the line.
    std::vector<std::vector<uint8_t>> Command(std::string_view line) {
        const auto len = static_cast<uint32_t>(line.size());
        Header(kRequest, kCommand, len);
        Header(kConfirm, kCommand, len);
        // Throws away the ready and go replies, together with anything left over from earlier
        // steps.
        Take();
        Send(Text(line));
        return Take();
    }
    // The console text after a command line, without its done reply.
    std::string CommandText(std::string_view line) {
        std::string text;
        // Tells the done reply from text by its first byte. Ready and go need no check, because
        // Command has already dropped them.
        for (const auto& r : Command(line))
            if (r[0] != kDone)
                text += SimReportText(r);
        return text;
    }
    // Sends one character as a complete exchange of request, confirm and byte. The replies stay in
    // out, so the caller's next Take starts with the ready reply.
    void Answer(char c) {
        Header(kRequest, kAnswer, 1);
        Header(kConfirm, kAnswer, 1);
        Send({static_cast<uint8_t>(c)});
    }

    // Declared before core so that it is built first and destroyed last, because core's callback
    // writes to it.
    std::vector<std::vector<uint8_t>> out;
    SimCameraCore core;
};

TEST(SimCameraCore, CommandExchangeRepliesExactly) {
    Rig rig(SimCameraConfig{.environment = {{"vendor", "7"}}});
    // 15 is the length of "printenv vendor", without any line end.
    rig.Header(kRequest, kCommand, 15);
    EXPECT_EQ(rig.Take(), Replies{Ready(kCommand, 15)});
    rig.Header(kConfirm, kCommand, 15);
    EXPECT_EQ(rig.Take(), Replies{Go(kCommand)});
    rig.Send(Text("printenv vendor"));
    // The order is fixed: the echo of the line, its output, then the done reply. Each console line
    // fills a report of its own here.
    EXPECT_EQ(rig.Take(),
              (Replies{Padded("printenv vendor\r\n"), Padded("vendor=7\r\n"), Done(kCommand)}));
    EXPECT_TRUE(rig.core.Violations().empty());

    const auto& reports = rig.core.Reports();
    // The log holds both directions in order of arrival: three reports from the host at indexes 0,
    // 2 and 4, and five from the camera.
    ASSERT_EQ(reports.size(), 8u);
    const Kind kinds[] = {Kind::Request,     Kind::Ready,   Kind::Confirm, Kind::Go,
                          Kind::CommandLine, Kind::Console, Kind::Console, Kind::Done};
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].kind, kinds[i]) << i;
        EXPECT_EQ(reports[i].toCamera, i == 0 || i == 2 || i == 4) << i;
    }
    EXPECT_EQ(rig.core.CommandLines(), std::vector<std::string>{"printenv vendor"});
}

TEST(SimCameraCore, ReadyReplyEchoesTheRequestedLength) {
    Rig rig;
    // The four bytes of the length all differ, so a swapped byte order would show. They travel
    // highest first, as 01 02 A0 B3 after the two leading bytes.
    rig.Header(kRequest, kData, 0x0102A0B3);
    const auto replies = rig.Take();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], Ready(kData, 0x0102A0B3));
    EXPECT_EQ(std::vector<uint8_t>(replies[0].begin(), replies[0].begin() + 6),
              (std::vector<uint8_t>{kReady, kData, 0x01, 0x02, 0xA0, 0xB3}));
}

TEST(SimCameraCore, FpgaVersionFollowsTheEchoOnItsOwnLine) {
    Rig rig(SimCameraConfig{.fpgaVersion = "329A"});
    const auto reports = rig.Command("fpgaupgrade Version");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], Padded("fpgaupgrade Version\r\n"));
    EXPECT_EQ(reports[1], Padded("329A\r\n"));
    EXPECT_EQ(reports[2], Done(kCommand));
    // With line ends collapsed to line feeds, the digits stand at positions 20 to 23.
    std::string collapsed;
    for (char c : rig.core.ConsoleText())
        if (c != '\r')
            collapsed += c;
    // The echo "fpgaupgrade Version" has 19 characters and its line feed makes 20, so the version
    // starts at index 20. With the carriage return kept it would start at 21.
    EXPECT_EQ(collapsed.substr(20, 4), "329A");
}

TEST(SimCameraCore, FpgaVersionUnknownWithoutAVersion) {
    Rig rig(SimCameraConfig{.fpgaVersion = ""});
    EXPECT_EQ(rig.CommandText("fpgaupgrade Version"),
              "fpgaupgrade Version\r\nUnknown command 'fpgaupgrade' - try 'help'\r\n");
}

// Console lines in order, each with the text it prints after its echo.
struct ConsoleCase {
    // Becomes part of the test's name through the generator lambda, so it must be unique among the
    // cases and made of letters, digits or underscores.
    const char* name;
    // The output is given without the echo, which the test puts in front itself.
    std::vector<std::pair<std::string, std::string>> steps;
    // The two environments expected after the last step. They differ when a case changes a
    // variable without saving it.
    std::map<std::string, std::string> live;
    std::map<std::string, std::string> saved;
};

class SimCameraConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(SimCameraConsole, PrintsAndKeepsTheEnvironment) {
    const ConsoleCase& c = GetParam();
    // Each case gets a new camera that starts with model=3 both live and saved, so no case depends
    // on another.
    Rig rig(SimCameraConfig{.environment = {{"model", "3"}}});
    // The empty line is echoed as well: its expected text is a bare carriage return and line feed.
    for (const auto& [line, output] : c.steps)
        EXPECT_EQ(rig.CommandText(line), line + "\r\n" + output) << line;
    EXPECT_EQ(rig.core.LiveEnv(), c.live);
    EXPECT_EQ(rig.core.SavedEnv(), c.saved);
    EXPECT_TRUE(rig.core.Violations().empty());
}

// The expectation for an environment that a case leaves alone. It has to match the starting
// environment given to the Rig in the test above.
const std::map<std::string, std::string> kModel3 = {{"model", "3"}};

// Setting or deleting a variable touches the live environment alone, so those cases still expect
// kModel3 as saved. Just the case that runs saveenv expects both to hold the new value. A setenv
// with a name and no value deletes the variable, and a run of blanks before the value counts as
// one separator.
INSTANTIATE_TEST_SUITE_P(
    Lines, SimCameraConsole,
    ::testing::Values(
        ConsoleCase{"PrintSet", {{"printenv model", "model=3\r\n"}}, kModel3, kModel3},
        ConsoleCase{"PrintUnset",
                    {{"printenv file_ver3", "## Error: \"file_ver3\" not defined\r\n"}},
                    kModel3,
                    kModel3},
        ConsoleCase{
            "SetThenPrint",
            {{"setenv file_ver3 1.0.3.2", ""}, {"printenv file_ver3", "file_ver3=1.0.3.2\r\n"}},
            {{"model", "3"}, {"file_ver3", "1.0.3.2"}},
            kModel3},
        ConsoleCase{"SetWithBlanksKeepsTheWords",
                    {{"setenv file_date3               1F", ""},
                     {"printenv file_date3", "file_date3=1F\r\n"}},
                    {{"model", "3"}, {"file_date3", "1F"}},
                    kModel3},
        ConsoleCase{
            "SetAloneDeletes",
            {{"setenv model", ""}, {"printenv model", "## Error: \"model\" not defined\r\n"}},
            {},
            kModel3},
        ConsoleCase{"SaveCopiesLiveToSaved",
                    {{"setenv vendor 9", ""}, {"saveenv", "Saving Environment...\r\n"}},
                    {{"model", "3"}, {"vendor", "9"}},
                    {{"model", "3"}, {"vendor", "9"}}},
        ConsoleCase{"Unknown",
                    {{"bootm 0x81000000", "Unknown command 'bootm' - try 'help'\r\n"}},
                    kModel3,
                    kModel3},
        ConsoleCase{"EmptyLine", {{"", ""}}, kModel3, kModel3},
        ConsoleCase{"Loader", {{"pbloader start", ""}, {"pbloader exit", ""}}, kModel3, kModel3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimCameraCore, LoaderCommandsAreRecorded) {
    Rig rig;
    rig.Command("pbloader start");
    EXPECT_TRUE(rig.core.LoaderStarted());
    EXPECT_FALSE(rig.core.LoaderExited());
    rig.Command("pbloader exit");
    EXPECT_TRUE(rig.core.LoaderExited());
}

// Three values tell the possible sources apart: 1 is configured, 2 is saved and 3 is live but
// unsaved. After the reset 2 must be back, which rules out both the starting value and the unsaved
// one.
TEST(SimCameraCore, ResetRestoresTheSavedEnvironmentAndRestarts) {
    Rig rig(SimCameraConfig{.environment = {{"vendor", "1"}}});
    rig.Command("setenv vendor 2");
    rig.Command("saveenv");
    rig.Command("setenv vendor 3");
    // Gives memory 16 bytes, so that finding it empty after the reset means something.
    rig.Command("mw.b 0x81000000 0xFF 0x10");
    ASSERT_EQ(rig.core.Memory().size(), 0x10u);

    const auto reports = rig.Command("reset");
    ASSERT_EQ(reports.size(), 2u);  // echo and its line; a restarting camera sends no done
    EXPECT_EQ(reports[0], Padded("reset\r\n"));
    EXPECT_TRUE(rig.core.Restarted());
    EXPECT_EQ(rig.core.LiveEnv().at("vendor"), "2");
    EXPECT_TRUE(rig.core.Memory().empty());

    rig.Header(kRequest, kCommand, 5);  // while restarting: recorded, not answered
    EXPECT_TRUE(rig.Take().empty());
    EXPECT_EQ(rig.core.Reports().back().kind, Kind::Ignored);

    // From here the camera answers again. The restart count is not cleared with the flag and stays
    // at 1.
    rig.core.ClearRestart();
    EXPECT_EQ(rig.CommandText("printenv vendor"), "printenv vendor\r\nvendor=2\r\n");
    EXPECT_EQ(rig.core.RestartCount(), 1);
}

// The confirmation takes two exchanges of one character each, 'y' and then a carriage return. The
// command line gets its done reply before the question is answered, and the answer gets its own
// after the carriage return.
TEST(SimCameraCore, NandScrubTakesYesAndCarriageReturn) {
    Rig rig;
    const auto afterLine = rig.Command("nand scrub 0x0 0x100000");
    ASSERT_FALSE(afterLine.empty());
    EXPECT_EQ(afterLine.back(), Done(kCommand));  // the line is taken; the question waits

    rig.Header(kRequest, kAnswer, 1);
    EXPECT_EQ(rig.Take(), Replies{Ready(kAnswer, 1)});
    rig.Header(kConfirm, kAnswer, 1);
    EXPECT_EQ(rig.Take(), Replies{Go(kAnswer)});
    rig.Send({'y'});
    EXPECT_TRUE(rig.Take().empty());  // not the last answer

    rig.Answer('\r');
    const auto replies = rig.Take();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.front(), Ready(kAnswer, 1));
    EXPECT_EQ(replies.back(), Done(kAnswer));
    // Exactly one done reply may follow the two answers. A second one could be taken by a host for
    // the reply to its next exchange.
    EXPECT_EQ(std::count(replies.begin(), replies.end(), Done(kAnswer)), 1);
    EXPECT_EQ(rig.core.Answers(), "y\r");
    EXPECT_EQ(rig.core.ScrubCount(), 1);
    EXPECT_TRUE(rig.core.Violations().empty());
}

// A refused scrub still ends with the done reply, so the host cannot tell from the reply that
// nothing was erased. The count and the console text show it.
TEST(SimCameraCore, NandScrubAnsweredOtherwiseIsAborted) {
    Rig rig;
    rig.Command("nand scrub");
    rig.Answer('n');
    rig.Answer('\r');
    EXPECT_EQ(rig.Take().back(), Done(kAnswer));
    EXPECT_EQ(rig.core.ScrubCount(), 0);
    EXPECT_NE(rig.core.ConsoleText().find("scrub aborted"), std::string::npos);
}

TEST(SimCameraCore, DataBlockFillsMemoryAndIsRecorded) {
    Rig rig;
    // Fills 256 bytes with 0xFF first, so the bytes the block does not reach can be recognised
    // afterwards.
    rig.Command("mw.b 0x81000000 0xFF 0x00000100");
    const Bytes data = PatternBytes(130, 3);
    rig.Header(kRequest, kData, 130);
    EXPECT_EQ(rig.Take(), Replies{Ready(kData, 130)});
    rig.Header(kConfirm, kData, 130);
    EXPECT_EQ(rig.Take(), Replies{Go(kData)});
    // A data report carries at most 63 bytes, one less than the report size, since a report of the
    // whole size is not taken as data. The 130 bytes go out as 63, 63 and 4.
    for (size_t at = 0; at < data.size(); at += kS - 1) {
        const size_t n = std::min<size_t>(kS - 1, data.size() - at);
        rig.Send(Bytes(data.begin() + at, data.begin() + at + n));
        EXPECT_TRUE(rig.Take().empty());  // data is not answered
    }
    // The same confirm header that opened the block also closes it. The camera tells the two apart
    // by where the exchange stands.
    rig.Header(kConfirm, kData, 130);
    EXPECT_EQ(rig.Take(), Replies{Done(kData)});

    ASSERT_EQ(rig.core.DataBlocks().size(), 1u);
    const auto& block = rig.core.DataBlocks()[0];
    EXPECT_TRUE(block.closed);
    EXPECT_EQ(block.bytes, data);
    EXPECT_EQ(block.crc, CalcCRC32(data.data(), 130));
    EXPECT_FALSE(block.packageModule.has_value());  // no package given

    const auto reports = rig.core.DataReports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].size(), 63u);
    EXPECT_EQ(reports[2].size(), 4u);

    const auto& memory = rig.core.Memory();
    ASSERT_EQ(memory.size(), 0x100u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), memory.begin()));
    // Bytes 130 to 255 must still hold the fill, so the block was written at the start of memory
    // and no further than its length.
    EXPECT_TRUE(
        std::all_of(memory.begin() + 130, memory.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(rig.core.Violations().empty());
}

// Leaving data reports out of the log must not affect the block itself: the 100 bytes arrive as 63
// and 37 and are still put together in DataBlocks.
TEST(SimCameraCore, DataReportsCanBeLeftOutOfTheRecording) {
    Rig rig(SimCameraConfig{.recordDataReports = false});
    const Bytes data = PatternBytes(100, 8);
    rig.Header(kRequest, kData, 100);
    rig.Header(kConfirm, kData, 100);
    rig.Send(Bytes(data.begin(), data.begin() + 63));
    rig.Send(Bytes(data.begin() + 63, data.end()));
    rig.Header(kConfirm, kData, 100);
    // The ready and go replies were not taken before, so the done reply is the last of three.
    EXPECT_EQ(rig.Take().back(), Done(kData));
    EXPECT_TRUE(rig.core.DataReports().empty());
    EXPECT_EQ(rig.core.ReportsToCamera().size(), 3u);  // the three headers
    ASSERT_EQ(rig.core.DataBlocks().size(), 1u);
    EXPECT_EQ(rig.core.DataBlocks()[0].bytes, data);
}

// With a length of zero no data report is sent, yet both confirms are still needed: the first
// brings the go reply and the second the done reply.
TEST(SimCameraCore, EmptyDataBlockClosesAtOnce) {
    Rig rig;
    rig.Header(kRequest, kData, 0);
    rig.Header(kConfirm, kData, 0);
    EXPECT_EQ(rig.Take(), (Replies{Ready(kData, 0), Go(kData)}));
    rig.Header(kConfirm, kData, 0);
    EXPECT_EQ(rig.Take(), Replies{Done(kData)});
    ASSERT_EQ(rig.core.DataBlocks().size(), 1u);
    EXPECT_TRUE(rig.core.DataBlocks()[0].closed);
}

// The camera lists the package's plain modules first and its variants after them, so the single
// variant has index 2. Each received block is then looked up in that list by content.
TEST(SimCameraCore, DataBlocksAreMatchedAgainstThePackage) {
    HeaderPlan plan;
    plan.modules.push_back({.id = 2, .data = PatternBytes(100, 1)});
    plan.modules.push_back({.id = 3, .data = PatternBytes(70, 2)});
    plan.variants.push_back(MakeVariant(4, {.id = 4, .data = PatternBytes(50, 4)}));
    ScratchFile file(BuildPackage(plan));
    ASSERT_TRUE(file.ok());

    Rig rig(SimCameraConfig{.outputReportSize = 1024, .packagePath = file.path()});
    const auto& modules = rig.core.PackageModules();
    ASSERT_EQ(modules.size(), 3u);
    EXPECT_EQ(modules[1].id, 3);
    EXPECT_EQ(modules[1].size, 70u);
    EXPECT_EQ(modules[1].crc, CalcCRC32(plan.modules[1].data.data(), 70));
    EXPECT_TRUE(modules[2].variant);
    EXPECT_EQ(modules[2].group, 4);
    EXPECT_EQ(modules[2].data, plan.variants[0].data);

    // Sends the block as a single report, so data must be shorter than the report size. The
    // largest here is 100 bytes against 1024.
    const auto sendBlock = [&rig](const Bytes& data) {
        const auto n = static_cast<uint32_t>(data.size());
        rig.Header(kRequest, kData, n);
        rig.Header(kConfirm, kData, n);
        rig.Send(data);
        rig.Header(kConfirm, kData, n);
    };
    sendBlock(plan.modules[1].data);
    sendBlock(plan.variants[0].data);
    Bytes wrong = plan.modules[0].data;
    // One flipped bit leaves the length at 100, so a match by length alone would wrongly find
    // module 0.
    wrong[50] ^= 1;
    sendBlock(wrong);

    const auto& blocks = rig.core.DataBlocks();
    ASSERT_EQ(blocks.size(), 3u);
    // The value is an index into PackageModules, not a module id: index 1 is the module with id 3.
    EXPECT_EQ(blocks[0].packageModule, std::optional<size_t>(1));
    EXPECT_EQ(blocks[1].packageModule, std::optional<size_t>(2));
    EXPECT_FALSE(blocks[2].packageModule.has_value());
    EXPECT_TRUE(rig.core.Violations().empty());
}

// The echo has 12 characters and the output 44, far more than an 8 byte report holds. The test
// joins the pieces and compares the whole, so it does not depend on where the text is cut.
TEST(SimCameraCore, ConsoleTextIsSplitOverFixedSizeReports) {
    const std::string value(40, 'v');
    Rig rig(SimCameraConfig{.inputReportSize = 8, .environment = {{"k", value}}});
    const auto reports = rig.Command("printenv k");
    std::string text;
    for (const auto& r : reports) {
        EXPECT_EQ(r.size(), 8u);
        if (r[0] != kDone)
            text += SimReportText(r);
    }
    EXPECT_EQ(text, "printenv k\r\nk=" + value + "\r\n");
    EXPECT_EQ(reports.back(), SimReplyBytes(kDone, kCommand, {}, 8));
}

// The fill asks for 0x101 bytes, one more than the cap. The error line is printed, and memory then
// holds exactly the 0x100 bytes of the cap.
TEST(SimCameraCore, MemoryFillBeyondTheCapIsRefused) {
    Rig rig(SimCameraConfig{.memoryCap = 0x100});
    EXPECT_EQ(rig.CommandText("mw.b 0x81000000 0xFF 0x101"),
              "mw.b 0x81000000 0xFF 0x101\r\nmw.b: 0x00000101 bytes at 0x81000000 lie outside "
              "memory\r\n");
    EXPECT_EQ(rig.core.Memory().size(), 0x100u);
}

// A host report that breaks the protocol, after some setup: recorded, not answered.
struct ViolationCase {
    const char* name;
    // These reports must follow the protocol themselves, because the test expects exactly one
    // violation in total.
    std::vector<std::vector<uint8_t>> setup;
    std::vector<uint8_t> report;
};

class SimCameraViolation : public ::testing::TestWithParam<ViolationCase> {};

TEST_P(SimCameraViolation, IsRecordedAndNotAnswered) {
    Rig rig;
    for (const auto& r : GetParam().setup)
        rig.Send(r);
    // Drops the replies to the setup, so the silence checked below belongs to the offending report
    // alone.
    rig.Take();
    rig.Send(GetParam().report);
    EXPECT_TRUE(rig.Take().empty());
    EXPECT_EQ(rig.core.Violations().size(), 1u);
    EXPECT_EQ(rig.core.Reports().back().kind, Kind::Ignored);
}

// Each case breaks one rule. The short header has 32 bytes where 64 are expected, and the data
// report has 64 where 63 is the most. One closing header comes with none of the 100 bytes sent,
// and another names 2 bytes after a block of 1. A confirm must repeat both the code and the length
// of its request.
INSTANTIATE_TEST_SUITE_P(
    Reports, SimCameraViolation,
    ::testing::Values(ViolationCase{"ShortHeader", {}, SimHostHeader(kRequest, kCommand, 4, 32)},
                      ViolationCase{"UnknownCode", {}, SimHostHeader(kRequest, 0x55, 4, kS)},
                      ViolationCase{
                          "ConfirmWithoutReady", {}, SimHostHeader(kConfirm, kCommand, 4, kS)},
                      ViolationCase{"StrayText", {}, Text("hello")},
                      ViolationCase{"ConfirmOtherLength",
                                    {SimHostHeader(kRequest, kCommand, 4, kS)},
                                    SimHostHeader(kConfirm, kCommand, 5, kS)},
                      ViolationCase{"ConfirmOtherCode",
                                    {SimHostHeader(kRequest, kCommand, 4, kS)},
                                    SimHostHeader(kConfirm, kAnswer, 4, kS)},
                      ViolationCase{"DataReportOfWholeReportSize",
                                    {SimHostHeader(kRequest, kData, 100, kS),
                                     SimHostHeader(kConfirm, kData, 100, kS)},
                                    Bytes(kS, 0x11)},
                      ViolationCase{"ClosingHeaderBeforeAllData",
                                    {SimHostHeader(kRequest, kData, 100, kS),
                                     SimHostHeader(kConfirm, kData, 100, kS)},
                                    SimHostHeader(kConfirm, kData, 100, kS)},
                      ViolationCase{"ClosingHeaderOtherLength",
                                    {SimHostHeader(kRequest, kData, 1, kS),
                                     SimHostHeader(kConfirm, kData, 1, kS), Bytes{0x42}},
                                    SimHostHeader(kConfirm, kData, 2, kS)}),
    [](const auto& info) { return std::string(info.param.name); });

// The line has 7 characters where 10 were announced. Unlike the violations above, this one is
// recorded and the report is still acted on.
TEST(SimCameraCore, LineOfAnotherLengthThanAnnouncedIsNoted) {
    Rig rig;
    rig.Header(kRequest, kCommand, 10);
    rig.Header(kConfirm, kCommand, 10);
    rig.Send(Text("saveenv"));
    EXPECT_EQ(rig.core.Violations().size(), 1u);
    EXPECT_EQ(rig.Take().back(), Done(kCommand));  // still run, as a console would
}

// hidraw cannot send a report of no bytes, so an empty line may come as one zero byte;
// any other length than the announced one stays a violation.
TEST(SimCameraCore, EmptyLineComesAsNoBytesOrOneZeroByte) {
    struct Case {
        const char* name;
        uint32_t announced;
        std::vector<uint8_t> payload;
        std::string line;
        bool violation;
    };
    const Case cases[] = {
        {"NoBytes", 0, {}, "", false},
        {"OneZeroByte", 0, {0x00}, "", false},
        {"TwoZeroBytes", 0, {0x00, 0x00}, std::string(2, '\0'), true},
        {"OneOtherByte", 0, {0x20}, " ", true},
        {"ZeroByteOfALineOfOne", 1, {0x00}, std::string(1, '\0'), false},
        {"NoBytesOfALineOfOne", 1, {}, "", true},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.Header(kRequest, kCommand, c.announced);
        rig.Header(kConfirm, kCommand, c.announced);
        rig.Take();
        rig.Send(c.payload);
        const auto replies = rig.Take();
        EXPECT_EQ(rig.core.CommandLines(), std::vector<std::string>{c.line}) << c.name;
        EXPECT_EQ(rig.core.Violations().size(), c.violation ? 1u : 0u) << c.name;
        ASSERT_FALSE(replies.empty()) << c.name;
        EXPECT_EQ(replies.back(), Done(kCommand)) << c.name;
        if (c.line.empty()) {
            EXPECT_EQ(replies, (Replies{Padded("\r\n"), Done(kCommand)})) << c.name;
        }
    }
}

// The drop is used up by the first matching reply. The camera accepts the same request again, so a
// host can recover by repeating it.
TEST(SimCameraMisbehaviour, DropsTheNextReplyOfAKindOnce) {
    Rig rig;
    rig.core.DropNextReply(ReplyKind::Ready, kCommand);
    rig.Header(kRequest, kCommand, 7);
    EXPECT_TRUE(rig.Take().empty());
    rig.Header(kRequest, kCommand, 7);  // the host asks again: answered this time
    EXPECT_EQ(rig.Take(), Replies{Ready(kCommand, 7)});
}

// The armed drop is for a data block's done reply, so the done reply of a command must still come
// through.
TEST(SimCameraMisbehaviour, DropMatchesOnlyItsCode) {
    Rig rig;
    rig.core.DropNextReply(ReplyKind::Done, kData);
    EXPECT_EQ(rig.Command("saveenv").back(), Done(kCommand));
}

// No code is given, so the repeat applies to the next go reply of any exchange. The ready reply
// before it is still sent once.
TEST(SimCameraMisbehaviour, RepeatsTheNextGoReply) {
    Rig rig;
    rig.core.RepeatNextReply(ReplyKind::Go);
    rig.Header(kRequest, kCommand, 7);
    rig.Header(kConfirm, kCommand, 7);
    EXPECT_EQ(rig.Take(), (Replies{Ready(kCommand, 7), Go(kCommand), Go(kCommand)}));
}

// The extra done reply arrives right after go, before any data. The exchange goes on as usual, so
// the closing header brings a second one, and a host that trusted the first would stop too soon.
TEST(SimCameraMisbehaviour, AnswersDataEarlyAndAgainAfterTheBlock) {
    Rig rig;
    rig.core.AnswerNextDataEarly();
    rig.Header(kRequest, kData, 2);
    rig.Header(kConfirm, kData, 2);
    EXPECT_EQ(rig.Take(), (Replies{Ready(kData, 2), Go(kData), Done(kData)}));
    rig.Send({1, 2});
    rig.Header(kConfirm, kData, 2);
    EXPECT_EQ(rig.Take(), Replies{Done(kData)});
    EXPECT_TRUE(rig.core.Violations().empty());
}

TEST(SimCameraMisbehaviour, NoiseBeforeAReplyIsHarmlessText) {
    // The fixed seed makes the noise the same on each run, so a failure can be repeated.
    Rig rig(SimCameraConfig{.inputReportSize = 8, .seed = 7});
    rig.core.NoiseBeforeNextReply(ReplyKind::Done, kCommand, 20);
    const auto reports = rig.Command("saveenv");
    EXPECT_EQ(reports.back(), SimReplyBytes(kDone, kCommand, {}, 8));
    int noise = 0;
    for (const auto& r : rig.core.ReportsFromCamera()) {
        if (r.kind != Kind::Noise)
            continue;
        ++noise;
        EXPECT_EQ(r.bytes.size(), 8u);
        // Noise that began with one of the reply bytes could be taken for a reply and end the
        // host's wait early.
        EXPECT_TRUE(r.bytes[0] != kReady && r.bytes[0] != kGo && r.bytes[0] != kDone);
        // A zero second byte means that the report holds a single character, which is allowed for
        // a line feed alone.
        EXPECT_TRUE(r.bytes[1] != 0 || r.bytes[0] == '\n');  // never "x" alone
        // Without an equals sign, noise cannot pass for the "name=value" line that printenv
        // prints.
        EXPECT_EQ(std::count(r.bytes.begin(), r.bytes.end(), '='), 0);
    }
    EXPECT_GE(noise, 20);
    // All of it comes between the command's output and its done reply.
    const auto& all = rig.core.Reports();
    // The last entry in the log is the done reply, so the one before it must be noise.
    EXPECT_EQ(all[all.size() - 2].kind, Kind::Noise);
}

TEST(SimCameraMisbehaviour, RandomReportsNeverStartWithAReplyByte) {
    Rig rig(SimCameraConfig{.seed = 11});
    rig.core.EmitRandomReports(500);
    const auto reports = rig.Take();
    ASSERT_EQ(reports.size(), 500u);
    for (const auto& r : reports) {
        ASSERT_EQ(r.size(), kS);
        EXPECT_TRUE(r[0] != kReady && r[0] != kGo && r[0] != kDone);
    }
    // Two equal reports in a row would suggest that the generator does not advance between them.
    EXPECT_NE(reports[0], reports[1]);
}

// The second host report is still answered with go, and the camera is gone only after that. The
// third report is logged as ignored and brings no reply.
TEST(SimCameraMisbehaviour, VanishesAfterTheKthHostReport) {
    Rig rig;
    rig.core.VanishAfter(2);
    rig.Header(kRequest, kCommand, 7);
    rig.Header(kConfirm, kCommand, 7);
    EXPECT_EQ(rig.Take(), (Replies{Ready(kCommand, 7), Go(kCommand)}));
    EXPECT_TRUE(rig.core.Vanished());
    rig.Send(Text("saveenv"));
    EXPECT_TRUE(rig.Take().empty());
    EXPECT_EQ(rig.core.Reports().back().kind, Kind::Ignored);
}

}  // namespace
