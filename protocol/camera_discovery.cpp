// Camera discovery on libudev: arrivals, removals and input reports of the one camera
// the link holds, all on the main thread through the FdWatch.
#include "camera_discovery.h"

#include <fcntl.h>
#include <libudev.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "hid_descriptor.h"
#include "hidraw_device.h"
#include "protocol.h"

namespace {

constexpr uint32_t kVendorId = VTC_VENDOR_ID;
constexpr uint32_t kProductId = VTC_PRODUCT_ID;
static_assert(kVendorId <= 0xFFFF && kProductId <= 0xFFFF, "USB numbers are 16 bits");
constexpr uint32_t kBusUsb = 0x0003;
constexpr char kSubsystem[] = "hidraw";

struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
using UdevPtr = std::unique_ptr<udev, UdevUnref>;
using MonitorPtr = std::unique_ptr<udev_monitor, UdevUnref>;
using DevicePtr = std::unique_ptr<udev_device, UdevUnref>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, UdevUnref>;

class ScopedFd {
  public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int Get() const { return fd_; }

  private:
    int fd_;
};

struct Discovery {
    FdWatch* watch = nullptr;
    UdevPtr udev;
    MonitorPtr monitor;
    int startupFd = -1;  // readable once: the devices present at start-up
    std::unique_ptr<HidrawDevice> camera;
    bool cameraWatched = false;  // false once the node has said its device is gone
};

// Never destroyed: a data transfer task may still send while the process exits.
Discovery& State() {
    static Discovery* const state = new Discovery;
    return *state;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// 1 to 8 hex digits ending at stop; p moves past stop.
bool ReadHexField(const char*& p, char stop, uint32_t& value) {
    value = 0;
    int digits = 0;
    for (; *p != stop; ++p, ++digits) {
        const int digit = HexDigit(*p);
        if (digit < 0 || digits == 8) {
            return false;
        }
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    if (stop != '\0') {
        ++p;
    }
    return digits > 0;
}

udev_device* HidParent(udev_device* device) {
    return udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
}

// The camera is a hidraw node whose hid parent names it; its properties come from the
// uevent file, readable without privilege.
bool IsCamera(udev_device* device) {
    const char* subsystem = udev_device_get_subsystem(device);
    if (subsystem == nullptr || std::strcmp(subsystem, kSubsystem) != 0) {
        return false;
    }
    udev_device* hid = HidParent(device);
    return hid != nullptr && MatchesCameraHidId(udev_device_get_property_value(hid, "HID_ID"));
}

// Bytes read from the hid device's report_descriptor attribute; 0 when unreadable.
size_t ReadReportDescriptor(udev_device* hid, uint8_t* out, size_t capacity) {
    char path[PATH_MAX];
    const int length =
        std::snprintf(path, sizeof path, "%s/report_descriptor", udev_device_get_syspath(hid));
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        return 0;
    }
    ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        return 0;
    }
    size_t total = 0;
    while (total < capacity) {
        const ssize_t got = read(fd.Get(), out + total, capacity - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        total += static_cast<size_t>(got);
    }
    return total;
}

int32_t OutputReportSize(udev_device* device) {
    uint8_t descriptor[kMaxReportDescriptorSize];
    const size_t size = ReadReportDescriptor(HidParent(device), descriptor, sizeof descriptor);
    return ParseMaxOutputReportSize(descriptor, size);
}

void StopWatchingCamera() {
    Discovery& state = State();
    if (state.cameraWatched) {
        state.watch->Unwatch(state.camera->Fd());
        state.cameraWatched = false;
    }
}

// The link lets go first: connected is false before the protocol hears of it.
void DropCamera() {
    DetachCamera();
    StopWatchingCamera();
    State().camera.reset();
}

// The held node has said its device is gone, or the device has left sysfs: its removal
// is still to come, or was lost, and must not keep a returning camera out.
bool HeldCameraGone() {
    const Discovery& state = State();
    return !state.cameraWatched || (access(state.camera->SysPath(), F_OK) != 0 && errno == ENOENT);
}

// One readable event: one input report, handed on while the link's buffer holds it.
void OnCameraReadable() {
    Discovery& state = State();
    uint8_t* buffer = LinkInputBuffer();
    if (buffer == nullptr) {
        // No link to read for: reading no more keeps a readable node from spinning.
        StopWatchingCamera();
        return;
    }
    uint32_t length = 0;
    switch (state.camera->ReadReport(buffer, LinkInputBufferSize(), length)) {
        case HidrawRead::kReport:
            OnInputReport(buffer, length);
            break;
        case HidrawRead::kGone:
            // The node stays open until its removal arrives.
            StopWatchingCamera();
            break;
        case HidrawRead::kNothing:
            break;
    }
}

void Arrive(udev_device* device) {
    if (!IsCamera(device)) {
        return;
    }
    Discovery& state = State();
    if (state.camera) {
        // A second camera is ignored, and so is its removal (its syspath differs).
        if (!HeldCameraGone()) {
            return;
        }
        DropCamera();
    }
    const char* devnode = udev_device_get_devnode(device);
    const char* syspath = udev_device_get_syspath(device);
    if (devnode == nullptr || syspath == nullptr) {
        return;
    }
    // A node that cannot be opened yet (no access, or another copy of the utility holds
    // it) is tried again at its next arrival.
    std::unique_ptr<HidrawDevice> camera = HidrawDevice::Open(devnode, syspath);
    if (!camera) {
        return;
    }
    const int32_t size = OutputReportSize(device);
    if (!AttachCamera(*camera, size)) {
        return;
    }
    state.camera = std::move(camera);
    state.watch->Watch(state.camera->Fd(), OnCameraReadable);
    state.cameraWatched = true;
}

void Remove(udev_device* device) {
    const Discovery& state = State();
    const char* syspath = udev_device_get_syspath(device);
    if (state.camera && syspath != nullptr && std::strcmp(syspath, state.camera->SysPath()) == 0) {
        DropCamera();
    }
}

void OnMonitorReadable() {
    Discovery& state = State();
    while (DevicePtr device{udev_monitor_receive_device(state.monitor.get())}) {
        const char* action = udev_device_get_action(device.get());
        if (action == nullptr) {
            continue;
        }
        if (std::strcmp(action, "add") == 0) {
            Arrive(device.get());
        } else if (std::strcmp(action, "remove") == 0) {
            Remove(device.get());
        }
    }
}

void EnumeratePresent() {
    Discovery& state = State();
    EnumeratePtr enumerate{udev_enumerate_new(state.udev.get())};
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), kSubsystem) < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        return;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        if (state.camera) {
            return;
        }
        DevicePtr device{
            udev_device_new_from_syspath(state.udev.get(), udev_list_entry_get_name(entry))};
        if (device) {
            Arrive(device.get());
        }
    }
}

void EndStartupWatch() {
    Discovery& state = State();
    if (state.startupFd >= 0) {
        state.watch->Unwatch(state.startupFd);
        close(state.startupFd);
        state.startupFd = -1;
    }
}

void OnStartupReady() {
    EndStartupWatch();
    EnumeratePresent();
}

MonitorPtr OpenMonitor(udev* context) {
    MonitorPtr monitor{udev_monitor_new_from_netlink(context, "udev")};
    if (!monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), kSubsystem, nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0) {
        return nullptr;
    }
    return monitor;
}

}  // namespace

bool MatchesCameraHidId(const char* hidId) {
    if (hidId == nullptr) {
        return false;
    }
    uint32_t bus = 0;
    uint32_t vendor = 0;
    uint32_t product = 0;
    const char* p = hidId;
    return ReadHexField(p, ':', bus) && ReadHexField(p, ':', vendor) &&
           ReadHexField(p, '\0', product) && bus == kBusUsb && vendor == kVendorId &&
           product == kProductId;
}

bool StartUSBHID(FdWatch& watch) {
    UdevPtr context{udev_new()};
    if (!context) {
        return true;
    }
    MonitorPtr monitor = OpenMonitor(context.get());
    if (!monitor) {
        return true;
    }
    // The devices present now arrive from the event loop, as later ones do. The monitor
    // already runs, so one that comes or goes meanwhile is seen once either way.
    const int startupFd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    if (startupFd < 0) {
        return true;
    }
    Discovery& state = State();
    state.watch = &watch;
    state.udev = std::move(context);
    state.monitor = std::move(monitor);
    state.startupFd = startupFd;
    watch.Watch(udev_monitor_get_fd(state.monitor.get()), OnMonitorReadable);
    watch.Watch(startupFd, OnStartupReady);
    return false;
}

void StopUSBHIDForTesting() {
    Discovery& state = State();
    if (state.camera) {
        DropCamera();
    }
    EndStartupWatch();
    if (state.monitor) {
        state.watch->Unwatch(udev_monitor_get_fd(state.monitor.get()));
        state.monitor.reset();
    }
    state.udev.reset();
    state.watch = nullptr;
}
