// The report link: state of the one open camera and the sends that reach it.
#include "report_link.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Written on the main thread only (discovery). The data transfer worker reads
// connected, maxOutputReportSize and device while the main thread may change them,
// so those three are atomic; the device object outlives every send because the
// protocol stops the worker before a device goes away.
struct HIDLinkState {
    std::atomic<bool> connected{false};
    std::atomic<HidDevice*> device{nullptr};
    std::unique_ptr<uint8_t[]> inputBuffer;
    uint32_t inputBufferSize = 0;
    uint8_t reportID = 0;  // every output report goes out with report ID 0
    std::atomic<int32_t> maxOutputReportSize{0};
};

HIDLinkState HIDLink;

}  // namespace

bool IsUSBConnected() {
    return HIDLink.connected.load();
}

int32_t GetMaxOutputReportSize() {
    return HIDLink.connected.load() ? HIDLink.maxOutputReportSize.load() : 0;
}

bool SendReport(const uint8_t* buffer, uint32_t length) {
    if (!HIDLink.connected.load()) {
        return true;
    }
    HidDevice* device = HIDLink.device.load();
    if (device == nullptr) {
        return true;
    }
    return !device->SetReport(buffer, length);
}

bool LinkOpen(HidDevice& device, int32_t maxOutputReportSize) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kInputBufferSize]);
    if (!buffer) {
        return false;
    }
    std::memset(buffer.get(), 0, kInputBufferSize);
    HIDLink.inputBuffer = std::move(buffer);
    HIDLink.device.store(&device);
    HIDLink.inputBufferSize = kInputBufferSize;
    HIDLink.reportID = 0;
    HIDLink.maxOutputReportSize.store(maxOutputReportSize);
    HIDLink.connected.store(true);
    return true;
}

void LinkDisconnect() {
    HIDLink.connected.store(false);
}

void LinkRelease() {
    HIDLink.device.store(nullptr);
    HIDLink.inputBuffer.reset();
    HIDLink.inputBufferSize = 0;
}

uint8_t* LinkInputBuffer() {
    return HIDLink.inputBuffer.get();
}

uint32_t LinkInputBufferSize() {
    return HIDLink.inputBufferSize;
}
