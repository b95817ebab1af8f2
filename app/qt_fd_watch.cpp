#include "qt_fd_watch.h"

#include <QSocketNotifier>

QtFdWatch::QtFdWatch() = default;

QtFdWatch::~QtFdWatch() = default;  // owner_ deletes the notifiers

void QtFdWatch::Watch(int fd, std::function<void()> onReady) {
    Unwatch(fd);
    auto entry = std::make_shared<Entry>();
    entry->onReady = std::move(onReady);
    entry->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &owner_);
    // The callback may unwatch its own descriptor: the entry it runs from stays alive
    // until it returns, and the notifier is deleted only once control is back in the loop.
    std::weak_ptr<Entry> weak = entry;
    QObject::connect(entry->notifier, &QSocketNotifier::activated, &owner_, [weak] {
        if (const std::shared_ptr<Entry> running = weak.lock()) {
            running->onReady();
        }
    });
    entries_[fd] = std::move(entry);
}

void QtFdWatch::Unwatch(int fd) {
    const auto found = entries_.find(fd);
    if (found == entries_.end()) {
        return;
    }
    found->second->notifier->setEnabled(false);
    found->second->notifier->deleteLater();
    entries_.erase(found);
}
