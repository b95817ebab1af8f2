// The output report size that a HID report descriptor states.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest descriptor the kernel hands out (HID_MAX_DESCRIPTOR_SIZE).
inline constexpr size_t kMaxReportDescriptorSize = 4096;

// The largest Output report of the descriptor in bytes, without the report ID byte:
// Report Size x Report Count summed over the Output items of each report ID, rounded
// up to whole bytes. kDefaultOutputReportSize (64) when it states no Output report.
// Never reads past size. Parsing stops at the first item that runs past the end or
// breaks the global stack; the reports counted up to there stand. Saturates at
// INT32_MAX.
int32_t ParseMaxOutputReportSize(const uint8_t* descriptor, size_t size);
