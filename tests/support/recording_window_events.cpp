#include "recording_window_events.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

namespace {

// Building a std::string from a null pointer is undefined, so a null text is kept as "(null)". The
// copy also frees the record from the sender's buffer.
std::string Text(const char* s) {
    return s != nullptr ? s : "(null)";
}

}  // namespace

std::string RecordingWindowEvents::Event::ToString() const {
    char number[64];
    switch (kind) {
        case Kind::UpdateConnection:
            return std::string("UpdateConnection(") + (flag ? "true" : "false") + ")";
        case Kind::ReadyDownload:
            return std::string("ReadyDownload(") + (flag ? "true" : "false") + ")";
        case Kind::DisplayFileParseResult:
            return "DisplayFileParseResult(" + str1 + "|" + str2 + "|" + str3 + ")";
        case Kind::InitProgress:
            std::snprintf(number, sizeof number, "%.0f", totalMs);
            return std::string("InitProgress(") + number + ")";
        case Kind::UpdateRemainTime:
            std::snprintf(number, sizeof number, "%" PRIu32, remainMs);
            return std::string("UpdateRemainTime(") + number + ")";
        case Kind::DisplayFinishStr:
            return "DisplayFinishStr()";
        case Kind::DisplayFailStr:
            return "DisplayFailStr(" + str1 + "|" + str2 + ")";
    }
    return "?";
}

void RecordingWindowEvents::UpdateConnection(bool connected) {
    Event event;
    event.kind = Kind::UpdateConnection;
    event.flag = connected;
    Record(std::move(event));
}

void RecordingWindowEvents::ReadyDownload(bool ready) {
    Event event;
    event.kind = Kind::ReadyDownload;
    event.flag = ready;
    Record(std::move(event));
}

void RecordingWindowEvents::DisplayFileParseResult(const char* str1, const char* str2,
                                                   const char* str3) {
    Event event;
    event.kind = Kind::DisplayFileParseResult;
    event.str1 = Text(str1);
    event.str2 = Text(str2);
    event.str3 = Text(str3);
    Record(std::move(event));
}

void RecordingWindowEvents::InitProgress(double totalMs) {
    Event event;
    event.kind = Kind::InitProgress;
    event.totalMs = totalMs;
    Record(std::move(event));
}

void RecordingWindowEvents::UpdateRemainTime(uint32_t remainMs) {
    Event event;
    event.kind = Kind::UpdateRemainTime;
    event.remainMs = remainMs;
    Record(std::move(event));
}

void RecordingWindowEvents::DisplayFinishStr() {
    Event event;
    event.kind = Kind::DisplayFinishStr;
    Record(std::move(event));
}

void RecordingWindowEvents::DisplayFailStr(const char* str1, const char* str2) {
    Event event;
    event.kind = Kind::DisplayFailStr;
    event.str1 = Text(str1);
    event.str2 = Text(str2);
    Record(std::move(event));
}

std::vector<RecordingWindowEvents::Event> RecordingWindowEvents::Recorded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<std::string> RecordingWindowEvents::Log() const {
    std::vector<std::string> log;
    // Recorded() returns a copy that lives for the whole loop, so the texts are built with the
    // lock already released.
    for (const Event& event : Recorded()) {
        log.push_back(event.ToString());
    }
    return log;
}

std::vector<RecordingWindowEvents::Event> RecordingWindowEvents::OfKind(Kind kind) const {
    std::vector<Event> found;
    for (const Event& event : Recorded()) {
        if (event.kind == kind) {
            found.push_back(event);
        }
    }
    return found;
}

std::optional<RecordingWindowEvents::Event> RecordingWindowEvents::Last(Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searched from the back, so the newest event of the kind is found first.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->kind == kind) {
            return *it;
        }
    }
    return std::nullopt;
}

size_t RecordingWindowEvents::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

void RecordingWindowEvents::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

void RecordingWindowEvents::SetObserver(std::function<void(const Event&)> observer) {
    // Passing nullptr stores an empty function, which Record skips.
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

void RecordingWindowEvents::Record(Event event) {
    // Copied under the lock but called after it is released: an observer that calls Log() or
    // Count() would otherwise lock this non-recursive mutex twice. The copy also stays valid when
    // the observer replaces itself.
    std::function<void(const Event&)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        observer = observer_;
    }
    if (observer) {
        observer(event);
    }
}
