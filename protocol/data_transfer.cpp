// The module data transfer task: streams one module's data from the accepted package
// on a worker thread, queues the module's following commands and closes the block.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "command_builders.h"
#include "crc32.h"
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

// Readable while a stop of the task waits for the main thread; made once, kept for
// the life of the process.
int stopEventFd = -1;

constexpr const char* kStopLine1 = "This file is broken.";
// The camera still waits inside the open block, for data that will not come.
constexpr const char* kStopLine2 = "Please reconnect R27 and try again.";

void WakeMainThread() {
    const uint64_t one = 1;
    // Only a full counter refuses, and a full one is readable all the same.
    while (write(stopEventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void DrainStopEvents() {
    uint64_t count = 0;
    while (read(stopEventFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// The block is given up: nothing of it is sent any more, and the window must hear of it.
// A task that a camera event has ended reports nothing; the event's reset speaks for it.
void ReportTaskStop() {
    ProtocolStateData& s = ProtocolState();
    Guard guard(s.lock);
    if (TaskEnded(s)) {
        return;
    }
    s.taskStopped = true;
    WakeMainThread();
}

// On the main thread, in the loop's own turn.
void OnTaskStopEvent() {
    DrainStopEvents();
    ProtocolStateData& s = ProtocolState();
    {
        Guard guard(s.lock);
        if (!s.taskStopped) {
            return;  // a camera event came first
        }
        s.taskStopped = false;
    }
    s.updateRunning = false;
    Events().DisplayFailStr(kStopLine1, kStopLine2);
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
    uint32_t crc = 0;  // what the check found in the package
    uint64_t generation = 0;
};

bool TakeTaskInput(TaskInput& in) {
    ProtocolStateData& s = ProtocolState();
    Guard guard(s.lock);
    if (TaskEnded(s) || !s.filePath) {
        return false;
    }
    in.generation = s.taskGeneration;
    in.path = CopyPath(s.filePath.get());
    in.dataOffset = s.dataOffset;
    in.id = GetUpdateModule(s.moduleIndex);
    const ModuleEntry* entry = FindFileModule(in.id);
    if (entry == nullptr) {
        return false;
    }
    in.size = entry->size;
    in.crc = entry->crc;
    return in.path != nullptr;
}

// The file is read a whole number of reports at a time, so that one read and one pass
// of the CRC kernel serve many reports.
constexpr uint32_t kChunkTarget = 64 * 1024;

struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    uint32_t reportData = 0;  // bytes of module data one report carries
    uint32_t size = 0;        // a whole number of reports
};

Chunk TakeChunk() {
    Chunk chunk;
    const int32_t reportSize = OutputReportSize();
    if (reportSize < 2) {
        return chunk;  // no room for data in a report
    }
    chunk.reportData = static_cast<uint32_t>(reportSize - 1);
    chunk.size = std::max<uint32_t>(1, kChunkTarget / chunk.reportData) * chunk.reportData;
    chunk.data.reset(new (std::nothrow) uint8_t[chunk.size]);
    return chunk;
}

// Sends one chunk in reports of reportData bytes, the last one shorter. False when the
// task has been ended.
// The data reports take no lock: on USB a report takes about a millisecond, and the
// main thread needs the lock for every input report. A camera event that ends the task
// meanwhile waits for it to stop, so a send begun before it still lands before the reset.
bool SendChunk(const Chunk& chunk, uint32_t length, uint64_t generation) {
    const ProtocolStateData& s = ProtocolState();
    for (uint32_t at = 0; at < length; at += chunk.reportData) {
        const uint32_t report = std::min(chunk.reportData, length - at);
        if (s.generation.load() != generation) {
            return false;
        }
        SendReport(chunk.data.get() + at, report);
    }
    return true;
}

// Streams the module's bytes and answers whether they are the bytes the check accepted.
// A package that has changed since must not reach the camera's flash: a short read
// stops the stream before anything from it is sent, and a wrong CRC-32 leaves the block
// unclosed, so the camera runs none of the module's commands.
bool StreamModule(FILE* file, const Chunk& chunk, const TaskInput& in) {
    uint32_t crc = 0;
    uint32_t read = 0;
    while (read < in.size) {
        const uint32_t length = std::min(chunk.size, in.size - read);
        if (std::fread(chunk.data.get(), 1, length, file) != length) {
            return false;
        }
        crc = Crc32Update(crc, chunk.data.get(), length);
        read += length;
        if (!SendChunk(chunk, length, in.generation)) {
            return false;
        }
    }
    return crc == in.crc;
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

// True once the block has been closed (or a camera event has ended the task).
bool TransferModule() {
    TaskInput in;
    if (!TakeTaskInput(in)) {
        return false;
    }
    PackageFile file = OpenPackage(in.path.get());
    if (!file) {
        return false;
    }
    // Nothing rewrites the package record while a task exists: camera events end
    // the task before their resets, and checks are refused during an update.
    if (!SeekToModuleData(file.get(), in.dataOffset, in.id)) {
        return false;
    }
    {
        const Chunk chunk = TakeChunk();
        if (!chunk.data || !StreamModule(file.get(), chunk, in)) {
            return false;
        }
    }
    CloseBlock(in.id, in.size);
    return true;
}

}  // namespace

void SendModuleData() {
    TaskExit exit;
    if (!TransferModule()) {
        ReportTaskStop();
    }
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
        ReportTaskStop();
    }
}

bool WatchDataTaskEvents(FdWatch& watch) {
    if (stopEventFd < 0) {
        stopEventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopEventFd < 0) {
            return true;
        }
    }
    watch.Watch(stopEventFd, OnTaskStopEvent);
    return false;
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
