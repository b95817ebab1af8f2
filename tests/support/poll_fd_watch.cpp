/*
 * Waits on the watched descriptors with poll() and runs their callbacks on the calling thread.
 * RunOnce works from a snapshot of descriptors and serials, because callbacks may change the
 * entries while it goes through the results. The two longer waits are loops around it. No lock
 * guards the lists, so all calls belong on one thread.
 */
#include "poll_fd_watch.h"

#include <algorithm>

void PollFdWatch::Watch(int fd, std::function<void()> onReady) {
    // Keeps one entry per descriptor. The new serial stops a result polled for the old entry from
    // reaching the new callback.
    Unwatch(fd);
    entries_.push_back({fd, nextSerial_++, std::move(onReady)});
}

void PollFdWatch::Unwatch(int fd) {
    std::erase_if(entries_, [fd](const Entry& entry) { return entry.fd == fd; });
}

bool PollFdWatch::IsWatched(int fd) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [fd](const Entry& entry) { return entry.fd == fd; });
}

int PollFdWatch::RunOnce(std::chrono::milliseconds timeout) {
    polled_.clear();
    polledSerials_.clear();
    for (const Entry& entry : entries_) {
        polled_.push_back({entry.fd, POLLIN | POLLPRI, 0});
        polledSerials_.push_back(entry.serial);
    }
    const int ready = poll(polled_.data(), polled_.size(), static_cast<int>(timeout.count()));
    // A failed or interrupted poll is treated like a timeout: no callback runs.
    if (ready <= 0) {
        return 0;
    }
    int ran = 0;
    for (size_t i = 0; i < polled_.size(); ++i) {
        if (polled_[i].revents == 0) {
            continue;
        }
        // The entry may have gone, or been replaced, by an earlier callback.
        const uint64_t serial = polledSerials_[i];
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [serial](const Entry& entry) { return entry.serial == serial; });
        if (it == entries_.end()) {
            continue;
        }
        std::function<void()> onReady = it->onReady;  // the callback may unwatch itself
        onReady();
        ++ran;
    }
    return ran;
}

bool PollFdWatch::RunUntil(const std::function<bool()>& predicate,
                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Tested before the clock, so a predicate that already holds succeeds even with a timeout of
    // zero.
    while (!predicate()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Waits in slices of at most 10 ms, since the predicate may come true through another
        // thread without any descriptor becoming ready.
        RunOnce(std::min(left, std::chrono::milliseconds(10)));
    }
    return true;
}

bool PollFdWatch::RunUntilQuiet(std::chrono::milliseconds quiet,
                                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round with a callback starts the quiet period afresh. The deadline is checked only
        // between rounds, so the last wait may run past it.
        if (RunOnce(quiet) == 0) {
            return true;
        }
    }
    return false;
}
