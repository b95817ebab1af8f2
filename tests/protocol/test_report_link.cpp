// The report link against a recording device: connected state, report size and
// output reports before, during and after a camera.
#include "report_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Copies the bytes, so a test can inspect a report after the sender's buffer is gone. The copy is
// made before accept is returned, so a refused report is recorded too, and an empty list proves
// that the device was never reached.
class RecordingDevice : public HidDevice {
  public:
    bool SetReport(const uint8_t* data, uint32_t length) override {
        reports.emplace_back(data, data + length);
        return accept;
    }
    std::vector<std::vector<uint8_t>> reports;
    bool accept = true;
};

class ReportLinkTest : public ::testing::Test {
  protected:
    // The link is reached through free functions, so its state would carry over into the next test
    // if it were not dropped here, also after a failed ASSERT. Tests that have already
    // disconnected and released run both calls a second time.
    void TearDown() override {
        LinkDisconnect();
        LinkRelease();
    }
    RecordingDevice device;
};

// Neighbouring bytes differ and the values wrap at 256: index 0 gives 1, index 1 gives 8, index 36
// gives 253 and index 37 gives 260, stored as 4. Shifted or dropped bytes therefore show in a
// comparison.
std::vector<uint8_t> Pattern(uint32_t length) {
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return bytes;
}

TEST_F(ReportLinkTest, BeforeAnyCameraNothingIsConnectedOrSent) {
    EXPECT_FALSE(IsUSBConnected());
    EXPECT_EQ(GetMaxOutputReportSize(), 0);
    EXPECT_EQ(LinkInputBuffer(), nullptr);
    EXPECT_EQ(LinkInputBufferSize(), 0u);
    const uint8_t byte = 0x1E;
    // SendReport returns true on failure, so EXPECT_TRUE means that the report was not sent.
    EXPECT_TRUE(SendReport(&byte, 1));
}

TEST_F(ReportLinkTest, OpenSetsSizeAndZeroFilledInputBuffer) {
    // The second pass opens a link that has been disconnected and released, so a size or buffer
    // kept from the first pass would show.
    for (int32_t size : {kDefaultOutputReportSize, 1024}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(LinkOpen(device, size));
        EXPECT_TRUE(IsUSBConnected());
        EXPECT_EQ(GetMaxOutputReportSize(), size);
        ASSERT_NE(LinkInputBuffer(), nullptr);
        ASSERT_EQ(LinkInputBufferSize(), kInputBufferSize);
        const uint8_t* buffer = LinkInputBuffer();
        EXPECT_EQ(std::count(buffer, buffer + kInputBufferSize, 0), int(kInputBufferSize));
        LinkDisconnect();
        LinkRelease();
    }
}

TEST_F(ReportLinkTest, ReportsGoOutWithTheirOwnLengthUnpadded) {
    const int32_t size = 64;
    ASSERT_TRUE(LinkOpen(device, size));
    // The lengths run from a single byte to exactly the report size of 64. Padding would turn the
    // 1 and 5 byte reports into longer ones and fail the comparison.
    for (uint32_t length : {1u, 5u, static_cast<uint32_t>(size)}) {
        SCOPED_TRACE(length);
        device.reports.clear();
        const std::vector<uint8_t> bytes = Pattern(length);
        EXPECT_FALSE(SendReport(bytes.data(), length));
        ASSERT_EQ(device.reports.size(), 1u);
        EXPECT_EQ(device.reports[0], bytes);
    }
}

TEST_F(ReportLinkTest, RefusedReportFailsAndLeavesTheLinkAsItWas) {
    ASSERT_TRUE(LinkOpen(device, 64));
    device.accept = false;
    const uint8_t byte = 0x3E;
    // The recording grows to one here, which tells a refusal by the device from a send that fails
    // because no link is up.
    EXPECT_TRUE(SendReport(&byte, 1));
    EXPECT_EQ(device.reports.size(), 1u);
    EXPECT_TRUE(IsUSBConnected());
    EXPECT_EQ(GetMaxOutputReportSize(), 64);
    device.accept = true;
    EXPECT_FALSE(SendReport(&byte, 1));
}

TEST_F(ReportLinkTest, AfterDisconnectSizeIsZeroAndSendsFailUnsent) {
    ASSERT_TRUE(LinkOpen(device, 1024));
    LinkDisconnect();
    EXPECT_FALSE(IsUSBConnected());
    EXPECT_EQ(GetMaxOutputReportSize(), 0);
    const uint8_t byte = 0x1E;
    // This send falls between disconnect and release, and the one below comes after release. Both
    // must fail, and the empty recording at the end covers them together.
    EXPECT_TRUE(SendReport(&byte, 1));
    LinkRelease();
    EXPECT_EQ(LinkInputBuffer(), nullptr);
    EXPECT_TRUE(SendReport(&byte, 1));
    EXPECT_TRUE(device.reports.empty());
}

// The second size is smaller than the first, so a leftover 1024 would be noticed. Using two
// devices shows which of them the link holds: the report must reach second and leave device empty.
TEST_F(ReportLinkTest, NextArrivalSetsEveryFieldAnew) {
    ASSERT_TRUE(LinkOpen(device, 1024));
    LinkDisconnect();
    LinkRelease();
    RecordingDevice second;
    ASSERT_TRUE(LinkOpen(second, 64));
    EXPECT_EQ(GetMaxOutputReportSize(), 64);
    const uint8_t byte = 0x4E;
    EXPECT_FALSE(SendReport(&byte, 1));
    EXPECT_TRUE(device.reports.empty());
    EXPECT_EQ(second.reports.size(), 1u);
}

// A worker sends while the main thread drops the link, as a data transfer does
// when the camera is removed mid-block; under ThreadSanitizer this must be clean.
TEST_F(ReportLinkTest, SendsFromAWorkerWhileTheLinkIsDropped) {
    // Atomic because the worker adds to it inside SetReport while the main thread reads it.
    std::atomic<uint32_t> taken{0};
    class CountingDevice : public HidDevice {
      public:
        explicit CountingDevice(std::atomic<uint32_t>& taken) : taken_(taken) {}
        bool SetReport(const uint8_t*, uint32_t) override {
            taken_.fetch_add(1);
            return true;
        }

      private:
        std::atomic<uint32_t>& taken_;
    } counting(taken);
    ASSERT_TRUE(LinkOpen(counting, 64));
    std::atomic<bool> started{false};
    std::thread worker([&] {
        const uint8_t byte = 0;
        started = true;
        // The loop ends when a send fails or the size is no longer 64. Dropping the link brings
        // about both, and without that the join below would never return.
        while (!SendReport(&byte, 1) && GetMaxOutputReportSize() == 64) {
        }
    });
    // Without this wait the link could be dropped before the worker runs at all, and the sends
    // would not overlap the disconnect.
    while (!started) {
        std::this_thread::yield();
    }
    LinkDisconnect();
    worker.join();
    // Read only after the join, when no send can still be under way. One more failed send must
    // then leave the count unchanged.
    const uint32_t afterDrop = taken.load();
    const uint8_t byte = 0;
    EXPECT_TRUE(SendReport(&byte, 1));
    EXPECT_EQ(taken.load(), afterDrop);
    LinkRelease();
}

}  // namespace
