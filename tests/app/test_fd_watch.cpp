// The window's FdWatch on the Qt event loop, driven by a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <QtTest/QTest>
#include <array>

#include "app_fixture.h"
#include "qt_fd_watch.h"

namespace {

// Owns both ends of a pipe. They are non-blocking, so that reading an empty pipe returns at once
// instead of stopping the event loop.
class Pipe {
  public:
    Pipe() { EXPECT_EQ(pipe2(fds_.data(), O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe() {
        CloseWriter();
        close(fds_[0]);
    }
    // A copy would close the same descriptors a second time.
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int Reader() const { return fds_[0]; }
    void Write() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }
    // Reads until nothing is left. An unread byte keeps the descriptor readable, and the watch
    // would run the callback again.
    void Drain() {
        char buffer[16];
        while (read(fds_[0], buffer, sizeof buffer) > 0) {
        }
    }
    void CloseWriter() {
        if (fds_[1] >= 0) {
            close(fds_[1]);
            // Marks the end as closed, so the destructor doesn't close it twice.
            fds_[1] = -1;
        }
    }

  private:
    std::array<int, 2> fds_{-1, -1};
};

TEST(QtFdWatch, RunsTheCallbackWhileReadable) {
    QtFdWatch watch;
    Pipe pipe;
    int calls = 0;
    watch.Watch(pipe.Reader(), [&] {
        ++calls;
        pipe.Drain();
    });
    QTest::qWait(30);
    EXPECT_EQ(calls, 0) << "nothing to read yet";
    pipe.Write();
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 2000));
    pipe.Write();
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 2; }, 2000));
}

// A closed writer leaves the reader readable for good, and draining can't clear that, so the
// callback has to unwatch.
TEST(QtFdWatch, HangUpCounts) {
    QtFdWatch watch;
    Pipe pipe;
    bool called = false;
    watch.Watch(pipe.Reader(), [&] {
        called = true;
        watch.Unwatch(pipe.Reader());
    });
    pipe.CloseWriter();
    EXPECT_TRUE(QTest::qWaitFor([&] { return called; }, 2000));
}

TEST(QtFdWatch, UnwatchFromItsOwnCallbackStopsIt) {
    QtFdWatch watch;
    Pipe pipe;
    int calls = 0;
    watch.Watch(pipe.Reader(), [&] {
        ++calls;
        watch.Unwatch(pipe.Reader());  // the data stays unread
    });
    pipe.Write();
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls > 0; }, 2000));
    // Gives a second call time to happen: the byte is still unread, so only Unwatch keeps the
    // count at 1.
    QTest::qWait(50);
    EXPECT_EQ(calls, 1);
}

TEST(QtFdWatch, WatchingAgainReplacesTheCallback) {
    QtFdWatch watch;
    Pipe pipe;
    int first = 0;
    int second = 0;
    watch.Watch(pipe.Reader(), [&] { ++first; });
    watch.Watch(pipe.Reader(), [&] {
        ++second;
        pipe.Drain();
    });
    pipe.Write();
    EXPECT_TRUE(QTest::qWaitFor([&] { return second == 1; }, 2000));
    EXPECT_EQ(first, 0);
    watch.Unwatch(pipe.Reader());
    watch.Unwatch(pipe.Reader());  // twice is harmless
    pipe.Write();
    QTest::qWait(50);
    EXPECT_EQ(second, 1);
}

// The first callback is replaced while it is still running. It leaves the byte unread, so the new
// callback runs from the same single write and drains it, and the first stays at one call.
TEST(QtFdWatch, ReplacingFromWithinTheCallback) {
    QtFdWatch watch;
    Pipe pipe;
    int first = 0;
    int second = 0;
    watch.Watch(pipe.Reader(), [&] {
        ++first;
        watch.Watch(pipe.Reader(), [&] {
            ++second;
            pipe.Drain();
        });
    });
    pipe.Write();
    EXPECT_TRUE(QTest::qWaitFor([&] { return second == 1; }, 2000));
    EXPECT_EQ(first, 1);
}

}  // namespace
