// Host-side cost of streaming one module's data: the data transfer task sends a whole
// module to an in-process device that takes every report at once. Items are data
// reports.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "package_builder.h"
#include "protocol.h"
#include "protocol_testing.h"
#include "recording_hid_device.h"
#include "recording_window_events.h"
#include "standard_package.h"

namespace {

constexpr size_t kModuleSize = 4u << 20;

// Takes every report at once; keeps the last request header so that the bench can
// answer it as the camera would.
class AcceptingDevice : public HidDevice {
  public:
    explicit AcceptingDevice(int32_t size) : size_(static_cast<uint32_t>(size)) {}
    bool SetReport(const uint8_t* data, uint32_t length) override {
        ++reports_;
        request_.Note(data, length, size_);
        return true;
    }
    PendingRequest& Requests() { return request_; }
    uint64_t Reports() const { return reports_; }

  private:
    const uint32_t size_;
    uint64_t reports_ = 0;
    PendingRequest request_;
};

void BM_StreamModule(benchmark::State& state) {
    const auto size = static_cast<int32_t>(state.range(0));
    RecordingWindowEvents events;
    ResetProtocolStateForTesting();
    InitProtocol(&events);
    AcceptingDevice device(size);
    if (!AttachCamera(device, size)) {
        state.SkipWithError("camera not attached");
        return;
    }
    AnswerUntilDataGo(device.Requests());  // the environment read

    ScratchFile file(BuildPackage(TestPackage({TestModule(2, 0x02000000, kModuleSize)})));
    const uint64_t perModule = (kModuleSize + static_cast<size_t>(size) - 2) / (size - 1);

    uint64_t streamed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CheckUpdateFile(file.path().c_str());
        StartUpdate();
        if (!AnswerUntilDataGo(device.Requests())) {  // the fill line, then the block's ready reply
            state.SkipWithError("no data block");
            break;
        }
        const uint64_t before = device.Reports();
        state.ResumeTiming();
        Feed(GoReply(CodeData));
        WaitForDataTask();
        state.PauseTiming();
        // The data reports and the closing header.
        if (device.Reports() - before != perModule + 1) {
            state.SkipWithError("module not streamed whole");
            break;
        }
        streamed += perModule;
        Feed(DoneReply(CodeData));
        AnswerUntilDataGo(device.Requests());  // the module's lines and the closing list
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(streamed));
    state.SetBytesProcessed(static_cast<int64_t>(streamed) * (size - 1));
    DetachCamera();
    ResetProtocolStateForTesting();
}

}  // namespace

BENCHMARK(BM_StreamModule)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
