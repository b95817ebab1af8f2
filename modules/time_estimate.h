// The update's time estimate in milliseconds: one per data report plus a fixed
// extra time per module.
#pragma once

#include <cstdint>

extern const uint32_t ExtraTimeTable[6];

uint32_t GetModuleTimeUnits(int32_t id);
uint32_t GetTotalTimeUnits();
