// The protocol state, the camera's arrival and removal, and the control header.
#include <cstring>
#include <new>

#include "command_builders.h"
#include "module_records.h"
#include "protocol.h"
#include "protocol_internal.h"
#include "protocol_testing.h"

namespace {

// Keeps the one state record that the rest of the protocol reaches through ProtocolState(), and
// returns it to rest when a camera comes or goes. An arrival clears the record and sends the first
// environment command's header; the camera's replies then drive the exchange. SendHeader notes the
// code it sent, and the dispatch accepts only replies that carry that code.
ProtocolStateData state;

class IgnoredWindowEvents final : public WindowEvents {
  public:
    void UpdateConnection(bool) override {}
    void ReadyDownload(bool) override {}
    void DisplayFileParseResult(const char*, const char*, const char*) override {}
    void InitProgress(double) override {}
    void UpdateRemainTime(uint32_t) override {}
    void DisplayFinishStr() override {}
    void DisplayFailStr(const char*, const char*) override {}
};

IgnoredWindowEvents ignoredEvents;

constexpr int32_t kNoCameraReportSize = 1024;

// Most significant byte first, as GetBigEndian32 reads it back: 0x00012345 goes out as 00 01 23
// 45.
void PutBigEndian32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

}  // namespace

ProtocolStateData::~ProtocolStateData() {
    // A task still alive at exit must not meet a destroyed state.
    if (task.joinable()) {
        // The new generation no longer matches the task's own, so a streaming task ends before its
        // next data report and the join does not wait for the whole block.
        generation.fetch_add(1);
        task.join();
    }
}

ProtocolStateData& ProtocolState() {
    return state;
}

WindowEvents& Events() {
    return state.receiver != nullptr ? *state.receiver : ignoredEvents;
}

int32_t OutputReportSize() {
    const int32_t size = GetMaxOutputReportSize();
    // With no camera connected the link reports 0, so buffers and the script check still get a
    // usable size.
    return size == 0 ? kNoCameraReportSize : size;
}

std::unique_ptr<char[]> CopyPath(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(path);
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
    if (copy) {
        std::memcpy(copy.get(), path, length + 1);
    }
    return copy;
}

ReportBuffer AllocReportBuffer() {
    ReportBuffer buffer;
    const int32_t size = OutputReportSize();
    if (size <= 0) {
        return buffer;
    }
    // The trailing parentheses zero the array, so bytes a sender leaves unset go out as zero
    // padding.
    buffer.data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]());
    if (buffer.data) {
        buffer.size = size;
    }
    return buffer;
}

void SendHeader(uint8_t kind, uint8_t code, uint32_t length) {
    ReportBuffer buffer = AllocReportBuffer();
    if (!buffer.data || buffer.size < kMinOutputReportSize) {
        return;
    }
    const bool request = kind == ReportRequest;
    // One request at a time: a second is dropped until awaiting is cleared. A confirm passes,
    // since it answers a ready reply within the outstanding request.
    if (request && state.awaiting) {
        return;
    }
    buffer.data[0] = kind;
    buffer.data[1] = code;
    PutBigEndian32(&buffer.data[2], length);
    // True means not sent; awaiting and lastCode then stay as they were, so no reply is expected
    // for this header.
    if (SendReport(buffer.data.get(), static_cast<uint32_t>(buffer.size))) {
        return;
    }
    if (request) {
        state.awaiting = true;
    }
    state.lastCode = code;
}

void ResetProtocol() {
    // Comes first, so that no task still runs while the fields below are cleared. It must be
    // called without the lock.
    EndDataTask();
    {
        // A stop not yet shown belongs to the update that this reset ends.
        std::lock_guard<std::mutex> guard(state.lock);
        state.taskStopped = false;
    }
    state.dataOffset = 0;
    state.lastCode = 0;
    state.totalTime = 0;
    state.commandIndex = 0;
    state.commandCount = 0;
    state.answerIndex = 0;
    state.answerCount = 0;
    state.moduleIndex = 0;
    state.moduleCount = 0;
    // readingVersion, finished, pendingReset and resetPath are left alone here: the second pass
    // after a reset command needs the last two once the camera has come back.
    state.readingEnv = false;
    state.awaiting = false;
    state.filePath.reset();
    state.updateRunning = false;
    state.dataRequested = false;
    Events().ReadyDownload(false);
}

void InitProtocol(WindowEvents* receiver) {
    state.receiver = receiver;
    // The receiver is already set, so it hears the reset's ReadyDownload(false).
    ResetProtocol();
    InitModules();
}

void OnDeviceConnected() {
    Events().UpdateConnection(true);
    ResetProtocol();
    ClearDeviceRecord();
    state.commandIndex = 0;
    state.commandCount = 0;
    state.commandCount = BuildReadEnvCommands();
    state.readingEnv = true;
    // A version read of an earlier camera no longer applies, and its flag would
    // have this camera's environment text collected twice.
    state.readingVersion = false;
    SendCommandHeader();
}

void OnDeviceDisconnected() {
    Events().UpdateConnection(false);
    ResetProtocol();
    ResetModules();
}

bool IsUpdateFileReady() {
    return state.filePath != nullptr;
}

bool IsUpdateFinished() {
    return state.finished;
}

void ResetProtocolStateForTesting() {
    EndDataTask();
    ResetProtocol();
    state.receiver = nullptr;
    state.readingVersion = false;
    state.finished = false;
    state.pendingReset = false;
    state.resetPath.reset();
    state.fpgaQueryPause = std::chrono::milliseconds(1000);
}
