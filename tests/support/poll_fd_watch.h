// An FdWatch on poll(), for tests and headless drivers: RunOnce waits for the watched
// descriptors and runs the callbacks of the ready ones on the calling thread, which
// thereby is the protocol's main thread.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "fd_watch.h"

class PollFdWatch : public FdWatch {
  public:
    // Watching a descriptor again replaces its callback.
    void Watch(int fd, std::function<void()> onReady) override;
    void Unwatch(int fd) override;

    // Waits up to timeout for a watched descriptor to be readable (or to report an
    // error or hang-up) and runs the callbacks of all that are. A callback may watch
    // and unwatch descriptors, its own included. Returns how many callbacks ran.
    int RunOnce(std::chrono::milliseconds timeout);
    // Runs until predicate() holds or timeout has passed; returns predicate().
    bool RunUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
    // Runs until a wait of quiet passes with no callback, or timeout passes. False on
    // timeout.
    bool RunUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);

    bool IsWatched(int fd) const;
    size_t WatchedCount() const { return entries_.size(); }

  private:
    struct Entry {
        int fd;
        uint64_t serial;  // tells a re-watched descriptor from the one polled
        std::function<void()> onReady;
    };

    std::vector<Entry> entries_;
    std::vector<pollfd> polled_;
    std::vector<uint64_t> polledSerials_;
    uint64_t nextSerial_ = 1;
};
