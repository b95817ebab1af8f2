// Time estimate of an update: one millisecond per data report plus a fixed extra
// time per module id.
#include "time_estimate.h"

#include <algorithm>

#include "module_records.h"
#include "report_link.h"

const uint32_t ExtraTimeTable[6] = {0, 0, 2000, 22000, 295000, 20000};

namespace {

constexpr uint32_t kBytesPerReportWithoutCamera = 1023;

// Data bytes a report carries: the output report size less one, as the data
// transfer task chunks it. A report size of 1 leaves none; it is counted as one
// byte a report so the estimate stays finite and never divides by zero.
uint32_t BytesPerReport() {
    const int32_t reportSize = GetMaxOutputReportSize();
    if (reportSize == 0) {
        return kBytesPerReportWithoutCamera;
    }
    const uint32_t bytes = static_cast<uint32_t>(reportSize) - 1u;
    return bytes == 0 ? 1u : bytes;
}

uint32_t ReportCount(uint32_t size, uint32_t bytesPerReport) {
    return size / bytesPerReport + (size % bytesPerReport != 0 ? 1u : 0u);
}

}  // namespace

uint32_t GetModuleTimeUnits(int32_t id) {
    if (id < 0 || id > 0xFF) {
        return 0;
    }
    const uint32_t bytesPerReport = BytesPerReport();
    const ModuleEntry* entry = FindFileModule(static_cast<uint8_t>(id));
    if (entry == nullptr) {
        return 0;
    }
    uint32_t units = ReportCount(entry->size, bytesPerReport);
    if (id < kModuleCount) {
        units += ExtraTimeTable[id];
    }
    return units;
}

uint32_t GetTotalTimeUnits() {
    const UpdateList& list = TheUpdateList();
    const int32_t count = std::min<int32_t>(list.count, kModuleCount);
    uint32_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        total += GetModuleTimeUnits(list.ids[i]);
    }
    return total;
}
