// The one connection to the camera: the open HID device and the three operations
// through which everything else reaches it. Only discovery fills the link.
#pragma once

#include <cstdint>

// A report transport: the hidraw device on Linux, simulated devices in tests.
class HidDevice {
  public:
    virtual ~HidDevice() = default;
    // One output report of exactly length bytes (report ID 0). True when taken.
    virtual bool SetReport(const uint8_t* data, uint32_t length) = 0;
};

inline constexpr uint32_t kInputBufferSize = 2048;
inline constexpr int32_t kDefaultOutputReportSize = 64;

bool IsUSBConnected();
int32_t GetMaxOutputReportSize();
// False when the report has been sent, true when it has not.
bool SendReport(const uint8_t* buffer, uint32_t length);

// Filled by discovery. LinkOpen takes the 2048-byte input buffer and sets the
// fields, then marks the link connected; false (and nothing changed) when no
// memory can be had. LinkDisconnect marks it disconnected; LinkRelease lets go of
// the device and the input buffer.
bool LinkOpen(HidDevice& device, int32_t maxOutputReportSize);
void LinkDisconnect();
void LinkRelease();
uint8_t* LinkInputBuffer();
uint32_t LinkInputBufferSize();
