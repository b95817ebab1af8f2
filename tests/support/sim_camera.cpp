// The simulated camera behind the report link, for in-process protocol tests.
#include "sim_camera.h"

#include <utility>

#include "protocol.h"
#include "protocol_testing.h"

namespace {
// Only Queue notifies queued_; the end of a data transfer task does not. Waits are therefore cut
// into slices, so that the pump loops look at the task's state again.
constexpr auto kWaitSlice = std::chrono::milliseconds(5);
}

// The queue's members are constructed after core_, so the core must not call this sink from its
// constructor.
SimCamera::SimCamera(SimCameraConfig config)
    : core_(std::move(config),
            [this](const uint8_t* data, uint32_t length) { Queue(data, length); }) {}

SimCamera::~SimCamera() {
    if (attached_)
        Detach();
}

bool SimCamera::SetReport(const uint8_t* data, uint32_t length) {
    // Replies come back through Queue while this lock is held, so the lock order is coreMutex_,
    // then queueMutex_. When the call returns, the replies to this report are already queued.
    std::lock_guard<std::mutex> lock(coreMutex_);
    if (failSends_ > 0) {
        --failSends_;
        ++refused_;
        return false;
    }
    core_.OnOutputReport(data, length);
    return true;
}

void SimCamera::Queue(const uint8_t* data, uint32_t length) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.emplace_back(data, data + length);
    }
    queued_.notify_all();
}

void SimCamera::DropQueued() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.clear();
}

bool SimCamera::Attach() {
    {
        std::lock_guard<std::mutex> lock(coreMutex_);
        core_.ClearRestart();
    }
    // Must come before AttachCamera: replies to anything the protocol sends from inside that call
    // belong to the new session and have to stay queued.
    DropQueued();
    attached_ = AttachCamera(*this, static_cast<int32_t>(core_.Config().outputReportSize));
    return attached_;
}

void SimCamera::Detach() {
    if (attached_)
        DetachCamera();
    attached_ = false;
    // Done last, so replies to anything sent during the detach are dropped too.
    DropQueued();
}

bool SimCamera::DeliverOne() {
    std::vector<uint8_t> report;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (queue_.empty())
            return false;
        report = std::move(queue_.front());
        queue_.pop_front();
    }
    // No lock held: the protocol answers from inside, through SetReport.
    OnInputReport(report.data(), static_cast<uint32_t>(report.size()));
    return true;
}

// The camera will send nothing more on its own.
bool SimCamera::Quiet() {
    std::lock_guard<std::mutex> lock(coreMutex_);
    return core_.Restarted() || core_.Vanished();
}

bool SimCamera::WaitForReport(std::chrono::steady_clock::time_point deadline) {
    // The deadline is checked on entry only, so a wait may overrun it by one slice. True means
    // "look again", not that a report has come.
    if (std::chrono::steady_clock::now() >= deadline)
        return false;
    std::unique_lock<std::mutex> lock(queueMutex_);
    queued_.wait_for(lock, kWaitSlice, [this] { return !queue_.empty(); });
    return true;
}

bool SimCamera::Pump(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The task's state is read before the queue: a task that has ended has queued
        // every reply that its sends caused.
        const bool taskRunning = IsDataTaskRunning();
        // Delivery comes before the deadline check, so the limit counts only once the queue is
        // empty.
        if (DeliverOne())
            continue;
        if (!taskRunning)
            return true;
        if (!WaitForReport(deadline))
            return false;
    }
}

bool SimCamera::PumpUntil(const std::function<bool()>& predicate,
                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Tested before each delivery: reports queued behind the one that fulfilled the predicate stay
    // queued for the next call.
    while (!predicate()) {
        const bool taskRunning = IsDataTaskRunning();
        if (DeliverOne())
            continue;
        // Unlike in Pump, the lack of a task does not end the wait, since a report may still be
        // caused from another thread.
        if (!taskRunning && Quiet())
            return predicate();
        if (!WaitForReport(deadline))
            return predicate();
    }
    return true;
}

size_t SimCamera::QueuedReports() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queue_.size();
}

void SimCamera::FailSends(int count) {
    std::lock_guard<std::mutex> lock(coreMutex_);
    failSends_ = count;
}

int SimCamera::RefusedSends() const {
    std::lock_guard<std::mutex> lock(coreMutex_);
    return refused_;
}
