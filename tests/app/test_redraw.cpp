// Which window operations redraw their control at once (they may run while a package
// check holds the main thread) and which leave it to the next display pass.
#include <QEvent>
#include <QObject>
#include <QWidget>
#include <QtTest/QTest>
#include <functional>
#include <ostream>
#include <string>

#include "app_fixture.h"

namespace {

// Checks whether an operation has painted its control by the time it returns or leaves that to the
// event loop. Each row names a page, an action and the widget to watch. The test brings the window
// to rest, attaches an event filter that counts paint events on that widget, runs the action and
// reads the count before any other events are processed.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget& widget) { widget.installEventFilter(this); }
    int count = 0;

  protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        count += event->type() == QEvent::Paint ? 1 : 0;
        // False passes the event on; true would swallow it and the widget would not be painted.
        return false;
    }
};

enum class Target { Line1, Line2, Line3, Forward, Bar, Text };

struct RedrawCase {
    const char* name;
    int page;
    std::function<void(AppDelegate&)> action;
    Target target;
    bool atOnce;
};

void PrintTo(const RedrawCase& c, std::ostream* os) {
    *os << c.name;
}

QWidget& TargetOf(AppDelegate& app, Target target) {
    switch (target) {
        case Target::Line1:
            return *app.lblCheckResult1;
        case Target::Line2:
            return *app.lblCheckResult2;
        case Target::Line3:
            return *app.lblCheckResult3;
        case Target::Forward:
            return *app.Button2;
        case Target::Bar:
            return *app.ProgressBar;
        case Target::Text:
            return *app.lblTimeRemain;
    }
    // Not reached for the enum's six values, which all return above; it gives the function a
    // result on every path.
    return *app.window;
}

void ShowResult(AppDelegate& app) {
    app.DisplayFileParseResult("one", "two", "three");
}

const RedrawCase kRedrawCases[] = {
    {"ResultLine1", 5, ShowResult, Target::Line1, true},
    {"ResultLine2", 5, ShowResult, Target::Line2, true},
    {"ResultLine3", 5, ShowResult, Target::Line3, true},
    {"ReadyDownload", 5, [](AppDelegate& app) { app.ReadyDownload(true); }, Target::Forward, true},
    {"InitProgress", 6, [](AppDelegate& app) { app.InitProgress(20000.0); }, Target::Bar, true},
    {"Tick", 6, [](AppDelegate& app) { app.onTick(); }, Target::Bar, true},
    {"FinishProgress", 6, [](AppDelegate& app) { app.FinishProgress(); }, Target::Bar, true},
    {"RemainTimeText", 6, [](AppDelegate& app) { app.UpdateRemainTime(5000); }, Target::Text, true},
    // On its own: in UpdateRemainTime the text's redraw that follows paints the bar too.
    {"UpdateProgressWaits", 6, [](AppDelegate& app) { app.UpdateProgress(5000); }, Target::Bar,
     false},
    {"DisplayRemainTime", 6, [](AppDelegate& app) { app.DisplayRemainTime(1234); }, Target::Text,
     true},
};

class RedrawTest : public AppTest, public ::testing::WithParamInterface<RedrawCase> {};

TEST_P(RedrawTest, PaintsAtOnceOrAtTheNextPass) {
    const RedrawCase& c = GetParam();
    ShowPage(c.page);
    // Gives the bar a total of 100 tenths, so the actions have a range to move it in.
    App().InitProgress(10000.0);
    App().StopProgress();  // no tick may paint the bar meanwhile
    ShowActiveWindow();
    QTest::qWait(50);  // every pending paint done

    QWidget& target = TargetOf(App(), c.target);
    // Attached only after the wait, so paints left over from showing the window are not counted.
    PaintCounter paints(target);
    c.action(App());
    if (c.atOnce) {
        // More than one paint is fine, as one call may redraw the control several times.
        EXPECT_GE(paints.count, 1) << "painted before the call returned";
    } else {
        EXPECT_EQ(paints.count, 0) << "not painted before the call returned";
        // qWaitFor runs the event loop, where the postponed paint takes place, and gives up after
        // two seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return paints.count > 0; }, 2000))
            << "painted at the next display pass";
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, RedrawTest, ::testing::ValuesIn(kRedrawCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
