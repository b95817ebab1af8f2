// Camera discovery and the hidraw link against a fake device tree: arrivals, removals,
// the bytes on the node, the report size, and the held-camera rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "camera_discovery.h"
#include "hidraw_device.h"
#include "module_records.h"
#include "poll_fd_watch.h"
#include "protocol.h"
#include "protocol_testing.h"
#include "recording_window_events.h"
#include "udev_testbed.h"

namespace {

using namespace std::chrono_literals;
using Kind = RecordingWindowEvents::Kind;

constexpr uint16_t kVendor = VTC_VENDOR_ID;
constexpr uint16_t kProduct = VTC_PRODUCT_ID;
constexpr uint16_t kBusUsb = 3;
constexpr uint16_t kBusBluetooth = 5;

struct Device {
    std::string hid;     // syspath of the hid parent; empty when it has none
    std::string hidraw;  // syspath of the hidraw device
    FakeHidrawNode* node = nullptr;
};

Report Padded(std::vector<uint8_t> bytes, size_t size = 64) {
    bytes.resize(size, 0);
    return bytes;
}

Report TextReport(const std::string& text) {
    return Padded(std::vector<uint8_t>(text.begin(), text.end()));
}

// The control header as it reaches the node: report ID 0, then S header bytes.
Report NodeHeader(uint8_t kind, uint8_t code, uint32_t length, size_t size) {
    Report report(size + 1, 0);
    report[1] = kind;
    report[2] = code;
    report[3] = static_cast<uint8_t>(length >> 24);
    report[4] = static_cast<uint8_t>(length >> 16);
    report[5] = static_cast<uint8_t>(length >> 8);
    report[6] = static_cast<uint8_t>(length);
    return report;
}

uint32_t FirstLineLength() {
    return static_cast<uint32_t>(std::strlen(GetCommand(0)));
}

std::string ConsoleText() {
    const ConsoleBuffer& console = TheConsoleBuffer();
    return std::string(reinterpret_cast<const char*>(console.text), console.length);
}

class DiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetProtocolStateForTesting();
        events.SetObserver([this](const RecordingWindowEvents::Event& event) {
            if (event.kind == Kind::UpdateConnection) {
                connectedDuringEvent.push_back(IsUSBConnected());
            }
        });
        InitProtocol(&events);
    }

    void TearDown() override {
        StopUSBHIDForTesting();
        ResetProtocolStateForTesting();
    }

    // A hidraw device with its emulated node; a hid parent with hidId unless parent is
    // false. Each call makes a new hid parent, as each plug-in does.
    Device Add(int minor, const std::string& hidId,
               const std::optional<Report>& descriptor = VendorDescriptor(64, 64),
               bool parent = true) {
        const std::string name = "hidraw" + std::to_string(minor);
        Device device;
        device.node = NodeFor(name);
        if (parent) {
            char hidName[64];
            std::snprintf(hidName, sizeof hidName, "%04X:%04X:%04X.%04X", kBusUsb, kVendor,
                          kProduct, ++plugs);
            device.hid = bed.AddHid(hidName, hidId, descriptor);
        }
        device.hidraw = bed.AddHidraw(device.hid, name, minor);
        return device;
    }

    Device AddCamera(int minor,
                     const std::optional<Report>& descriptor = VendorDescriptor(64, 64)) {
        return Add(minor, HidId(kBusUsb, kVendor, kProduct), descriptor);
    }

    // The node object for /dev/<name>, kept across plug-ins of that name.
    FakeHidrawNode* NodeFor(const std::string& name) {
        for (auto& node : nodes) {
            if (node->DevNode() == "/dev/" + name) {
                node->Replug();
                return node.get();
            }
        }
        nodes.push_back(std::make_unique<FakeHidrawNode>(bed, name));
        return nodes.back().get();
    }

    void Start() { ASSERT_FALSE(StartUSBHID(watch)); }
    void Plug(const Device& device) { bed.Uevent(device.hidraw, "add"); }
    void Unplug(const Device& device) { bed.RemoveDevice(device.hidraw); }
    // Runs the loop until nothing has happened for a while.
    void Settle() { ASSERT_TRUE(watch.RunUntilQuiet(100ms, 5s)); }
    bool RunUntilConnected(bool connected) {
        return watch.RunUntil([connected] { return IsUSBConnected() == connected; }, 5s);
    }
    size_t ConnectionEvents() const { return events.OfKind(Kind::UpdateConnection).size(); }

    UdevTestbed bed;  // first: the tree must exist before anything looks at it
    std::vector<std::unique_ptr<FakeHidrawNode>> nodes;
    PollFdWatch watch;
    RecordingWindowEvents events;
    std::vector<bool> connectedDuringEvent;
    int plugs = 0;
};

TEST_F(DiscoveryTest, CameraPresentAtStartUpArrivesFromTheLoop) {
    Device camera = AddCamera(0);
    Start();
    // Nothing yet: the arrival comes from the event loop.
    EXPECT_FALSE(IsUSBConnected());
    EXPECT_EQ(ConnectionEvents(), 0u);
    EXPECT_EQ(camera.node->Opens(), 0);

    ASSERT_TRUE(RunUntilConnected(true));
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"ReadyDownload(false)", "UpdateConnection(true)",
                                        "ReadyDownload(false)"}));
    EXPECT_EQ(connectedDuringEvent, std::vector<bool>{true});
    EXPECT_EQ(GetMaxOutputReportSize(), 64);
    // Opened read-write and non-blocking, and not handed to child processes.
    const std::vector<int> fds = camera.node->Descriptors();
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
    EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // The environment read begins: the first request header, report ID 0 in front.
    ASSERT_EQ(camera.node->WrittenCount(), 1u);
    EXPECT_EQ(camera.node->Written()[0], NodeHeader(0x1E, 0xCA, FirstLineLength(), 64));
    // Only the monitor and the camera's node are watched.
    EXPECT_EQ(watch.WatchedCount(), 2u);
}

TEST_F(DiscoveryTest, ArrivalAndRemovalByUevent) {
    Start();
    Settle();
    EXPECT_FALSE(IsUSBConnected());

    Device camera = AddCamera(0);
    Plug(camera);
    ASSERT_TRUE(RunUntilConnected(true));
    Unplug(camera);
    ASSERT_TRUE(RunUntilConnected(false));

    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"ReadyDownload(false)", "UpdateConnection(true)",
                                        "ReadyDownload(false)", "UpdateConnection(false)",
                                        "ReadyDownload(false)"}));
    EXPECT_EQ(connectedDuringEvent, (std::vector<bool>{true, false}));
    EXPECT_EQ(camera.node->Opens(), 1);
    EXPECT_EQ(camera.node->OpenDescriptors(), 0);
    EXPECT_EQ(watch.WatchedCount(), 1u);  // the monitor alone
    // The link answers as before any arrival.
    EXPECT_EQ(GetMaxOutputReportSize(), 0);
    const size_t written = camera.node->WrittenCount();
    const uint8_t byte = 0x55;
    EXPECT_TRUE(SendReport(&byte, 1));
    EXPECT_EQ(camera.node->WrittenCount(), written);
}

struct ForeignCase {
    const char* name;
    uint16_t bus;
    uint16_t vendor;
    uint16_t product;
    bool parent;
};

void PrintTo(const ForeignCase& c, std::ostream* os) {
    *os << c.name;
}

class ForeignDeviceTest : public DiscoveryTest,
                          public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignDeviceTest, NeverReported) {
    const ForeignCase& c = GetParam();
    const std::string hidId = HidId(c.bus, c.vendor, c.product);
    Device present = Add(0, hidId, VendorDescriptor(64, 64), c.parent);
    Start();
    Settle();
    Device plugged = Add(1, hidId, VendorDescriptor(64, 64), c.parent);
    Plug(plugged);
    Settle();
    Unplug(plugged);
    Unplug(present);
    Settle();

    EXPECT_EQ(ConnectionEvents(), 0u);
    EXPECT_FALSE(IsUSBConnected());
    for (const Device& device : {present, plugged}) {
        EXPECT_EQ(device.node->Opens(), 0);
        EXPECT_EQ(device.node->WrittenCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ForeignDeviceTest,
    ::testing::Values(ForeignCase{"OtherProduct", kBusUsb, kVendor, 0x0011, true},
                      ForeignCase{"OtherVendor", kBusUsb, kVendor ^ 0x0100, kProduct, true},
                      ForeignCase{"Bluetooth", kBusBluetooth, kVendor, kProduct, true},
                      ForeignCase{"NoHidParent", kBusUsb, kVendor, kProduct, false}),
    [](const ::testing::TestParamInfo<ForeignCase>& info) { return info.param.name; });

TEST_F(DiscoveryTest, OutputReportsGoOutWholeWithReportIdZero) {
    Device camera = AddCamera(0);
    Start();
    ASSERT_TRUE(RunUntilConnected(true));
    camera.node->ClearWritten();

    // Report ID 0, then the bytes given: nothing padded to the report size.
    Report withId(65, 0);
    for (size_t i = 1; i < withId.size(); ++i) {
        withId[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const uint8_t* data = withId.data() + 1;
    for (uint32_t length : {1u, 10u, 64u}) {
        camera.node->ClearWritten();
        EXPECT_FALSE(SendReport(data, length)) << length;
        EXPECT_EQ(camera.node->Written(), std::vector<Report>{Report(data - 1, data + length)})
            << length;
    }

    // A write the device refuses, or takes only in part, is a failed send.
    camera.node->FailWrites(1);
    EXPECT_TRUE(SendReport(data, 64));
    camera.node->FailWrites(1, /*shortWrite=*/true);
    EXPECT_TRUE(SendReport(data, 64));
    EXPECT_FALSE(SendReport(data, 64));

    // The largest write hidraw takes goes out whole; one byte more is refused unsent.
    camera.node->ClearWritten();
    const std::vector<uint8_t> big(kMaxHidrawWrite, 0x5A);
    EXPECT_FALSE(SendReport(big.data(), kMaxHidrawWrite - 1));
    EXPECT_TRUE(SendReport(big.data(), kMaxHidrawWrite));
    ASSERT_EQ(camera.node->WrittenCount(), 1u);
    EXPECT_EQ(camera.node->Written()[0].size(), kMaxHidrawWrite);
}

struct OutputCase {
    const char* name;
    uint32_t length;
    bool padded;  // goes out as report ID 0 and one zero byte
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputLengthTest : public DiscoveryTest, public ::testing::WithParamInterface<OutputCase> {};

// hidraw refuses a write shorter than two bytes: a report of none goes out as one zero
// byte; every other length as its bytes behind report ID 0.
TEST_P(OutputLengthTest, WrittenInOneWrite) {
    const OutputCase& c = GetParam();
    Device camera = AddCamera(0);
    Start();
    ASSERT_TRUE(RunUntilConnected(true));
    Report withId(kMaxHidrawWrite, 0);
    for (size_t i = 1; i < withId.size(); ++i) {
        withId[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const uint8_t* data = withId.data() + 1;
    const Report expected = c.padded ? Report{0x00, 0x00} : Report(data - 1, data + c.length);

    camera.node->ClearWritten();
    EXPECT_FALSE(SendReport(data, c.length));
    EXPECT_EQ(camera.node->Written(), std::vector<Report>{expected});
    // A write that takes one byte less than it was given is a failed send.
    camera.node->FailWrites(1, /*shortWrite=*/true);
    EXPECT_TRUE(SendReport(data, c.length));
    EXPECT_EQ(camera.node->Written().back(), expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, OutputLengthTest,
                         ::testing::Values(OutputCase{"None", 0, true}, OutputCase{"One", 1, false},
                                           OutputCase{"Report63", 63, false},
                                           OutputCase{"Report64", 64, false},
                                           OutputCase{"Largest", kMaxHidrawWrite - 1, false}),
                         [](const ::testing::TestParamInfo<OutputCase>& info) {
                             return info.param.name;
                         });

TEST_F(DiscoveryTest, InputReportsReachTheProtocolOneReadEach) {
    Device camera = AddCamera(0);
    Start();
    ASSERT_TRUE(RunUntilConnected(true));
    camera.node->ClearWritten();

    // Console text is collected while the environment is read; a read that fails is
    // dropped and the node stays watched.
    camera.node->QueueInput(TextReport("header_ver=2\r\n"));
    camera.node->QueueReadError(EPROTO);
    camera.node->QueueInput(TextReport("vendor=1\r\n"));
    Settle();
    EXPECT_EQ(ConsoleText(), "header_ver=2\nvendor=1\n");

    // A ready reply for the outstanding request is answered with the confirm header.
    const uint32_t length = FirstLineLength();
    camera.node->QueueInput(Padded({0x77, 0xCA, 0, 0, 0, static_cast<uint8_t>(length)}));
    Settle();
    ASSERT_EQ(camera.node->WrittenCount(), 1u);
    EXPECT_EQ(camera.node->Written()[0], NodeHeader(0x3E, 0xCA, length, 64));
    EXPECT_EQ(camera.node->Queued(), 0u);
}

struct LengthCase {
    const char* name;
    size_t sent;       // bytes the camera sends
    size_t delivered;  // bytes the protocol gets
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.name;
}

class InputLengthTest : public DiscoveryTest, public ::testing::WithParamInterface<LengthCase> {};

// Every read asks for the link's 2048-byte buffer and no more; a longer report is cut
// to it, as the kernel cuts a report to the read.
TEST_P(InputLengthTest, PassedOnWithTheLengthRead) {
    Device camera = AddCamera(0);
    Start();
    ASSERT_TRUE(RunUntilConnected(true));
    camera.node->QueueInput(Report(GetParam().sent, 'a'));
    Settle();
    EXPECT_EQ(ConsoleText(), std::string(GetParam().delivered, 'a'));
    EXPECT_EQ(camera.node->Queued(), 0u);
    const std::vector<size_t> reads = camera.node->ReadLengths();
    ASSERT_FALSE(reads.empty());
    EXPECT_TRUE(std::all_of(reads.begin(), reads.end(), [](size_t n) { return n == 2048; }));
}

INSTANTIATE_TEST_SUITE_P(Lengths, InputLengthTest,
                         ::testing::Values(LengthCase{"OneByte", 1, 1},
                                           LengthCase{"Report64", 64, 64},
                                           LengthCase{"WholeBuffer", 2048, 2048},
                                           LengthCase{"LongerThanTheBuffer", 3000, 2048}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) {
                             return info.param.name;
                         });

struct ReadErrorCase {
    const char* name;
    int err;
    bool gone;  // the error says the device has gone
};

void PrintTo(const ReadErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadErrorTest : public DiscoveryTest, public ::testing::WithParamInterface<ReadErrorCase> {};

// A failed read is dropped; one that says the device has gone ends the reading of the
// node, which stays open, and the camera held, until its removal.
TEST_P(ReadErrorTest, DroppedOrEndsTheReading) {
    const bool gone = GetParam().gone;
    Device camera = AddCamera(0);
    Start();
    ASSERT_TRUE(RunUntilConnected(true));
    camera.node->QueueReadError(GetParam().err);
    camera.node->QueueInput(TextReport("header_ver=2\r\n"));
    Settle();

    EXPECT_TRUE(IsUSBConnected());
    EXPECT_EQ(ConnectionEvents(), 1u);
    EXPECT_EQ(watch.WatchedCount(), gone ? 1u : 2u);
    EXPECT_EQ(camera.node->Queued(), gone ? 1u : 0u);
    EXPECT_EQ(ConsoleText(), gone ? "" : "header_ver=2\n");
    EXPECT_EQ(camera.node->OpenDescriptors(), 1);

    Unplug(camera);
    ASSERT_TRUE(RunUntilConnected(false));
    EXPECT_EQ(camera.node->OpenDescriptors(), 0);
    EXPECT_EQ(watch.WatchedCount(), 1u);
    EXPECT_EQ(connectedDuringEvent, (std::vector<bool>{true, false}));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ReadErrorTest,
    ::testing::Values(ReadErrorCase{"Eagain", EAGAIN, false}, ReadErrorCase{"Eintr", EINTR, false},
                      ReadErrorCase{"Eproto", EPROTO, false}, ReadErrorCase{"Enodev", ENODEV, true},
                      ReadErrorCase{"Eio", EIO, true}),
    [](const ::testing::TestParamInfo<ReadErrorCase>& info) { return info.param.name; });

struct SizeCase {
    const char* name;
    std::optional<Report> descriptor;
    int32_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class ReportSizeTest : public DiscoveryTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ReportSizeTest, FromTheReportDescriptor) {
    Device camera = AddCamera(0, GetParam().descriptor);
    Start();
    ASSERT_TRUE(RunUntilConnected(true));
    const int32_t size = GetParam().size;
    EXPECT_EQ(GetMaxOutputReportSize(), size);
    ASSERT_EQ(camera.node->WrittenCount(), 1u);
    EXPECT_EQ(camera.node->Written()[0],
              NodeHeader(0x1E, 0xCA, FirstLineLength(), static_cast<size_t>(size)));
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ReportSizeTest,
    ::testing::Values(SizeCase{"States64", VendorDescriptor(64, 64), 64},
                      SizeCase{"States1024", VendorDescriptor(1024, 1024), 1024},
                      SizeCase{"StatesNoOutput",
                               Report{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95,
                                      0x40, 0x81, 0x02, 0xC0},
                               64},
                      SizeCase{"NoDescriptor", std::nullopt, 64}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST_F(DiscoveryTest, CameraWhoseReportCannotCarryAHeaderIsNotHeld) {
    Device camera = AddCamera(0, VendorDescriptor(64, 5));
    Start();
    Settle();
    EXPECT_FALSE(IsUSBConnected());
    EXPECT_EQ(ConnectionEvents(), 0u);
    EXPECT_EQ(camera.node->Opens(), 1);
    EXPECT_EQ(camera.node->OpenDescriptors(), 0);
    EXPECT_EQ(watch.WatchedCount(), 1u);
}

TEST_F(DiscoveryTest, SecondCameraAndItsRemovalAreIgnored) {
    Device first = AddCamera(0);
    Start();
    ASSERT_TRUE(RunUntilConnected(true));

    Device second = AddCamera(1);
    Plug(second);
    Settle();
    Unplug(second);
    Settle();
    EXPECT_TRUE(IsUSBConnected());
    EXPECT_EQ(ConnectionEvents(), 1u);
    EXPECT_EQ(second.node->Opens(), 0);

    // Still the first camera's link: a send reaches it alone.
    const uint8_t byte = 0x42;
    EXPECT_FALSE(SendReport(&byte, 1));
    EXPECT_EQ(first.node->Written().back(), (Report{0x00, 0x42}));
    EXPECT_EQ(second.node->WrittenCount(), 0u);

    // Plugged in again while the first is held: ignored again. Once the first has gone,
    // the second is not taken up until it arrives once more.
    second = AddCamera(1);
    Plug(second);
    Settle();
    Unplug(first);
    ASSERT_TRUE(RunUntilConnected(false));
    Settle();
    EXPECT_FALSE(IsUSBConnected());
    EXPECT_EQ(second.node->Opens(), 0);
    Plug(second);
    ASSERT_TRUE(RunUntilConnected(true));
    EXPECT_EQ(second.node->Opens(), 1);
    EXPECT_EQ(ConnectionEvents(), 3u);
}

enum class Stale { kNodeSaidGone, kLeftSysfs };

const char* StaleName(Stale stale) {
    return stale == Stale::kNodeSaidGone ? "NodeSaidGone" : "LeftSysfs";
}

void PrintTo(Stale stale, std::ostream* os) {
    *os << StaleName(stale);
}

class ReturningCameraTest : public DiscoveryTest, public ::testing::WithParamInterface<Stale> {};

// A camera that comes back under a new node before the old one's removal has come:
// the old node, known gone, lets go of the link and the newcomer is taken.
TEST_P(ReturningCameraTest, TakenWhileTheOldRemovalIsOutstanding) {
    Device old = AddCamera(0);
    Start();
    ASSERT_TRUE(RunUntilConnected(true));
    if (GetParam() == Stale::kNodeSaidGone) {
        old.node->SetGone();
        Settle();
    } else {
        bed.Vanish(old.hidraw);
    }

    Device back = AddCamera(1);
    Plug(back);
    ASSERT_TRUE(watch.RunUntil([&] { return back.node->WrittenCount() == 1; }, 5s));
    EXPECT_TRUE(IsUSBConnected());
    EXPECT_EQ(connectedDuringEvent, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(old.node->OpenDescriptors(), 0);
    EXPECT_EQ(back.node->OpenDescriptors(), 1);
    EXPECT_EQ(back.node->Written()[0], NodeHeader(0x1E, 0xCA, FirstLineLength(), 64));

    // The old device's removal, late, is not the held camera's.
    if (GetParam() == Stale::kNodeSaidGone) {
        Unplug(old);
        Settle();
    }
    EXPECT_TRUE(IsUSBConnected());
    EXPECT_EQ(ConnectionEvents(), 3u);
    EXPECT_EQ(watch.WatchedCount(), 2u);
    Unplug(back);
    ASSERT_TRUE(RunUntilConnected(false));
    EXPECT_EQ(back.node->OpenDescriptors(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stales, ReturningCameraTest,
                         ::testing::Values(Stale::kNodeSaidGone, Stale::kLeftSysfs),
                         [](const ::testing::TestParamInfo<Stale>& info) {
                             return StaleName(info.param);
                         });

// With the link let go under it, the node is read no more: a readable node whose
// reports have nowhere to go must not keep the loop spinning.
TEST_F(DiscoveryTest, NodeWithoutALinkIsNoLongerWatched) {
    Device camera = AddCamera(0);
    Start();
    ASSERT_TRUE(RunUntilConnected(true));
    DetachCamera();
    camera.node->QueueInput(TextReport("header_ver=2\r\n"));
    Settle();
    EXPECT_EQ(watch.WatchedCount(), 1u);
    EXPECT_EQ(camera.node->Queued(), 1u);
}

TEST_F(DiscoveryTest, NodeThatCannotBeOpenedIsTriedAgainAtItsNextArrival) {
    Device camera = AddCamera(0);
    camera.node->MakeUnopenable();
    Start();
    Settle();
    Plug(camera);
    Settle();
    EXPECT_FALSE(IsUSBConnected());
    EXPECT_EQ(events.Log(), std::vector<std::string>{"ReadyDownload(false)"});
    EXPECT_EQ(watch.WatchedCount(), 1u);

    camera.node->MakeOpenable();
    Plug(camera);
    ASSERT_TRUE(RunUntilConnected(true));
    EXPECT_EQ(ConnectionEvents(), 1u);
    EXPECT_EQ(camera.node->WrittenCount(), 1u);
}

// Another open of the node holds its lock, as a second copy of the utility would: the
// node is not taken, nothing is written to it, and it is tried again at its next
// arrival once the lock is let go.
TEST_F(DiscoveryTest, NodeLockedElsewhereIsTriedAgainAtItsNextArrival) {
    Device camera = AddCamera(0);
    const int holder = open(camera.node->DevNode().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    errno = 0;
    EXPECT_EQ(HidrawDevice::Open(camera.node->DevNode().c_str(), camera.hidraw.c_str()), nullptr);
    EXPECT_EQ(errno, EWOULDBLOCK);

    Start();
    Settle();
    Plug(camera);
    Settle();
    EXPECT_FALSE(IsUSBConnected());
    EXPECT_EQ(events.Log(), std::vector<std::string>{"ReadyDownload(false)"});
    EXPECT_EQ(watch.WatchedCount(), 1u);
    EXPECT_EQ(camera.node->WrittenCount(), 0u);
    EXPECT_EQ(camera.node->Descriptors(), std::vector<int>{holder});

    close(holder);
    Plug(camera);
    ASSERT_TRUE(RunUntilConnected(true));
    EXPECT_EQ(ConnectionEvents(), 1u);
    EXPECT_EQ(camera.node->WrittenCount(), 1u);
    // The camera's node is now locked against any other open.
    const int other = open(camera.node->DevNode().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(other);
}

TEST_F(DiscoveryTest, RemovalArrivalRemovalArrival) {
    Start();
    for (int round = 0; round < 2; ++round) {
        Device camera = AddCamera(0);
        Plug(camera);
        ASSERT_TRUE(RunUntilConnected(true)) << round;
        // Each arrival takes a fresh, zero-filled input buffer.
        ASSERT_NE(LinkInputBuffer(), nullptr);
        EXPECT_EQ(LinkInputBufferSize(), 2048u);
        EXPECT_TRUE(std::all_of(LinkInputBuffer(), LinkInputBuffer() + 2048, [](uint8_t b) {
            return b == 0;
        })) << round;
        camera.node->QueueInput(TextReport("header_ver=2\r\n"));
        Settle();
        EXPECT_EQ(LinkInputBuffer()[0], 'h');
        EXPECT_EQ(camera.node->OpenDescriptors(), 1);

        Unplug(camera);
        ASSERT_TRUE(RunUntilConnected(false)) << round;
        // Each removal releases the buffer and closes the node.
        EXPECT_EQ(LinkInputBuffer(), nullptr);
        EXPECT_EQ(camera.node->Opens(), round + 1);
        EXPECT_EQ(camera.node->OpenDescriptors(), 0);
    }
    EXPECT_EQ(connectedDuringEvent, (std::vector<bool>{true, false, true, false}));
}

TEST_F(DiscoveryTest, NodeThatReportsItsDeviceGoneIsNoLongerWatched) {
    Device camera = AddCamera(0);
    Start();
    ASSERT_TRUE(RunUntilConnected(true));
    ASSERT_EQ(watch.WatchedCount(), 2u);

    // The node stays readable, as an unplugged one does: the loop must still go quiet.
    camera.node->SetGone();
    Settle();
    EXPECT_EQ(watch.WatchedCount(), 1u);
    EXPECT_TRUE(IsUSBConnected());  // until the removal arrives
    EXPECT_EQ(ConnectionEvents(), 1u);

    Unplug(camera);
    ASSERT_TRUE(RunUntilConnected(false));
    EXPECT_EQ(camera.node->OpenDescriptors(), 0);
    EXPECT_EQ(connectedDuringEvent, (std::vector<bool>{true, false}));
}

}  // namespace
