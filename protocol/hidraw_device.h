// A camera behind a Linux hidraw node.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>

#include "report_link.h"

// The most a hidraw write takes (HID_MAX_BUFFER_SIZE), report ID byte included; a
// report that would make a longer write is refused without a system call.
inline constexpr uint32_t kMaxHidrawWrite = 16384;

enum class HidrawRead {
    kReport,   // one input report was read
    kNothing,  // none waiting, or one dropped after a read error
    kGone,     // the device has gone; only its removal follows
};

class HidrawDevice final : public HidDevice {
  public:
    // Opens the node read-write, non-blocking, and locks it (flock) for this process
    // alone. Null when it cannot be opened (errno tells why; EWOULDBLOCK: another open
    // holds its lock) or no memory can be had. syspath names the device for its removal.
    static std::unique_ptr<HidrawDevice> Open(const char* devnode, const char* syspath);
    ~HidrawDevice() override;
    HidrawDevice(const HidrawDevice&) = delete;
    HidrawDevice& operator=(const HidrawDevice&) = delete;

    // One write() of report ID 0 and the length bytes (one zero byte for a report of
    // none); a short write is a refusal.
    bool SetReport(const uint8_t* data, uint32_t length) override;
    // One read() of at most size bytes into buffer; length is set for kReport.
    HidrawRead ReadReport(uint8_t* buffer, uint32_t size, uint32_t& length);

    int Fd() const { return fd_; }
    const char* SysPath() const { return syspath_; }

  private:
    explicit HidrawDevice(int fd) : fd_(fd) {}

    int fd_;
    char syspath_[PATH_MAX] = {};
};
