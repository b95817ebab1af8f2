// The module data transfer task: streams one module's data from the accepted package
// on a worker thread, queues the module's following commands and closes the block.
#include <algorithm>
#include <cstring>
#include <system_error>

#include "command_builders.h"
#include "module_records.h"
#include "package_file.h"
#include "protocol.h"
#include "protocol_internal.h"
#include "protocol_testing.h"

namespace {

using Guard = std::lock_guard<std::mutex>;

// Under the lock: a camera event has ended this task.
bool TaskEnded(const ProtocolStateData& s) {
    return s.generation.load() != s.taskGeneration;
}

// Marks the task gone on every way out of it.
struct TaskExit {
    ~TaskExit() {
        ProtocolStateData& s = ProtocolState();
        {
            Guard guard(s.lock);
            s.transferActive = false;
        }
        s.taskRunning.store(false);
    }
};

struct TaskInput {
    std::unique_ptr<char[]> path;
    int32_t dataOffset = 0;
    uint8_t id = 0;
    uint32_t size = 0;
};

bool TakeTaskInput(TaskInput& in) {
    ProtocolStateData& s = ProtocolState();
    Guard guard(s.lock);
    if (TaskEnded(s) || !s.filePath) {
        return false;
    }
    in.path = CopyPath(s.filePath.get());
    in.dataOffset = s.dataOffset;
    in.id = GetUpdateModule(s.moduleIndex);
    in.size = GetFileModuleSize(in.id);
    return in.path != nullptr;
}

// Sends the module's bytes in reports of size - 1 bytes, the last one shorter. Bytes
// the file no longer holds go out as zeros. False when the task has been ended.
bool StreamModule(FILE* file, ReportBuffer& buffer, uint32_t moduleSize) {
    ProtocolStateData& s = ProtocolState();
    const auto chunk = static_cast<uint32_t>(buffer.size - 1);
    uint8_t* data = buffer.data.get();
    uint32_t sent = 0;
    while (sent < moduleSize) {
        const uint32_t length = std::min(chunk, moduleSize - sent);
        const size_t got = std::fread(data, 1, length, file);
        static_cast<void>(got);  // a short read sends zeros in its place
        {
            Guard guard(s.lock);
            if (TaskEnded(s)) {
                return false;
            }
            SendReport(data, length);
        }
        sent += length;
        std::memset(data, 0, length);
    }
    return true;
}

// Queues the module's script, its environment lines and the next module's fill
// command, moves on to the next module and sends the block's closing header.
void CloseBlock(uint8_t id, uint32_t moduleSize) {
    ProtocolStateData& s = ProtocolState();
    Guard guard(s.lock);
    if (TaskEnded(s)) {
        return;
    }
    s.commandIndex = 0;
    s.commandCount = 0;
    s.commandCount = BuildScriptCommands(id);
    s.commandCount = BuildWriteEnvCommands(true, id);
    s.moduleIndex += 1;
    if (s.moduleIndex < s.moduleCount) {
        s.commandCount = BuildFillBufferCommand(true, GetUpdateModule(s.moduleIndex));
    }
    SendHeader(ReportConfirm, CodeData, moduleSize);
    s.transferActive = false;
}

}  // namespace

void SendModuleData() {
    TaskExit exit;
    TaskInput in;
    if (!TakeTaskInput(in)) {
        return;
    }
    PackageFile file = OpenPackage(in.path.get());
    if (!file) {
        return;
    }
    // Nothing rewrites the package record while a task exists: camera events end
    // the task before their resets, and checks are refused during an update.
    if (!SeekToModuleData(file.get(), in.dataOffset, in.id)) {
        return;
    }
    {
        ReportBuffer buffer = AllocReportBuffer();
        if (!buffer.data || buffer.size < 2) {
            return;
        }
        if (!StreamModule(file.get(), buffer, in.size)) {
            return;
        }
    }
    CloseBlock(in.id, in.size);
}

void StartDataTask() {
    ProtocolStateData& s = ProtocolState();
    if (s.task.joinable()) {
        s.task.join();  // the previous block's task, which has ended
    }
    {
        Guard guard(s.lock);
        s.taskGeneration = s.generation.load();
        s.transferActive = true;
    }
    s.taskRunning.store(true);
    try {
        s.task = std::thread(SendModuleData);
    } catch (const std::system_error&) {
        // No thread: the block is not sent, as when its data cannot be read.
        {
            Guard guard(s.lock);
            s.transferActive = false;
        }
        s.taskRunning.store(false);
    }
}

void EndDataTask() {
    ProtocolStateData& s = ProtocolState();
    s.generation.fetch_add(1);
    if (s.task.joinable()) {
        s.task.join();
    }
}

bool IsDataTaskRunning() {
    return ProtocolState().taskRunning.load();
}

void WaitForDataTask() {
    ProtocolStateData& s = ProtocolState();
    if (s.task.joinable()) {
        s.task.join();
    }
}
