// The sequencer: what the host sends next each time the camera has finished an
// operation, and the start of an update.
#include <cstring>
#include <thread>

#include "camera_env.h"
#include "command_builders.h"
#include "module_records.h"
#include "protocol.h"
#include "protocol_internal.h"
#include "protocol_testing.h"
#include "time_estimate.h"

namespace {

bool SendPendingAnswer(ProtocolStateData& s) {
    if (s.answerIndex >= s.answerCount) {
        return false;
    }
    // The request of the line, or of the previous answer, is still outstanding.
    s.awaiting = false;
    SendHeader(ReportRequest, CodeAnswer, 1);
    return true;
}

bool SendPendingModule(ProtocolStateData& s) {
    if (s.moduleIndex >= s.moduleCount) {
        return false;
    }
    const uint32_t size = GetFileModuleSize(GetUpdateModule(s.moduleIndex));
    if (size == kNoValue) {
        s.updateRunning = false;  // the update stops here, silently
        return true;
    }
    s.dataRequested = true;
    SendHeader(ReportRequest, CodeData, size);
    return true;
}

// The end of the environment read; true when the FPGA version read follows.
bool EndEnvironmentRead(ProtocolStateData& s) {
    s.readingEnv = false;
    ParseDeviceEnv();
    if (!CanReadFpgaVersion()) {
        return false;
    }
    s.readingVersion = true;
    s.commandIndex = 0;
    s.commandCount = 0;
    s.commandCount = BuildFpgaVersionCommand(false);
    std::this_thread::sleep_for(s.fpgaQueryPause);
    SendCommandHeader();
    return true;
}

void StartClosingList(ProtocolStateData& s) {
    s.commandIndex = 0;
    s.commandCount = 0;
    s.commandCount = BuildWriteEnvCommands(false, kHeaderLevel);
    s.commandCount = BuildFinishCommands(true);
    s.totalTime = 0;
    Events().UpdateRemainTime(0);
    SendCommandHeader();
}

// The first pass wrote all there was: the camera still needs the closing list.
void CloseWithoutModules(ProtocolStateData& s) {
    s.finished = false;
    s.updateRunning = true;
    StartClosingList(s);
}

// The progress page is left with nothing more to come: it must say so. Lines of their
// own that a refusal lacks ask the user to connect the camera again.
void ShowSecondPassRefused(const CheckResult& result) {
    Events().DisplayFailStr(result.str1,
                            *result.str2 != '\0' ? result.str2 : "Please connect and try again.");
}

void StartSecondPass(ProtocolStateData& s) {
    if (s.resetPath) {
        // The first pass is over; its check must not be refused as during an update.
        s.updateRunning = false;
        const std::unique_ptr<char[]> path = std::move(s.resetPath);
        const CheckResult result = CheckPackage(path.get());
        switch (result.outcome) {
            case CheckOutcome::Accepted:
                StartUpdate();
                break;
            case CheckOutcome::NothingToWrite:
                CloseWithoutModules(s);
                break;
            case CheckOutcome::Refused:
                ShowSecondPassRefused(result);
                break;
        }
    }
    s.pendingReset = false;
}

}  // namespace

void SendCommandHeader() {
    const ProtocolStateData& s = ProtocolState();
    const char* line = GetCommand(s.commandIndex);
    if (line == nullptr) {
        return;
    }
    SendHeader(ReportRequest, CodeCommand, static_cast<uint32_t>(std::strlen(line)));
}

void SendNextStep() {
    ProtocolStateData& s = ProtocolState();
    if (SendPendingAnswer(s)) {
        return;
    }
    s.answerIndex = 0;
    s.answerCount = 0;
    if (s.commandIndex < s.commandCount) {
        SendCommandHeader();
        return;
    }
    if (SendPendingModule(s)) {
        return;
    }
    if (s.readingEnv && EndEnvironmentRead(s)) {
        return;
    }
    if (s.readingVersion) {
        ParseFpgaVersion();
        s.readingVersion = false;
    }
    if (s.pendingReset) {
        StartSecondPass(s);
        return;
    }
    if (s.moduleCount > 0) {
        StartClosingList(s);
    }
}

void StartUpdate() {
    ProtocolStateData& s = ProtocolState();
    s.finished = false;
    s.totalTime = GetTotalTimeUnits();
    Events().InitProgress(static_cast<double>(s.totalTime));
    Events().UpdateRemainTime(s.totalTime);
    s.updateRunning = true;
    SendCommandHeader();
}

void SetFpgaQueryPauseForTesting(std::chrono::milliseconds pause) {
    ProtocolState().fpgaQueryPause = pause;
}
