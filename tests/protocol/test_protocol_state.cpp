// The control header, the report buffer, the protocol reset and the camera events,
// against a recording device.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "module_records.h"
#include "protocol.h"
#include "protocol_fixture.h"
#include "protocol_internal.h"

namespace {

using Kind = RecordingWindowEvents::Kind;

using ProtocolStateTest = ProtocolTest;

// A camera whose first header was refused: attached, nothing outstanding.
void AttachIdle(RecordingHidDevice& camera) {
    // The send refused here is the one arrival makes for its first printenv header. With that send
    // failed no request is awaiting, so a test can send its own request at once. FailSends has to
    // come before Attach for this to work.
    camera.FailSends(1);
    ASSERT_TRUE(camera.Attach());
    // A refused send is not counted as a report, so the tests that begin here count their own
    // reports from zero.
    ASSERT_EQ(camera.ReportCount(), 0u);
}

// One header and the output report size it is sent at. Byte 0 is the kind, byte 1 the code, and
// bytes 2 to 5 the length with the high byte first: 300 is 0x12C and goes out as 00 00 01 2C.
struct HeaderCase {
    const char* name;
    int32_t size;
    uint8_t kind;
    uint8_t code;
    uint32_t length;
    ReportBytes start;  // the first six bytes
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure message, where it would otherwise dump the raw bytes of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class ControlHeaderTable : public ProtocolTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ControlHeaderTable, IsOneWholeReportOfTheOutputReportSize) {
    const HeaderCase& c = GetParam();
    RecordingHidDevice camera(c.size);
    AttachIdle(camera);
    // This relies on AttachIdle: with arrival's own request still outstanding, the request cases
    // would be held back and the count below would not match.
    SendHeader(c.kind, c.code, c.length);
    ASSERT_EQ(camera.ReportCount(), 1u);
    ReportBytes want = c.start;
    // Everything behind the length must be zero up to the report size: 58 zeros at size 64, 1018
    // at 1024 and none at 6, where the header fills the report.
    want.resize(static_cast<size_t>(c.size), 0);
    EXPECT_EQ(camera.Last(), want);
}

// The lengths are picked for their bytes. 0x89ABCDEF has four different ones, so a swapped order
// shows, and its top bit is set, so the length has to be handled as unsigned.
INSTANTIATE_TEST_SUITE_P(Headers, ControlHeaderTable,
                         ::testing::Values(HeaderCase{"Request19CharacterLine",
                                                      64,
                                                      ReportRequest,
                                                      CodeCommand,
                                                      19,
                                                      {0x1E, 0xCA, 0x00, 0x00, 0x00, 0x13}},
                                           HeaderCase{"Length300BigEndian",
                                                      64,
                                                      ReportConfirm,
                                                      CodeData,
                                                      300,
                                                      {0x3E, 0xDA, 0x00, 0x00, 0x01, 0x2C}},
                                           HeaderCase{"LargestLength",
                                                      64,
                                                      ReportRequest,
                                                      CodeData,
                                                      0x89ABCDEF,
                                                      {0x1E, 0xDA, 0x89, 0xAB, 0xCD, 0xEF}},
                                           HeaderCase{"ReportSize1024",
                                                      1024,
                                                      ReportRequest,
                                                      CodeAnswer,
                                                      1,
                                                      {0x1E, 0xBA, 0x00, 0x00, 0x00, 0x01}},
                                           HeaderCase{"SmallestReportSize",
                                                      6,
                                                      ReportConfirm,
                                                      CodeCommand,
                                                      7,
                                                      {0x3E, 0xCA, 0x00, 0x00, 0x00, 0x07}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProtocolStateTest, ReportBufferIsZeroFilledAtTheReportSize) {
    ReportBuffer none = AllocReportBuffer();
    ASSERT_TRUE(none.data);
    // The size follows the held camera. Without one it is 1024, so a caller still gets a usable
    // buffer.
    EXPECT_EQ(none.size, 1024);  // no camera
    RecordingHidDevice camera(64);
    AttachIdle(camera);
    ReportBuffer buffer = AllocReportBuffer();
    ASSERT_TRUE(buffer.data);
    ASSERT_EQ(buffer.size, 64);
    EXPECT_EQ(ReportBytes(buffer.data.get(), buffer.data.get() + 64), ReportBytes(64, 0));
}

TEST_F(ProtocolStateTest, RequestWhileAwaitingIsNotSentButAConfirmIs) {
    RecordingHidDevice camera(64);
    AttachIdle(camera);
    // This request goes out, sets lastCode to 0xCA and sets awaiting. The steps below build on
    // both.
    SendHeader(ReportRequest, CodeCommand, 4);
    ASSERT_EQ(camera.ReportCount(), 1u);
    // A request made while another is awaiting is dropped, not queued: no later step sends it, and
    // it leaves lastCode as it was.
    SendHeader(ReportRequest, CodeAnswer, 1);
    EXPECT_EQ(camera.ReportCount(), 1u);
    // lastCode is still 0xCA: a ready reply for 0xBA is console text.
    Feed(ReadyReply(CodeAnswer, 1));
    EXPECT_EQ(camera.ReportCount(), 1u);
    // A confirm is not held back by awaiting, because it belongs to an exchange that has already
    // begun.
    SendHeader(ReportConfirm, CodeData, 5);
    ASSERT_EQ(camera.ReportCount(), 2u);
    ExpectHeader(camera.Last(), ReportConfirm, CodeData, 5, 64);
    // The confirm set lastCode and left awaiting: ready replies now count for 0xDA only,
    // and a request still waits.
    Feed(ReadyReply(CodeCommand, 4));
    EXPECT_EQ(camera.ReportCount(), 2u);
    // This reply matches lastCode and brings the third report. The confirm takes its length from
    // the reply, 9, and not from the 5 sent before.
    Feed(ReadyReply(CodeData, 9));
    ExpectHeader(camera.Last(), ReportConfirm, CodeData, 9, 64);
    SendHeader(ReportRequest, CodeCommand, 4);
    EXPECT_EQ(camera.ReportCount(), 3u);
}

// The update's own effects take place; only its first header is refused.
TEST_F(ProtocolStateTest, StartUpdateWhileARequestIsOutstandingSendsNoHeader) {
    RecordingHidDevice camera(64);
    ArriveWithEnv(camera, CameraEnv({{1, "1.0.3.1"}}));
    ScratchFile file(BuildPackage(TwoModulePackage(100, 10)));
    CheckUpdateFile(file.path().c_str());
    ASSERT_TRUE(IsUpdateFileReady());
    SendHeader(ReportRequest, CodeCommand, 4);
    const size_t sent = camera.ReportCount();
    // Set by hand so that the expectation below proves StartUpdate clears it, even though its
    // header is held back.
    ProtocolState().finished = true;
    events.Clear();
    StartUpdate();
    EXPECT_EQ(camera.ReportCount(), sent);
    EXPECT_FALSE(IsUpdateFinished());
    // modules 2 and 5: 2 and 1 data reports, 2000 and 20000 extra
    EXPECT_EQ(ProtocolState().totalTime, 22003u);
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"InitProgress(22003)", "UpdateRemainTime(22003)"}));
}

TEST_F(ProtocolStateTest, FailedRequestLeavesNothingOutstanding) {
    RecordingHidDevice camera(64);
    AttachIdle(camera);
    // AttachIdle has used up its own refusal on arrival's header, so this one hits the request
    // under test.
    camera.FailSends(1);
    SendHeader(ReportRequest, CodeCommand, 4);
    EXPECT_EQ(camera.ReportCount(), 0u);
    // lastCode unchanged (0): a ready reply for 0xCA is console text.
    Feed(ReadyReply(CodeCommand, 4));
    EXPECT_EQ(camera.ReportCount(), 0u);
    // This request would be dropped if the failed one had left awaiting set. It goes out, so
    // awaiting is set only after a send succeeds.
    SendHeader(ReportRequest, CodeAnswer, 1);
    ASSERT_EQ(camera.ReportCount(), 1u);
    ExpectHeader(camera.Last(), ReportRequest, CodeAnswer, 1, 64);
}

TEST_F(ProtocolStateTest, NoHeaderWithoutACamera) {
    SendHeader(ReportRequest, CodeCommand, 4);
    // Nothing was sent, so nothing is outstanding once a camera is there.
    RecordingHidDevice camera(64);
    ASSERT_TRUE(camera.Attach());
    // 19 is the length of "printenv header_ver", so the report is arrival's own header and not the
    // length 4 request made before the camera came.
    ExpectHeader(camera.Last(), ReportRequest, CodeCommand, 19, 64);
}

TEST_F(ProtocolStateTest, ResetTellsTheWindowEvenWithoutAPackage) {
    ResetProtocol();
    EXPECT_EQ(events.Log(), std::vector<std::string>{"ReadyDownload(false)"});
    EXPECT_FALSE(IsUpdateFileReady());
    EXPECT_FALSE(IsUpdateFinished());
}

// Every field set away from its start value, then the reset: it clears all but the
// receiver, readingVersion, finished and the pending second pass.
TEST_F(ProtocolStateTest, ResetKeepsOnlyTheReceiverTheVersionReadAndTheSecondPass) {
    // A reference to the live state, so the expectations after the reset read the current values
    // and not a copy taken before it.
    ProtocolStateData& s = ProtocolState();
    s.lastCode = CodeData;
    s.awaiting = true;
    s.readingEnv = true;
    s.readingVersion = true;
    s.dataOffset = 300;
    s.moduleIndex = 1;
    s.moduleCount = 2;
    s.commandIndex = 3;
    s.commandCount = 4;
    s.answerIndex = 1;
    s.answerCount = 2;
    s.filePath = CopyPath("/tmp/package.bin");
    s.finished = true;
    s.totalTime = 5000;
    s.pendingReset = true;
    s.resetPath = CopyPath("/tmp/first.bin");
    // Setting filePath by hand is enough for the package to count as ready, with no check run.
    // ExpectProtocolReset then has a real change to see.
    ASSERT_TRUE(IsUpdateFileReady());

    ResetProtocol();
    EXPECT_EQ(events.Log(), std::vector<std::string>{"ReadyDownload(false)"});
    EXPECT_EQ(s.receiver, &events);
    ExpectProtocolReset();
    EXPECT_TRUE(s.readingVersion);
    EXPECT_TRUE(IsUpdateFinished());
    EXPECT_TRUE(s.pendingReset);
    ASSERT_TRUE(s.resetPath);
    EXPECT_STREQ(s.resetPath.get(), "/tmp/first.bin");
}

TEST_F(ProtocolStateTest, InitProtocolResetsAndClearsTheRecords) {
    RecordingWindowEvents other;
    // Neither value can come from a cleared record, so the expectations below show that
    // InitProtocol emptied both.
    DeviceModules().vendor = 7;
    TheCommandList().count = 3;
    InitProtocol(&other);
    EXPECT_EQ(other.Log(), std::vector<std::string>{"ReadyDownload(false)"});
    EXPECT_EQ(events.Count(), 0u);
    EXPECT_EQ(DeviceModules().vendor, kNoNumber);
    EXPECT_EQ(TheCommandList().count, 0);
    // The protocol keeps the receiver's address, and the local receiver is destroyed when the test
    // ends, so the fixture's own receiver is put back first.
    InitProtocol(&events);
}

TEST_F(ProtocolStateTest, ArrivalTellsTheWindowThenStartsTheEnvironmentRead) {
    RecordingHidDevice camera(64);
    bool connectedDuring = false;
    std::vector<size_t> reportsDuring;
    // The lambda runs while the event is being delivered, so it reads the state of that moment.
    // The variables it captures are declared before the observer and therefore outlive it.
    const ScopedObserver observer(events, [&](const RecordingWindowEvents::Event& e) {
        if (e.kind == Kind::UpdateConnection && e.flag) {
            connectedDuring = IsUSBConnected();
        }
        reportsDuring.push_back(camera.ReportCount());
    });
    ASSERT_TRUE(camera.Attach());
    EXPECT_TRUE(connectedDuring);
    // Both events come before the first header.
    EXPECT_EQ(reportsDuring, (std::vector<size_t>{0, 0}));
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"UpdateConnection(true)", "ReadyDownload(false)"}));
    ASSERT_EQ(camera.ReportCount(), 1u);
    ExpectHeader(camera.Last(), ReportRequest, CodeCommand, 19, 64);
    EXPECT_EQ(TheCommandList().count, 34);
    // The 34 lines have the indexes 0 to 33, so these two expectations cover both ends of the
    // list.
    EXPECT_STREQ(GetCommand(0), "printenv header_ver");
    EXPECT_STREQ(GetCommand(33), "printenv file_group5");
}

TEST_F(ProtocolStateTest, ArrivalKeepsThePackageRecordButNotTheAcceptance) {
    HeaderPlan plan;
    ModulePlan m;
    m.id = 2;
    m.data = PatternBytes(10, 1);
    plan.modules.push_back(m);
    ScratchFile file(BuildPackage(plan));
    CheckUpdateFile(file.path().c_str());
    ASSERT_TRUE(IsUpdateFileReady());
    RecordingHidDevice camera(64);
    ASSERT_TRUE(camera.Attach());
    // Arrival withdraws the acceptance but leaves what the check recorded: module 2 with its 10
    // bytes and an update list of one entry.
    EXPECT_FALSE(IsUpdateFileReady());
    EXPECT_EQ(GetFileModuleSize(2), 10u);
    EXPECT_EQ(GetUpdateCount(), 1);
}

TEST_F(ProtocolStateTest, RemovalTellsTheWindowBeforeAnythingIsReset) {
    RecordingHidDevice camera(64);
    ASSERT_TRUE(camera.Attach());
    events.Clear();
    // Both variables start at the opposite of what is expected, so the test also fails if the
    // event never comes.
    bool connectedDuring = true;
    int32_t linesDuring = 0;
    const ScopedObserver observer(events, [&](const RecordingWindowEvents::Event& e) {
        if (e.kind == Kind::UpdateConnection) {
            connectedDuring = IsUSBConnected();
            linesDuring = TheCommandList().count;
        }
    });
    camera.Detach();
    EXPECT_FALSE(connectedDuring);
    // During the event the camera already counts as gone, while the list still holds its 34 lines.
    // They are cleared only after the window has been told.
    EXPECT_EQ(linesDuring, 34);
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"UpdateConnection(false)", "ReadyDownload(false)"}));
    EXPECT_EQ(TheCommandList().count, 0);
    EXPECT_EQ(GetMaxOutputReportSize(), 0);
}

TEST_F(ProtocolStateTest, CameraTooSmallForAControlHeaderIsIgnored) {
    // The two cameras sit on either side of the limit. The smaller one is turned away before any
    // event or report, which leaves the place free for the next.
    RecordingHidDevice tiny(kMinOutputReportSize - 1);
    EXPECT_FALSE(tiny.Attach());
    EXPECT_FALSE(IsUSBConnected());
    EXPECT_EQ(events.Count(), 0u);
    EXPECT_EQ(tiny.ReportCount(), 0u);
    RecordingHidDevice smallest(kMinOutputReportSize);
    EXPECT_TRUE(smallest.Attach());
    ExpectHeader(smallest.Last(), ReportRequest, CodeCommand, 19, kMinOutputReportSize);
}

TEST_F(ProtocolStateTest, SecondCameraIsIgnoredWhileOneIsHeld) {
    RecordingHidDevice first(64);
    // The report size differs from the first camera's, so a takeover would show as 1024 in
    // GetMaxOutputReportSize.
    RecordingHidDevice second(1024);
    ASSERT_TRUE(first.Attach());
    events.Clear();
    EXPECT_FALSE(second.Attach());
    EXPECT_EQ(events.Count(), 0u);
    EXPECT_EQ(second.ReportCount(), 0u);
    EXPECT_EQ(GetMaxOutputReportSize(), 64);
    // The held camera's exchange goes on.
    Feed(ReadyReply(CodeCommand, 19));
    ExpectHeader(first.Last(), ReportConfirm, CodeCommand, 19, 64);
}

TEST_F(ProtocolStateTest, DetachWithoutACameraDoesNothing) {
    // A protocol reset alone would raise "ReadyDownload(false)", so an empty log shows that not
    // even the reset runs.
    DetachCamera();
    EXPECT_EQ(events.Count(), 0u);
}

}  // namespace
