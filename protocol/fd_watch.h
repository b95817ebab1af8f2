#pragma once

#include <functional>

// Runs a callback on the main thread whenever a file descriptor is readable (or
// reports an error or hang-up). The window implements it on its event loop; a
// headless driver can implement it on poll().
class FdWatch {
  public:
    virtual ~FdWatch() = default;
    virtual void Watch(int fd, std::function<void()> onReady) = 0;
    // Stops watching; safe to call from within that descriptor's own callback.
    virtual void Unwatch(int fd) = 0;
};
