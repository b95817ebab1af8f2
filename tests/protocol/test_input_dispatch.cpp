// The reaction to each input report, the camera's side played by hand against a
// recording device.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "module_records.h"
#include "protocol.h"
#include "protocol_fixture.h"
#include "protocol_internal.h"
#include "protocol_testing.h"

namespace {

using InputDispatchTest = ProtocolTest;

std::string ConsoleText() {
    const ConsoleBuffer& buffer = TheConsoleBuffer();
    return std::string(reinterpret_cast<const char*>(buffer.text), buffer.length);
}

TEST_F(InputDispatchTest, ReadyReplyIsConfirmedWithTheCamerasLength) {
    RecordingHidDevice camera(64);
    ASSERT_TRUE(camera.Attach());
    Feed({0x77, 0xCA, 0x00, 0x00, 0x00, 0x22});
    ASSERT_EQ(camera.ReportCount(), 2u);
    ExpectHeader(camera.Last(), ReportConfirm, CodeCommand, 0x22, 64);
}

struct TextCase {
    const char* name;
    ReportBytes report;
    std::string collected;  // what the console buffer gains during the environment read
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class ConsoleTextTable : public ProtocolTest, public ::testing::WithParamInterface<TextCase> {};

// With 0xCA outstanding, none of these is a reply: each is console text.
TEST_P(ConsoleTextTable, IsCollectedWhileTheEnvironmentIsRead) {
    const TextCase& c = GetParam();
    RecordingHidDevice camera(64);
    ASSERT_TRUE(camera.Attach());
    Feed(c.report);
    EXPECT_EQ(camera.ReportCount(), 1u);
    EXPECT_EQ(ConsoleText(), c.collected);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ConsoleTextTable,
    ::testing::Values(TextCase{"ReadyForAnotherCode", {0x77, 0xBA, 0, 0, 0, 1}, "w\xBA"},
                      TextCase{"DoneForAnotherCode", {0x4E, 0xDA}, "N\xDA"},
                      TextCase{"GoForAnotherCode", {0x2E, 0xBA}, ".\xBA"},
                      TextCase{"ReadyTooShortForItsLength", {0x77, 0xCA, 0, 0}, "w\xCA"},
                      TextCase{"ReplyByteAlone", {0x4E}, "N"},
                      TextCase{"PlainText", TextBytes("vendor=1\r\n"), "vendor=1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputDispatchTest, ConsoleTextIsDroppedWhenNothingIsRead) {
    RecordingHidDevice camera(64);
    ArriveWithEnv(camera, CameraEnv({{1, "1.0.3.1"}}));
    const std::string before = ConsoleText();
    Feed(TextBytes("file_ver3=9.9.9.9\r\n"));
    EXPECT_EQ(ConsoleText(), before);
}

// Console text that looks like a reply whose code is 0, the code while no header is
// outstanding.
ReportBytes Padded(const std::string& text) {
    ReportBytes report = TextBytes(text);
    report.resize(64, 0);
    return report;
}

const TextCase kCodeZeroCases[] = {
    {"DoneLetterPadded", Padded("N"), "N"}, {"ReadyLetterPadded", Padded("w"), "w"},
    {"GoLetterPadded", Padded("."), "."},   {"DoneCodeZero", {0x4E, 0x00}, "N"},
    {"ReadyCodeZero", {0x77, 0x00}, "w"},   {"GoCodeZero", {0x2E, 0x00}, "."},
};

class CodeZeroTable : public ProtocolTest, public ::testing::WithParamInterface<TextCase> {};

// While the user reads the check's result nothing is outstanding, and no input report
// may start the update or answer for a header that was never sent.
TEST_P(CodeZeroTable, AfterAnAcceptedCheckIsNoReply) {
    RecordingHidDevice camera(64);
    ArriveWithEnv(camera, CameraEnv({{1, "1.0.3.1"}}));
    ScratchFile file(BuildPackage(TestPackage({TestModule(2, 0x02000000, 10)})));
    CheckUpdateFile(file.path().c_str());
    ASSERT_TRUE(IsUpdateFileReady());
    const ProtocolStateData& s = ProtocolState();
    ASSERT_EQ(s.lastCode, 0);
    const size_t sent = camera.ReportCount();
    const size_t logged = events.Count();

    Feed(GetParam().report);
    EXPECT_EQ(camera.ReportCount(), sent);
    EXPECT_EQ(events.Count(), logged);
    EXPECT_TRUE(IsUpdateFileReady());
    EXPECT_FALSE(IsDataTaskRunning());
    EXPECT_EQ(s.lastCode, 0);
    EXPECT_FALSE(s.awaiting);
    EXPECT_EQ(s.commandIndex, 0);
    EXPECT_EQ(s.commandCount, 1);
    EXPECT_EQ(s.moduleIndex, 0);
    EXPECT_EQ(s.moduleCount, 1);
    EXPECT_EQ(s.answerIndex, 0);
    EXPECT_EQ(s.answerCount, 0);
    EXPECT_EQ(ConsoleText(), "");

    // The update still starts from StartUpdate alone, with its first line.
    StartUpdate();
    ASSERT_EQ(camera.ReportCount(), sent + 1);
    ExpectHeader(camera.Last(), ReportRequest, CodeCommand, 31, 64);
}

// During the environment read the same reports are the camera's console text, both
// with a printenv line outstanding and when its header could not be sent (lastCode 0).
TEST_P(CodeZeroTable, DuringTheEnvironmentReadIsConsoleText) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "header refused" : "header outstanding");
        ResetProtocolStateForTesting();
        InitProtocol(&events);
        RecordingHidDevice camera(64);
        camera.FailSends(refused ? 1 : 0);
        ASSERT_TRUE(camera.Attach());
        ASSERT_EQ(ProtocolState().lastCode, refused ? 0 : CodeCommand);
        const size_t sent = camera.ReportCount();

        Feed(GetParam().report);
        EXPECT_EQ(camera.ReportCount(), sent);
        EXPECT_EQ(ConsoleText(), GetParam().collected);
        EXPECT_EQ(ProtocolState().commandIndex, 0);
        EXPECT_TRUE(ProtocolState().readingEnv);
        camera.Detach();
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, CodeZeroTable, ::testing::ValuesIn(kCodeZeroCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputDispatchTest, CommandGoWhoseSendFailsStillMovesOn) {
    RecordingHidDevice camera(64);
    ASSERT_TRUE(camera.Attach());
    Feed(ReadyReply(CodeCommand, 19));
    camera.FailSends(1);
    Feed(GoReply(CodeCommand));
    EXPECT_EQ(camera.ReportCount(), 2u);  // the line did not go out
    Feed(DoneReply(CodeCommand));
    ExpectHeader(camera.Last(), ReportRequest, CodeCommand, 15, 64);  // printenv vendor
}

TEST_F(InputDispatchTest, GoRepeatedAfterTheLastLineSendsNothing) {
    RecordingHidDevice camera(64);
    ASSERT_TRUE(camera.Attach());
    const std::vector<std::string> keys = EnvReadKeys();
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
        PlayCommand(camera, "printenv " + keys[i]);
    }
    Feed(ReadyReply(CodeCommand, 20));
    Feed(GoReply(CodeCommand));
    EXPECT_EQ(BytesText(camera.Last()), "printenv file_group5");
    const size_t sent = camera.ReportCount();
    Feed(GoReply(CodeCommand));
    Feed(GoReply(CodeCommand));
    EXPECT_EQ(camera.ReportCount(), sent);
    // The exchange goes on normally: the done reply ends the read, so a check is no
    // longer refused.
    Feed(DoneReply(CodeCommand));
    ScratchFile notAPackage(TextBytes("not a package"));
    CheckUpdateFile(notAPackage.path().c_str());
    EXPECT_EQ(events.Last(RecordingWindowEvents::Kind::DisplayFileParseResult)->str1,
              "This file is not a downloadable file.");
}

TEST_F(InputDispatchTest, DataGoWithoutADataRequestStartsNothing) {
    RecordingHidDevice camera(64);
    camera.FailSends(1);
    ASSERT_TRUE(camera.Attach());
    SendHeader(ReportConfirm, CodeData, 10);  // lastCode 0xDA, but no block was asked for
    Feed(GoReply(CodeData));
    EXPECT_FALSE(IsDataTaskRunning());
    EXPECT_EQ(camera.ReportCount(), 1u);
}

// An update of one empty module whose script is "nand scrub", played by hand: the
// answers' request headers go out at once, without waiting for done replies.
TEST_F(InputDispatchTest, NandScrubIsAnsweredAtOnceAndOnlyTheLastAnswersDoneMovesOn) {
    RecordingHidDevice camera(64);
    ArriveWithEnv(camera, CameraEnv({{1, "1.0.3.1"}}));
    const std::string scrub = "nand scrub 0x0 0x100";
    ScratchFile file(BuildPackage(TestPackage({TestModule(2, 0x02000000, 0, scrub + "\r")})));
    CheckUpdateFile(file.path().c_str());
    ASSERT_TRUE(IsUpdateFileReady());
    StartUpdate();
    PlayCommand(camera, "mw.b 0x81000000 0xFF 0x00300000");
    ExpectHeader(camera.Last(), ReportRequest, CodeData, 0, 64);
    Feed(ReadyReply(CodeData, 0));
    Feed(GoReply(CodeData));
    WaitForDataTask();
    ExpectHeader(camera.Last(), ReportConfirm, CodeData, 0, 64);
    Feed(DoneReply(CodeData));
    const auto length = static_cast<uint32_t>(scrub.size());
    ExpectHeader(camera.Last(), ReportRequest, CodeCommand, length, 64);
    Feed(ReadyReply(CodeCommand, length));

    const ProtocolStateData& s = ProtocolState();
    size_t at = camera.ReportCount();
    Feed(GoReply(CodeCommand));
    std::vector<ReportBytes> sent = camera.Since(at);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(BytesText(sent[0]), scrub);
    ExpectHeader(sent[1], ReportRequest, CodeAnswer, 1, 64);
    EXPECT_EQ(s.answerIndex, 0);
    EXPECT_EQ(s.answerCount, 2);
    // The line's own done reply no longer counts.
    at = camera.ReportCount();
    Feed(DoneReply(CodeCommand));
    EXPECT_EQ(camera.ReportCount(), at);

    Feed(ReadyReply(CodeAnswer, 1));
    ExpectHeader(camera.Last(), ReportConfirm, CodeAnswer, 1, 64);
    // The "y" is refused by the link, yet the next answer's header follows at once.
    camera.FailSends(1);
    at = camera.ReportCount();
    Feed(GoReply(CodeAnswer));
    sent = camera.Since(at);
    ASSERT_EQ(sent.size(), 1u);
    ExpectHeader(sent[0], ReportRequest, CodeAnswer, 1, 64);
    EXPECT_EQ(s.answerIndex, 1);

    Feed(ReadyReply(CodeAnswer, 1));
    at = camera.ReportCount();
    Feed(GoReply(CodeAnswer));
    sent = camera.Since(at);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], ReportBytes{'\r'});
    EXPECT_EQ(s.answerIndex, 2);

    Feed(DoneReply(CodeAnswer));
    EXPECT_EQ(s.answerIndex, 0);
    EXPECT_EQ(s.answerCount, 0);
    PlayCommand(camera, "setenv file_ver2 2.0.0.0");
    EXPECT_EQ(s.answerIndex, 0);
    EXPECT_EQ(s.answerCount, 0);
}

}  // namespace
