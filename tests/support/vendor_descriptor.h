// The report descriptor of a vendor-defined HID device like the camera: one input and
// one output report of whole bytes, no report IDs.
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> VendorDescriptor(uint16_t inputBytes, uint16_t outputBytes) {
    const auto lo = [](uint16_t v) { return static_cast<uint8_t>(v & 0xFF); };
    const auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
    // clang-format off
    return {
        0x06, 0x00, 0xFF,                            // Usage Page (vendor defined 0xFF00)
        0x09, 0x01,                                  // Usage (1)
        0xA1, 0x01,                                  // Collection (application)
        0x15, 0x00,                                  //   Logical Minimum (0)
        0x26, 0xFF, 0x00,                            //   Logical Maximum (255)
        0x75, 0x08,                                  //   Report Size (8 bits)
        0x96, lo(inputBytes), hi(inputBytes),        //   Report Count (input bytes)
        0x09, 0x01,                                  //   Usage (1)
        0x81, 0x02,                                  //   Input (data, variable, absolute)
        0x96, lo(outputBytes), hi(outputBytes),      //   Report Count (output bytes)
        0x09, 0x01,                                  //   Usage (1)
        0x91, 0x02,                                  //   Output (data, variable, absolute)
        0xC0,                                        // End Collection
    };
    // clang-format on
}
