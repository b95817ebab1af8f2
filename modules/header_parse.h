// Parses an unwrapped package header into the package record and decides, against
// the camera record, which modules an update writes.
#pragma once

#include <cstdint>

// 0 when the package is accepted for this camera, -1 when it is rejected.
int32_t ParseFileHeader(const uint8_t* header, int32_t length, bool force, bool checkAppVersion);

// The FPGA version word as a package stores it, converted to the camera's form.
uint32_t ConvertFpgaVersionV1(uint32_t version);      // header version 1 only, first
uint32_t ConvertFpgaVersionCommon(uint32_t version);  // every id-4 descriptor
