// The hidraw node: one write() per output report, one read() per input report.
#include "hidraw_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

std::unique_ptr<HidrawDevice> HidrawDevice::Open(const char* devnode, const char* syspath) {
    if (std::strlen(syspath) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    const int fd = open(devnode, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    // hidraw hands every input report to every reader, so a second copy of the utility
    // on the node would break the first one's exchanges. Only a lock held elsewhere
    // refuses the node: where no lock can be had at all, the camera stays usable.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        errno = EWOULDBLOCK;
        return nullptr;
    }
    std::unique_ptr<HidrawDevice> device(new (std::nothrow) HidrawDevice(fd));
    if (!device) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    std::strcpy(device->syspath_, syspath);
    return device;
}

HidrawDevice::~HidrawDevice() {
    close(fd_);
}

bool HidrawDevice::SetReport(const uint8_t* data, uint32_t length) {
    if (length >= kMaxHidrawWrite) {
        return false;
    }
    // On the caller's stack: the data transfer task sends from its own thread.
    uint8_t report[kMaxHidrawWrite];
    report[0] = 0;  // the camera uses no report IDs
    // hidraw refuses a write of the report ID alone: a report of no bytes (an empty
    // command line) goes out zero-filled to one byte, as a control header is.
    const uint32_t size = length > 0 ? length : 1;
    if (length > 0) {
        std::memcpy(report + 1, data, length);
    } else {
        report[1] = 0;
    }
    const ssize_t written = write(fd_, report, size + 1);
    return written == static_cast<ssize_t>(size) + 1;
}

HidrawRead HidrawDevice::ReadReport(uint8_t* buffer, uint32_t size, uint32_t& length) {
    const ssize_t got = read(fd_, buffer, size);
    if (got > 0) {
        length = static_cast<uint32_t>(got);
        return HidrawRead::kReport;
    }
    if (got < 0 && (errno == ENODEV || errno == EIO)) {
        return HidrawRead::kGone;
    }
    return HidrawRead::kNothing;
}
