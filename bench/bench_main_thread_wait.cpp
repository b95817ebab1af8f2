// How long the main thread waits for the data transfer task while it streams a module
// to a camera that takes a millisecond for each report, as one on USB does: the longest
// an input report arriving during the block takes to handle, and the longest a removal
// during the block takes. Both are printed as counters, in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "package_builder.h"
#include "protocol.h"
#include "protocol_testing.h"
#include "recording_hid_device.h"
#include "recording_window_events.h"
#include "standard_package.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kReportSize = 64;
constexpr size_t kModuleSize = 300 * (kReportSize - 1);  // 300 data reports
constexpr auto kConsoleInterval = 2ms;

// Takes a millisecond for every report; keeps the last request header so that the
// bench can answer it as the camera would.
class UsbPacedDevice : public HidDevice {
  public:
    bool SetReport(const uint8_t* data, uint32_t length) override {
        std::this_thread::sleep_for(1ms);
        request_.Note(data, length, kReportSize);
        return true;
    }
    PendingRequest& Requests() { return request_; }

  private:
    PendingRequest request_;
};

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A camera read and a package accepted, up to the go reply of the module's block.
class BlockSetup {
  public:
    explicit BlockSetup(benchmark::State& state) : state_(state) {
        ResetProtocolStateForTesting();
        InitProtocol(&events_);
    }
    ~BlockSetup() {
        DetachCamera();
        ResetProtocolStateForTesting();
    }
    BlockSetup(const BlockSetup&) = delete;
    BlockSetup& operator=(const BlockSetup&) = delete;

    // Plays everything before the block, untimed, then its go reply, which starts the
    // task. False when no block could be started.
    bool StartBlock() {
        state_.PauseTiming();
        const bool ready = ReadyForData();
        state_.ResumeTiming();
        if (ready) {
            Feed(GoReply(CodeData));
        }
        return ready;
    }
    // After the block: its done reply, the module's lines and the closing list.
    void FinishUpdate() {
        Feed(DoneReply(CodeData));
        AnswerUntilDataGo(device_.Requests());
    }

  private:
    // Attaches the camera (once) and plays everything before the block's go reply.
    bool ReadyForData() {
        if (!IsUSBConnected()) {
            if (!AttachCamera(device_, kReportSize)) {
                state_.SkipWithError("camera not attached");
                return false;
            }
            AnswerUntilDataGo(device_.Requests());  // the environment read
        }
        CheckUpdateFile(file_.path().c_str());
        StartUpdate();
        if (!AnswerUntilDataGo(
                device_.Requests())) {  // the fill line, then the block's ready reply
            state_.SkipWithError("no data block");
            return false;
        }
        return true;
    }

    benchmark::State& state_;
    RecordingWindowEvents events_;
    UsbPacedDevice device_;
    ScratchFile file_{BuildPackage(TestPackage({TestModule(2, 0x02000000, kModuleSize)}))};
};

// Console text every 2 ms while the block streams, each report timed on the main thread.
void BM_InputReportDuringBlock(benchmark::State& state) {
    BlockSetup setup(state);
    const ReportBytes console = TextBytes("console text while data streams\r\n");
    double longest = 0;
    int64_t reports = 0;
    for (auto _ : state) {
        if (!setup.StartBlock()) {
            break;
        }
        while (IsDataTaskRunning()) {
            const Clock::time_point start = Clock::now();
            Feed(console);
            longest = std::max(longest, Milliseconds(Clock::now() - start));
            ++reports;
            std::this_thread::sleep_for(kConsoleInterval);
        }
        WaitForDataTask();
        state.PauseTiming();
        setup.FinishUpdate();
        state.ResumeTiming();
    }
    state.counters["longest_input_wait_ms"] = longest;
    state.counters["input_reports"] = static_cast<double>(reports);
}

// The camera removed 20 ms into the block: the removal waits for the task to stop.
void BM_RemovalDuringBlock(benchmark::State& state) {
    BlockSetup setup(state);
    double longest = 0;
    for (auto _ : state) {
        if (!setup.StartBlock()) {
            break;
        }
        std::this_thread::sleep_for(20ms);
        const Clock::time_point start = Clock::now();
        DetachCamera();
        longest = std::max(longest, Milliseconds(Clock::now() - start));
    }
    state.counters["longest_removal_wait_ms"] = longest;
}

}  // namespace

BENCHMARK(BM_InputReportDuringBlock)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemovalDuringBlock)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
