// Input reports of any form into the protocol during a whole update, over a link to a
// device that takes every report at once. The input is a run of chunks, each opened by
// one byte h:
//   h < 0xF0   an input report of the next h bytes (fewer at the end of the input);
//   h == 0xF0  the camera answers the outstanding request as it should (ready, go, the
//              block's data when it is one, done), so that runs get deep into an update;
//   h == 0xF1  the camera is removed and arrives again (its environment read answered);
//   otherwise  nothing.
// The first byte picks the package: one that ends with "pbloader exit", or one with a
// newer loader that ends with "reset" and a second pass.
// No report may be longer than the output report size, and none may reach a camera
// after its removal.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "package_builder.h"
#include "protocol.h"
#include "protocol_testing.h"
#include "recording_hid_device.h"
#include "recording_window_events.h"
#include "standard_package.h"

namespace {

constexpr int32_t kReportSize = 64;

void Check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

class TrappingDevice : public HidDevice {
  public:
    bool SetReport(const uint8_t* data, uint32_t length) override {
        Check(attached_.load());
        Check(length >= 1 && length <= static_cast<uint32_t>(kReportSize));
        request_.Note(data, length, static_cast<uint32_t>(kReportSize));
        return true;
    }
    bool Attach() {
        attached_.store(true);
        request_.Clear();
        const bool taken = AttachCamera(*this, kReportSize);
        attached_.store(taken);
        return taken;
    }
    void Detach() {
        DetachCamera();
        attached_.store(false);
    }
    bool TakeRequest(uint8_t& code, uint32_t& length) { return request_.Take(code, length); }

  private:
    std::atomic<bool> attached_{false};
    PendingRequest request_;
};

// One reply, and the data transfer task it may start run to its end.
void Reply(const ReportBytes& reply) {
    Feed(reply);
    WaitForDataTask();
}

// The camera's side of the outstanding request, played as it should be.
bool AnswerRequest(TrappingDevice& device) {
    uint8_t code = 0;
    uint32_t length = 0;
    if (!device.TakeRequest(code, length)) {
        return false;
    }
    Reply(ReadyReply(code, length));
    Reply(GoReply(code));
    Reply(DoneReply(code));
    return true;
}

// The environment read, answered with no environment at all.
void Arrive(TrappingDevice& device) {
    Check(device.Attach());
    for (int i = 0; i < 40 && AnswerRequest(device); ++i) {
    }
}

std::unique_ptr<ScratchFile> MakePackage(bool newLoader) {
    HeaderPlan plan =
        TestPackage({TestModule(2, 0x02000000, 200, "nand scrub 0x0 0x100\r\necho two\r\n"),
                     TestModule(5, 0x05000000, 64)});
    if (newLoader) {
        plan.modules.insert(plan.modules.begin(), TestModule(1, 0x01000400, 100, "echo loader\r"));
    }
    return std::make_unique<ScratchFile>(BuildPackage(plan));
}

std::unique_ptr<ScratchFile> plainPackage;
std::unique_ptr<ScratchFile> loaderPackage;
RecordingWindowEvents events;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    plainPackage = MakePackage(false);
    loaderPackage = MakePackage(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    ResetProtocolStateForTesting();
    SetFpgaQueryPauseForTesting(std::chrono::milliseconds(0));
    events.Clear();
    InitProtocol(&events);
    TrappingDevice device;
    Arrive(device);
    const ScratchFile& package = (data[0] & 1) != 0 ? *loaderPackage : *plainPackage;
    CheckUpdateFile(package.path().c_str());
    Check(IsUpdateFileReady());
    StartUpdate();

    size_t at = 1;
    while (at < size) {
        const uint8_t h = data[at++];
        if (h < 0xF0) {
            const size_t n = h < size - at ? h : size - at;
            OnInputReport(data + at, static_cast<uint32_t>(n));
            WaitForDataTask();
            at += n;
        } else if (h == 0xF0) {
            AnswerRequest(device);
        } else if (h == 0xF1) {
            device.Detach();
            Arrive(device);
        }
    }
    device.Detach();
    Check(!IsDataTaskRunning());
    ResetProtocolStateForTesting();
    return 0;
}
