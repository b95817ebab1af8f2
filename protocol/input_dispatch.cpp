// The host's reaction to each input report: the camera's replies drive the exchange,
// everything else is console text.
#include <cstring>

#include "command_builders.h"
#include "module_records.h"
#include "protocol.h"
#include "protocol_internal.h"

namespace {

enum class Reply { None, Ready, Go, Done };

constexpr uint32_t kReplyLength = 2;       // reply byte and code
constexpr uint32_t kReadyReplyLength = 6;  // and the 32-bit length

// A reply counts only while a header is outstanding and only with that header's code.
// With none outstanding (lastCode 0) console text such as "N" followed by zero padding
// would otherwise pass for a reply and run the sequencer. A report too short to hold
// what its reply byte promises is console text.
Reply ClassifyReply(const uint8_t* report, uint32_t length, uint8_t lastCode) {
    if (lastCode == 0 || length < kReplyLength || report[1] != lastCode) {
        return Reply::None;
    }
    switch (report[0]) {
        case ReplyReady:
            return length >= kReadyReplyLength ? Reply::Ready : Reply::None;
        case ReplyGo:
            return Reply::Go;
        case ReplyDone:
            return Reply::Done;
        default:
            return Reply::None;
    }
}

uint32_t GetBigEndian32(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void SaveConsoleText(const uint8_t* report, uint32_t length) {
    const ProtocolStateData& s = ProtocolState();
    if (s.readingEnv) {
        SaveEnvText(report, length);
    }
    if (s.readingVersion) {
        SaveVersionText(report, length);
    }
}

// Under the lock, so that the task's writes are seen once it has closed its block.
bool TransferActive(uint8_t& lastCode) {
    ProtocolStateData& s = ProtocolState();
    std::lock_guard<std::mutex> guard(s.lock);
    lastCode = s.lastCode;
    return s.transferActive;
}

// Until the camera has taken the update's last line, its removal is a lost link.
void AfterCommandSent(ProtocolStateData& s, const char* line) {
    if (IsLoaderExitCommand(line)) {
        s.finished = true;
        Events().DisplayFinishStr();
        ResetProtocol();
        ResetModules();
        return;
    }
    if (IsResetCommand(line)) {
        s.finished = true;
        s.pendingReset = true;
        s.resetPath = CopyPath(s.filePath.get());
    }
}

void SendCommandLine(ProtocolStateData& s) {
    const char* line = GetCommand(s.commandIndex);
    if (line == nullptr) {
        return;  // a go repeated after the last line
    }
    ReportBuffer buffer = AllocReportBuffer();
    const size_t length = std::strlen(line);
    // The check refuses packages whose lines do not fit one report; a cut line
    // would run as another command, so none is sent.
    if (!buffer.data || length > static_cast<size_t>(buffer.size)) {
        return;
    }
    std::memcpy(buffer.data.get(), line, length);
    SendReport(buffer.data.get(), static_cast<uint32_t>(length));
    buffer = ReportBuffer{};
    s.commandIndex += 1;
    s.answerCount = BuildAnswers(line);
    if (s.answerCount > 0) {
        SendNextStep();
    }
    AfterCommandSent(s, line);
}

void SendAnswer(ProtocolStateData& s) {
    const char* answer = GetAnswer(s.answerIndex);
    if (answer == nullptr) {
        return;  // a go repeated after the last answer
    }
    ReportBuffer buffer = AllocReportBuffer();
    if (!buffer.data) {
        return;
    }
    buffer.data[0] = static_cast<uint8_t>(answer[0]);
    SendReport(buffer.data.get(), 1);
    buffer = ReportBuffer{};
    s.answerIndex += 1;
    if (s.answerIndex < s.answerCount) {
        SendNextStep();
    }
}

void OnGo(ProtocolStateData& s, uint8_t code) {
    switch (code) {
        case CodeAnswer:
            SendAnswer(s);
            return;
        case CodeCommand:
            SendCommandLine(s);
            return;
        case CodeData:
            // Only the go that follows a block's request starts its task.
            if (s.dataRequested) {
                s.dataRequested = false;
                StartDataTask();
            }
            return;
        default:
            return;  // lastCode is always one of the three codes here
    }
}

}  // namespace

void OnInputReport(const uint8_t* report, uint32_t length) {
    if (report == nullptr || length == 0) {
        return;
    }
    ProtocolStateData& s = ProtocolState();
    uint8_t lastCode = 0;
    const bool transfer = TransferActive(lastCode);
    const Reply reply = ClassifyReply(report, length, lastCode);
    if (reply == Reply::None) {
        SaveConsoleText(report, length);
        return;
    }
    if (transfer) {
        return;  // the block has no place for a reply before its closing header
    }
    switch (reply) {
        case Reply::Ready:
            SendHeader(ReportConfirm, report[1], GetBigEndian32(&report[2]));
            return;
        case Reply::Go:
            OnGo(s, report[1]);
            return;
        case Reply::Done:
            s.awaiting = false;
            s.lastCode = 0;
            SendNextStep();
            return;
        case Reply::None:
            return;
    }
}
