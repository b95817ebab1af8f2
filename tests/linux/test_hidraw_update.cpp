// Whole updates with the simulated camera behind an emulated hidraw node: discovery,
// the hidraw link and the protocol together, as the utility runs on Linux.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera_discovery.h"
#include "package_builder.h"
#include "poll_fd_watch.h"
#include "protocol.h"
#include "protocol_testing.h"
#include "recording_window_events.h"
#include "sim_camera_core.h"
#include "standard_package.h"
#include "udev_testbed.h"

namespace {

using namespace std::chrono_literals;
using Kind = RecordingWindowEvents::Kind;

constexpr uint16_t kVendor = VTC_VENDOR_ID;
constexpr uint16_t kProduct = VTC_PRODUCT_ID;

// The simulated camera on the far side of a node: the host's writes reach it on
// umockdev's handler thread, its input reports wait in the node for the host's reads.
class EmulatedCamera {
  public:
    // The core's replies go straight into the node's input queue. The sink is set last, once
    // mutex_ and core_ exist, because a host write may call it on the other thread at once.
    // Replies made while the sink runs are queued with mutex_ held.
    EmulatedCamera(FakeHidrawNode& node, SimCameraConfig config)
        : node_(node), core_(std::move(config), [this](const uint8_t* data, uint32_t length) {
              node_.QueueInput(Report(data, data + length));
          }) {
        node_.SetOutputSink([this](const uint8_t* data, uint32_t length) {
            std::lock_guard<std::mutex> lock(mutex_);
            core_.OnOutputReport(data, length);
        });
    }
    // Takes the sink away before the members it uses are destroyed; node_ must therefore still be
    // alive here.
    ~EmulatedCamera() { node_.SetOutputSink(nullptr); }
    EmulatedCamera(const EmulatedCamera&) = delete;
    EmulatedCamera& operator=(const EmulatedCamera&) = delete;

    // Gives f the core under the lock. The result is returned by value and made before the lock is
    // released, so f should return copies, not pointers into the core. f must not call With again:
    // the mutex is not recursive.
    template <class F>
    auto With(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(core_);
    }

  private:
    FakeHidrawNode& node_;
    std::mutex mutex_;  // guards core_
    SimCameraCore core_;
};

class HidrawUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetProtocolStateForTesting();
        SetFpgaQueryPauseForTesting(0ms);
        InitProtocol(&events);
    }

    // Discovery stops while the testbed, the nodes and the watch still exist: fixture members are
    // destroyed only after TearDown.
    void TearDown() override {
        StopUSBHIDForTesting();
        ResetProtocolStateForTesting();
    }

    // A camera plugged in with a descriptor stating reportSize-byte reports.
    std::string AddCamera(FakeHidrawNode& node, int minor, uint16_t reportSize) {
        char name[32];
        // The last field is minor + 1, so two cameras in one test get distinct hid names, ending
        // in .0001 and .0002.
        std::snprintf(name, sizeof name, "0003:%04X:%04X.%04X", kVendor, kProduct, minor + 1);
        const std::string hid =
            bed.AddHid(name, HidId(3, kVendor, kProduct), VendorDescriptor(64, reportSize));
        // The node's path starts with /dev/, five characters, which substr removes. The syspath
        // returned is what uevents and removals are addressed to.
        return bed.AddHidraw(hid, node.DevNode().substr(5), minor);
    }

    // Nodes and cameras outlive discovery, which TearDown stops.
    FakeHidrawNode& Node(const std::string& name) {
        // Held by pointer, so references handed out stay valid when a second node makes the vector
        // grow.
        nodes.push_back(std::make_unique<FakeHidrawNode>(bed, name));
        return *nodes.back();
    }
    EmulatedCamera& Camera(FakeHidrawNode& node, SimCameraConfig config) {
        cameras.push_back(std::make_unique<EmulatedCamera>(node, std::move(config)));
        return *cameras.back();
    }

    bool Run(const std::function<bool()>& until, std::chrono::milliseconds limit = 60s) {
        return watch.RunUntil(until, limit);
    }

    // The environment read is over once the camera has taken 34 lines and fallen quiet.
    bool EnvironmentRead(EmulatedCamera& camera) {
        // The count is read under the camera's lock because the handler thread adds to it. Only
        // exactly 34 will do: a count that goes past it between two checks ends in a timeout.
        const bool taken = Run([&] {
            return camera.With([](SimCameraCore& core) { return core.CommandLines().size(); }) ==
                   34;
        });
        return taken && watch.RunUntilQuiet(100ms, 10s);
    }

    // Members are destroyed in reverse order: cameras go before nodes, whose sinks their
    // destructors clear, and the testbed goes last.
    UdevTestbed bed;
    std::vector<std::unique_ptr<FakeHidrawNode>> nodes;
    std::vector<std::unique_ptr<EmulatedCamera>> cameras;
    PollFdWatch watch;
    RecordingWindowEvents events;
};

class WholeUpdate : public HidrawUpdateTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(WholeUpdate, ThroughTheHidrawNode) {
    const uint16_t s = GetParam();
    FakeHidrawNode& node = Node("hidraw0");
    EmulatedCamera& camera = Camera(node, SimConfig(s, TestCameraEnv()));
    // In the tree before discovery starts, so the camera is found at start-up without a uevent.
    AddCamera(node, 0, s);
    ASSERT_FALSE(StartUSBHID(watch));
    ASSERT_TRUE(EnvironmentRead(camera));
    EXPECT_EQ(GetMaxOutputReportSize(), s);

    const HeaderPlan plan = TwoModulePackage(3000, 5000);
    ScratchFile file(BuildPackage(plan));
    CheckUpdateFile(file.path().c_str());
    ASSERT_TRUE(IsUpdateFileReady());
    ASSERT_TRUE(camera.With([&](SimCameraCore& core) { return core.LoadPackage(file.path()); }));
    // Drops the events of the connection and the file check, so the log below holds the update's
    // alone.
    events.Clear();
    StartUpdate();
    ASSERT_TRUE(Run([&] { return events.Last(Kind::DisplayFinishStr).has_value(); }));
    // The finish event is not the last one: waiting for quiet lets the closing
    // ReadyDownload(false) into the log.
    ASSERT_TRUE(watch.RunUntilQuiet(100ms, 10s));

    const std::vector<std::string> log = events.Log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].rfind("InitProgress(", 0), 0u);
    EXPECT_EQ(log[2], "UpdateRemainTime(0)");
    EXPECT_EQ(log[3], "DisplayFinishStr()");
    EXPECT_EQ(log[4], "ReadyDownload(false)");

    camera.With([&](SimCameraCore& core) {
        EXPECT_TRUE(core.Violations().empty());
        EXPECT_TRUE(core.LoaderStarted());
        EXPECT_TRUE(core.LoaderExited());
        EXPECT_EQ(core.CommandLines().back(), "pbloader exit");
        EXPECT_EQ(core.SavedEnv().at("file_ver2"), "2.0.0.0");
        // The second module's 5000 bytes in eight hex digits: 5000 is 0x1388.
        EXPECT_EQ(core.SavedEnv().at("file_size5"), "00001388");
        const auto& blocks = core.DataBlocks();
        EXPECT_EQ(blocks.size(), 2u);
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_TRUE(blocks[i].closed) << i;
            EXPECT_EQ(blocks[i].packageModule, std::optional<size_t>(i)) << i;
        }
        // Each data report is one write of at most S - 1 bytes.
        for (const auto& report : core.DataReports()) {
            EXPECT_LE(report.size(), s - 1u);
        }
        // Every write reached the camera as one report, report ID 0 taken off.
        const std::vector<Report> written = node.Written();
        const std::vector<SimCameraCore::Report> taken = core.ReportsToCamera();
        EXPECT_EQ(written.size(), taken.size());
        // A count mismatch above does not stop the test, so the loop covers only the pairs both
        // lists have.
        for (size_t i = 0; i < std::min(written.size(), taken.size()); ++i) {
            EXPECT_EQ(written[i].at(0), 0) << i;
            EXPECT_EQ(Report(written[i].begin() + 1, written[i].end()), taken[i].bytes) << i;
        }
        return 0;
    });
    EXPECT_EQ(node.Queued(), 0u);
}

INSTANTIATE_TEST_SUITE_P(ReportSizes, WholeUpdate, ::testing::Values(64, 1024),
                         [](const auto& info) { return "S" + std::to_string(info.param); });

TEST_F(HidrawUpdateTest, RemovalDuringADataTransferStopsItAndTheNextCameraStartsAfresh) {
    FakeHidrawNode& node = Node("hidraw0");
    EmulatedCamera& camera = Camera(node, SimConfig(64, TestCameraEnv()));
    const std::string hidraw = AddCamera(node, 0, 64);
    ASSERT_FALSE(StartUSBHID(watch));
    ASSERT_TRUE(EnvironmentRead(camera));

    // Large enough that the transfer is still running when the removal comes.
    const HeaderPlan plan = TestPackage({TestModule(2, 0x02000000, 2u << 20)});
    ScratchFile file(BuildPackage(plan));
    CheckUpdateFile(file.path().c_str());
    ASSERT_TRUE(IsUpdateFileReady());
    StartUpdate();
    // Waits until the transfer is well under way but far from over: a data report carries at most
    // 63 bytes here, so 2 MiB needs over 33,000 of them.
    ASSERT_TRUE(Run([&] {
        return camera.With([](SimCameraCore& core) { return core.DataReports().size(); }) > 100;
    }));

    // The starting values fail the checks below if the observer never sees the removal: more than
    // 100 reports were written by then, and both flags start true.
    size_t writtenAtRemoval = 0;
    bool connectedDuringRemoval = true;
    bool taskDuringRemoval = true;
    // Takes its readings inside the disconnect event itself, to show that the link is down and the
    // data task stopped by the time the window hears of it. It refers to locals of this test, so
    // it is cleared once the removal has been checked.
    events.SetObserver([&](const RecordingWindowEvents::Event& event) {
        if (event.kind == Kind::UpdateConnection && !event.flag) {
            writtenAtRemoval = node.WrittenCount();
            connectedDuringRemoval = IsUSBConnected();
            taskDuringRemoval = IsDataTaskRunning();
        }
    });
    bed.RemoveDevice(hidraw);
    ASSERT_TRUE(Run([] { return !IsUSBConnected(); }));
    EXPECT_FALSE(connectedDuringRemoval);
    EXPECT_FALSE(taskDuringRemoval);
    ASSERT_TRUE(watch.RunUntilQuiet(100ms, 10s));
    // Nothing more reached the node, and the block never got its closing header.
    EXPECT_EQ(node.WrittenCount(), writtenAtRemoval);
    camera.With([](SimCameraCore& core) {
        EXPECT_EQ(core.DataBlocks().size(), 1u);
        EXPECT_FALSE(core.DataBlocks().back().closed);
        EXPECT_LT(core.DataBlocks().back().bytes.size(), 2u << 20);
        return 0;
    });
    EXPECT_EQ(node.OpenDescriptors(), 0);

    // Another camera: the protocol starts afresh with the environment read.
    events.SetObserver(nullptr);
    FakeHidrawNode& other = Node("hidraw1");
    EmulatedCamera& fresh = Camera(other, SimConfig(64, TestCameraEnv()));
    // Discovery is already running, so this camera needs an add event, and its device must be in
    // the tree before the event is sent.
    bed.Uevent(AddCamera(other, 1, 64), "add");
    ASSERT_TRUE(EnvironmentRead(fresh));
    fresh.With([](SimCameraCore& core) {
        EXPECT_TRUE(core.Violations().empty());
        // The first command the new camera gets is the first environment line, not a continuation
        // of the update that was cut off.
        EXPECT_EQ(core.CommandLines().front(), "printenv header_ver");
        return 0;
    });
    EXPECT_TRUE(IsUSBConnected());
}

}  // namespace
