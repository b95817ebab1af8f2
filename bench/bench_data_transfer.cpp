// Host-side cost of streaming one module's data: the data transfer task sends a whole
// module to an in-process device that takes every report at once. Items are data
// reports.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "package_builder.h"
#include "protocol.h"
#include "protocol_testing.h"
#include "recording_window_events.h"

namespace {

constexpr size_t kModuleSize = 4u << 20;

// Takes every report at once; remembers the last control header so that the bench can
// answer it as the camera would.
class AcceptingDevice : public HidDevice {
  public:
    explicit AcceptingDevice(int32_t size) : size_(size) {}
    bool SetReport(const uint8_t* data, uint32_t length) override {
        ++reports_;
        if (length == static_cast<uint32_t>(size_) && data[0] == ReportRequest) {
            pending_ = true;
            code_ = data[1];
            length_ = (uint32_t{data[2]} << 24) | (uint32_t{data[3]} << 16) |
                      (uint32_t{data[4]} << 8) | uint32_t{data[5]};
        }
        return true;
    }
    // The request header not yet answered, if any.
    bool TakeRequest(uint8_t& code, uint32_t& length) {
        if (!pending_) {
            return false;
        }
        pending_ = false;
        code = code_;
        length = length_;
        return true;
    }
    uint64_t Reports() const { return reports_; }

  private:
    const int32_t size_;
    uint64_t reports_ = 0;
    bool pending_ = false;
    uint8_t code_ = 0;
    uint32_t length_ = 0;
};

void Reply(uint8_t reply, uint8_t code, uint32_t length = 0) {
    const uint8_t bytes[6] = {reply,
                              code,
                              static_cast<uint8_t>(length >> 24),
                              static_cast<uint8_t>(length >> 16),
                              static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length)};
    OnInputReport(bytes, sizeof bytes);
}

// Plays the camera's side of every exchange until a data block's go is due (true) or
// nothing is outstanding (false).
bool AnswerUntilDataGo(AcceptingDevice& device) {
    uint8_t code = 0;
    uint32_t length = 0;
    while (device.TakeRequest(code, length)) {
        Reply(ReplyReady, code, length);
        if (code == CodeData) {
            return true;
        }
        Reply(ReplyGo, code);
        Reply(ReplyDone, code);
    }
    return false;
}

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
    AnswerUntilDataGo(device);  // the environment read

    HeaderSpec spec;
    ModuleSpec module;
    module.id = 2;
    module.data = PatternBytes(kModuleSize, 5);
    spec.modules.push_back(module);
    ScratchFile file(BuildPackage(spec));
    const uint64_t perModule = (kModuleSize + static_cast<size_t>(size) - 2) / (size - 1);

    uint64_t streamed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CheckUpdateFile(file.path().c_str());
        StartUpdate();
        if (!AnswerUntilDataGo(device)) {  // the fill line, then the block's ready reply
            state.SkipWithError("no data block");
            break;
        }
        const uint64_t before = device.Reports();
        state.ResumeTiming();
        Reply(ReplyGo, CodeData);
        WaitForDataTask();
        state.PauseTiming();
        // The data reports and the closing header.
        if (device.Reports() - before != perModule + 1) {
            state.SkipWithError("module not streamed whole");
            break;
        }
        streamed += perModule;
        Reply(ReplyDone, CodeData);
        AnswerUntilDataGo(device);  // the module's lines and the closing list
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
