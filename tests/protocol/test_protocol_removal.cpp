// The camera removed at every stage of its reads and of an update, then a camera
// arriving again: nothing of the old run reaches the new camera, and the window hears
// of the removal as it should.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "module_records.h"
#include "protocol.h"
#include "protocol_fixture.h"
#include "protocol_internal.h"
#include "protocol_probe.h"
#include "protocol_testing.h"

namespace {

using Kind = RecordingWindowEvents::Kind;
using namespace std::chrono_literals;

// Module 2 large enough to be mid-stream for a while, then module 5.
HeaderPlan UpdatePlan(size_t firstSize = 20000 * 63) {
    return TwoModulePackage(firstSize, 100);
}

size_t HostReportCount(SimCamera& camera) {
    return camera.WithCore([](SimCameraCore& core) { return core.ReportsToCamera().size(); });
}

// Safe while a data task sends to the camera.
std::string LastLine(SimCamera& camera) {
    const auto lines = camera.WithCore([](SimCameraCore& core) { return core.CommandLines(); });
    return lines.empty() ? "" : lines.back();
}

size_t LineCount(SimCamera& camera) {
    return camera.WithCore([](SimCameraCore& core) { return core.CommandLines().size(); });
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Passes reports on to a simulated camera and holds the data transfer task inside its
// n-th send, until released from another thread.
class GatedCamera : public HidDevice {
  public:
    GatedCamera(SimCamera& camera, int holdAt) : camera_(camera), holdAt_(holdAt) {}

    bool SetReport(const uint8_t* data, uint32_t length) override {
        if (std::this_thread::get_id() != main_) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (++taskSends_ == holdAt_) {
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
            }
        }
        return camera_.SetReport(data, length);
    }
    bool Held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    SimCamera& camera_;
    const int holdAt_;
    const std::thread::id main_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    int taskSends_ = 0;
    bool held_ = false;
    bool released_ = false;
};

class ProtocolRemovalTest : public ProtocolTest {
  protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        events.SetObserver([this](const RecordingWindowEvents::Event& e) {
            if (e.kind == Kind::UpdateConnection && !e.flag) {
                finishedDuringRemoval = IsUpdateFinished();
                connectedDuringRemoval = IsUSBConnected();
            }
        });
    }
    // A new camera arrives: it gets its environment read and nothing else, and a whole
    // update then runs on it.
    void ExpectCleanArrival(const std::string& path) {
        SimCamera next(SimConfig(64, TestCameraEnv()));
        events.Clear();
        ASSERT_TRUE(next.Attach());
        ASSERT_TRUE(next.Pump());
        EXPECT_EQ(next.Core().CommandLines(), PrintenvLines());
        EXPECT_TRUE(next.Core().DataReports().empty());
        EXPECT_TRUE(next.Core().Violations().empty());
        EXPECT_EQ(events.Log(),
                  (std::vector<std::string>{"UpdateConnection(true)", "ReadyDownload(false)"}));
        EXPECT_FALSE(IsUpdateFileReady());
        CheckAndStart(next, path);
        ASSERT_TRUE(next.Pump());
        EXPECT_TRUE(next.Core().LoaderExited());
        EXPECT_TRUE(next.Core().Violations().empty());
        EXPECT_EQ(next.Core().DataBlocks().size(), 2u);
    }
    // The removal's events, and nothing to the removed camera after it.
    void ExpectRemoved(SimCamera& camera, size_t reportsAtRemoval, bool finished) {
        EXPECT_EQ(events.Log(),
                  (std::vector<std::string>{"UpdateConnection(false)", "ReadyDownload(false)"}));
        EXPECT_FALSE(connectedDuringRemoval);
        EXPECT_EQ(finishedDuringRemoval, finished);
        EXPECT_FALSE(IsDataTaskRunning());
        EXPECT_EQ(HostReportCount(camera), reportsAtRemoval);
        EXPECT_EQ(TheCommandList().count, 0);
        EXPECT_EQ(GetUpdateCount(), 0);
    }

    bool finishedDuringRemoval = false;
    bool connectedDuringRemoval = true;
};

TEST_F(ProtocolRemovalTest, DuringTheEnvironmentRead) {
    ScratchFile file(BuildPackage(UpdatePlan(1000)));
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    ASSERT_TRUE(camera.Attach());
    ASSERT_TRUE(camera.PumpUntil([&] { return LineCount(camera) >= 10; }, 5s));
    events.Clear();
    camera.Detach();
    ExpectRemoved(camera, HostReportCount(camera), false);
    ExpectCleanArrival(file.path());
}

TEST_F(ProtocolRemovalTest, DuringTheFpgaVersionRead) {
    ScratchFile file(BuildPackage(UpdatePlan(1000)));
    SimCamera camera(SimConfig(64, TestCameraEnv("1.0.3.2")));
    ASSERT_TRUE(camera.Attach());
    ASSERT_TRUE(camera.PumpUntil([&] { return LastLine(camera) == "fpgaupgrade Version"; }, 5s));
    events.Clear();
    camera.Detach();
    ExpectRemoved(camera, HostReportCount(camera), false);

    // The next camera's environment is collected once, not also as a version reply.
    SimCamera next(SimConfig(64, TestCameraEnv()));
    ASSERT_TRUE(next.Attach());
    ASSERT_TRUE(next.Pump());
    const ConsoleBuffer& console = TheConsoleBuffer();
    const std::string text(reinterpret_cast<const char*>(console.text), console.length);
    EXPECT_EQ(Occurrences(text, "vendor=1\n"), 1u);
    EXPECT_EQ(next.Core().CommandLines(), PrintenvLines());
    EXPECT_EQ(DeviceModules().entries[4].group, kNoGroup);
    next.Detach();
    ExpectCleanArrival(file.path());
}

TEST_F(ProtocolRemovalTest, DuringTheFillCommand) {
    ScratchFile file(BuildPackage(UpdatePlan(1000)));
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    ArriveCheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.PumpUntil([&] { return LastLine(camera).rfind("mw.b", 0) == 0; }, 5s));
    events.Clear();
    camera.Detach();
    ExpectRemoved(camera, HostReportCount(camera), false);
    ExpectCleanArrival(file.path());
}

// The task is held inside a send: during its data, or at its last data report, just
// before the closing header. The removal ends it; whatever it had not sent by then is
// never sent, to this camera or the next.
struct HeldCase {
    const char* name;
    int holdAt;  // the task's n-th send
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.name;
}

class RemovalWhileTheTaskRuns : public ProtocolRemovalTest,
                                public ::testing::WithParamInterface<HeldCase> {};

TEST_P(RemovalWhileTheTaskRuns, EndsTheTaskBeforeTheReset) {
    const HeaderPlan plan = UpdatePlan();
    ScratchFile file(BuildPackage(plan));
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    GatedCamera gate(camera, GetParam().holdAt);
    ASSERT_TRUE(AttachCamera(gate, 64));
    ASSERT_TRUE(camera.Pump());
    CheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.PumpUntil([&] { return gate.Held(); }, 10s));
    EXPECT_TRUE(IsDataTaskRunning());

    events.Clear();
    // The removal marks the task ended at once, then waits for it; the task stops at
    // its next report.
    std::atomic<bool> removing{false};
    std::thread release([&] {
        while (!removing.load()) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(100ms);
        gate.Release();
    });
    removing.store(true);
    DetachCamera();
    release.join();
    const size_t atRemoval = HostReportCount(camera);
    ExpectRemoved(camera, atRemoval, false);
    const size_t dataReports =
        camera.WithCore([](SimCameraCore& core) { return core.DataReports().size(); });
    EXPECT_EQ(dataReports, static_cast<size_t>(GetParam().holdAt));
    EXPECT_EQ(HostReports(camera).back().rfind("data ", 0), 0u);  // no closing header
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(HostReportCount(camera), atRemoval);
    ExpectCleanArrival(file.path());
}

INSTANTIATE_TEST_SUITE_P(Stages, RemovalWhileTheTaskRuns,
                         ::testing::Values(HeldCase{"AfterSeveralDataReports", 50},
                                           HeldCase{"AtTheLastDataReport", 20000}),
                         [](const auto& info) { return std::string(info.param.name); });

size_t DataReportCount(SimCamera& camera) {
    return camera.WithCore([](SimCameraCore& core) { return core.DataReports().size(); });
}

// Waits until flag is set, or for a long while when it never is; false then. Only a
// guard against a test that would hang: the order of events is what is checked.
bool AwaitFlag(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!flag.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    return flag.load();
}

// The main thread never waits for a data report on its way: while the task is inside
// one send, the camera's console text and a stray reply are handled, and a removal
// marks the task ended, so that the task sends nothing after the report it holds.
TEST_F(ProtocolRemovalTest, InputAndRemovalDuringASendComeBeforeTheNextDataReport) {
    constexpr int kHeldSend = 50;
    const HeaderPlan plan = UpdatePlan();
    ScratchFile file(BuildPackage(plan));
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    GatedCamera gate(camera, kHeldSend);
    ASSERT_TRUE(AttachCamera(gate, 64));
    ASSERT_TRUE(camera.Pump());
    CheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.PumpUntil([&] { return gate.Held(); }, 10s));
    events.Clear();

    // In the main thread's place: it must come back while the send is still held.
    std::atomic<bool> handled{false};
    std::thread input([&] {
        Feed(TextBytes("console text while data streams"));
        Feed(DoneReply(CodeData));
        handled.store(true);
    });
    const bool handledDuringTheSend = AwaitFlag(handled);
    const size_t dataWhileHeld = DataReportCount(camera);
    if (!handledDuringTheSend) {
        gate.Release();  // let a blocked input report through, to end the test
    }
    input.join();
    EXPECT_TRUE(handledDuringTheSend);
    EXPECT_EQ(dataWhileHeld, static_cast<size_t>(kHeldSend - 1));
    EXPECT_EQ(events.Count(), 0u);
    EXPECT_TRUE(IsDataTaskRunning());

    // The held send goes on only once the removal has marked the task ended.
    const uint64_t generation = ProtocolState().generation.load();
    std::thread release([&] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (ProtocolState().generation.load() == generation &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        gate.Release();
    });
    DetachCamera();
    release.join();
    const size_t atRemoval = HostReportCount(camera);
    ExpectRemoved(camera, atRemoval, false);
    EXPECT_EQ(DataReportCount(camera), static_cast<size_t>(kHeldSend));
    EXPECT_EQ(HostReports(camera).back().rfind("data ", 0), 0u);  // no closing header
}

// Before the camera has taken the update's last line, its removal is a lost link
// wherever the closing list stands.
class RemovalDuringTheClosingList : public ProtocolRemovalTest,
                                    public ::testing::WithParamInterface<const char*> {};

TEST_P(RemovalDuringTheClosingList, IsALostLink) {
    ScratchFile file(BuildPackage(UpdatePlan(1000)));
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    ArriveCheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.PumpUntil([] { return AwaitsClosingLine(GetParam()); }, 10s));
    events.Clear();
    camera.Detach();
    ExpectRemoved(camera, HostReportCount(camera), false);
    EXPECT_FALSE(camera.Core().LoaderExited());
    ExpectCleanArrival(file.path());
}

INSTANTIATE_TEST_SUITE_P(BeforeEachLine, RemovalDuringTheClosingList,
                         ::testing::Values("setenv model 3", "saveenv", "pbloader start",
                                           "pbloader exit"),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = info.param; *c != '\0'; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) {
                                     name += *c;
                                 }
                             }
                             return name;
                         });

TEST_F(ProtocolRemovalTest, ARemovedCamerasQueuedRepliesNeverReachTheNext) {
    ScratchFile file(BuildPackage(UpdatePlan(1000)));
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    ASSERT_TRUE(camera.Attach());
    ASSERT_TRUE(camera.PumpUntil([&] { return LineCount(camera) >= 3; }, 5s));
    // The replies still queued by the old camera arrive after its removal.
    std::vector<std::vector<uint8_t>> stale;
    stale.push_back({ReplyReady, CodeCommand, 0, 0, 0, 15});
    stale.push_back({ReplyGo, CodeCommand});
    stale.push_back({ReplyDone, CodeCommand});
    events.Clear();
    camera.Detach();
    for (const auto& report : stale) {
        Feed(report);
    }
    EXPECT_EQ(events.Count(), 2u);
    ExpectCleanArrival(file.path());
}

}  // namespace
