// A receiver of window events that records every event, in order, for tests and test
// tools. Each event also has a short text form for whole-sequence comparisons:
//   UpdateConnection(true)  ReadyDownload(false)  DisplayFileParseResult(a|b|c)
//   InitProgress(1234)  UpdateRemainTime(0)  DisplayFinishStr()  DisplayFailStr(a|b)
//
// Thread-safe: the protocol sends events on the main thread only, but a test may read
// the record from another one.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "window_events.h"

class RecordingWindowEvents : public WindowEvents {
  public:
    enum class Kind {
        UpdateConnection,
        ReadyDownload,
        DisplayFileParseResult,
        InitProgress,
        UpdateRemainTime,
        DisplayFinishStr,
        DisplayFailStr,
    };

    struct Event {
        Kind kind = Kind::DisplayFinishStr;
        bool flag = false;             // UpdateConnection, ReadyDownload
        std::string str1, str2, str3;  // DisplayFileParseResult; DisplayFailStr: 1 and 2
        double totalMs = 0;            // InitProgress
        uint32_t remainMs = 0;         // UpdateRemainTime
        std::string ToString() const;
    };

    void UpdateConnection(bool connected) override;
    void ReadyDownload(bool ready) override;
    void DisplayFileParseResult(const char* str1, const char* str2, const char* str3) override;
    void InitProgress(double totalMs) override;
    void UpdateRemainTime(uint32_t remainMs) override;
    void DisplayFinishStr() override;
    void DisplayFailStr(const char* str1, const char* str2) override;

    std::vector<Event> Recorded() const;
    // The text form of every event, in order.
    std::vector<std::string> Log() const;
    std::vector<Event> OfKind(Kind kind) const;
    std::optional<Event> Last(Kind kind) const;
    size_t Count() const;
    void Clear();

    // Runs after each event has been recorded, on the thread that sent it (for tests
    // that ask the protocol something while an event is delivered). No lock is held.
    void SetObserver(std::function<void(const Event&)> observer);

  private:
    void Record(Event event);

    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::function<void(const Event&)> observer_;
};

// Sets an observer for its own lifetime. Declare it after whatever the observer uses
// (and after the camera, whose removal at the end of a scope also sends events).
class ScopedObserver {
  public:
    ScopedObserver(RecordingWindowEvents& events,
                   std::function<void(const RecordingWindowEvents::Event&)> observer)
        : events_(events) {
        events_.SetObserver(std::move(observer));
    }
    ~ScopedObserver() { events_.SetObserver(nullptr); }
    ScopedObserver(const ScopedObserver&) = delete;
    ScopedObserver& operator=(const ScopedObserver&) = delete;

  private:
    RecordingWindowEvents& events_;
};
