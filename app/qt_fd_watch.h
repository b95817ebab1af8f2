// FdWatch on the Qt event loop: each watched descriptor gets a read notifier, which
// also fires on an error or hang-up.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <unordered_map>

#include "fd_watch.h"

class QSocketNotifier;

class QtFdWatch : public FdWatch {
  public:
    QtFdWatch();
    ~QtFdWatch() override;
    QtFdWatch(const QtFdWatch&) = delete;
    QtFdWatch& operator=(const QtFdWatch&) = delete;

    void Watch(int fd, std::function<void()> onReady) override;
    void Unwatch(int fd) override;

  private:
    struct Entry {
        std::function<void()> onReady;
        QSocketNotifier* notifier = nullptr;  // child of owner_
    };

    QObject owner_;  // parent of every notifier, so that none outlives the watch
    std::unordered_map<int, std::shared_ptr<Entry>> entries_;
};
