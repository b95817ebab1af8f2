// The camera's environment and FPGA-version reply, parsed from the console buffer
// into the camera record.
#pragma once

#include <cstdint>

extern const uint32_t FpgaGroupTable[17][3];

void ParseDeviceEnv();
void ParseFpgaVersion();
uint8_t GetFpgaGroup(uint32_t version);
