// The progress bar and the remaining-time text.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QtTest/QTest>

#include "app_fixture.h"

namespace {

// Checks the model behind the progress bar and the remaining-time text, which counts in tenths of
// a second. InitProgress takes the total in milliseconds and starts the timer, UpdateRemainTime
// sets the position to the total less the time left, and onTick moves it on by one up to the
// total. The tests start on page 6, because the bar moves only there. Most call onTick themselves,
// and one lets the real timer run to check its pace.
class ProgressTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        ShowPage(6);
    }
    QString Text() { return App().lblTimeRemain->text(); }
    int Bar() { return App().ProgressBar->value(); }
    // Direct calls make the number of ticks exact; the real timer fires only when events are
    // processed.
    void Ticks(int count) {
        for (int i = 0; i < count; ++i) {
            App().onTick();
        }
    }
    int ActiveTimers() {
        // An object passed to deleteLater() lives on until this event is handled, so a replaced
        // timer would otherwise still be found among the children.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        int active = 0;
        for (const QTimer* timer : App().findChildren<QTimer*>()) {
            active += timer->isActive() ? 1 : 0;
        }
        return active;
    }
};

TEST_F(ProgressTest, WorkedExampleOfTwelveSeconds) {
    App().InitProgress(12345.0);
    EXPECT_DOUBLE_EQ(App().ProgressMaximum(), 123.45);
    EXPECT_DOUBLE_EQ(App().ProgressValue(), 0.0);
    EXPECT_NE(App().repeatingTimer, nullptr);

    // The time left is cut to whole tenths: 12345 ms gives 123, so the position is 123.45 - 123 =
    // 0.45 and the text shows 123 / 10 = 12 seconds.
    App().UpdateRemainTime(12345);
    EXPECT_NEAR(App().ProgressValue(), 0.45, 1e-9);
    EXPECT_EQ(Text(), QStringLiteral("12 sec"));

    Ticks(9);
    EXPECT_NEAR(App().ProgressValue(), 9.45, 1e-9);
    EXPECT_EQ(Text(), QStringLiteral("12 sec")) << "the text changes on every tenth tick";
    Ticks(1);
    EXPECT_NEAR(App().ProgressValue(), 10.45, 1e-9);
    EXPECT_EQ(Text(), QStringLiteral("11 sec"));
    // That makes 120 ticks: the position is 120.45 and the 3 tenths left show as 0 seconds. Three
    // more ticks reach the total exactly.
    Ticks(110);
    EXPECT_EQ(Text(), QStringLiteral("0 sec"));
    Ticks(3);
    EXPECT_DOUBLE_EQ(App().ProgressValue(), 123.45);
    EXPECT_EQ(Bar(), AppDelegate::kProgressBarSteps);
    Ticks(20);
    EXPECT_DOUBLE_EQ(App().ProgressValue(), 123.45) << "the bar stays full";
    EXPECT_EQ(Text(), QStringLiteral("0 sec"));

    App().UpdateRemainTime(0);
    EXPECT_DOUBLE_EQ(App().ProgressValue(), 123.45);
    EXPECT_EQ(Text(), QStringLiteral("0 sec"));
    App().FinishProgress();
    EXPECT_EQ(App().repeatingTimer, nullptr);
    EXPECT_EQ(ActiveTimers(), 0);
    EXPECT_EQ(Bar(), AppDelegate::kProgressBarSteps);
}

TEST_F(ProgressTest, BarShowsTheModelOnAFixedRange) {
    App().InitProgress(10000.0);  // 100 tenths
    App().UpdateRemainTime(7500);
    EXPECT_DOUBLE_EQ(App().ProgressValue(), 25.0);
    EXPECT_EQ(App().ProgressBar->minimum(), 0);
    EXPECT_EQ(App().ProgressBar->maximum(), AppDelegate::kProgressBarSteps);
    EXPECT_EQ(Bar(), AppDelegate::kProgressBarSteps / 4);
}

struct RemainCase {
    uint32_t tenths;
    const char* text;
};

// The switch to minutes depends on tenths, not on whole seconds: 600 still reads "60 sec", while
// 601, also 60 whole seconds, reads "1 min 0 sec". Fractions are cut off, and there are no hours.
TEST_F(ProgressTest, RemainingTimeTexts) {
    const RemainCase cases[] = {
        {0, "0 sec"},         {9, "0 sec"},         {10, "1 sec"},
        {599, "59 sec"},      {600, "60 sec"},      {601, "1 min 0 sec"},
        {609, "1 min 0 sec"}, {610, "1 min 1 sec"}, {36000, "60 min 0 sec"},
    };
    for (const RemainCase& c : cases) {
        App().DisplayRemainTime(c.tenths);
        EXPECT_EQ(Text(), QString::fromLatin1(c.text)) << c.tenths;
    }
    ShowPage(2);
    App().DisplayRemainTime(610);
    EXPECT_EQ(Text(), QStringLiteral("1 min 1 sec")) << "shown whatever the page";
}

TEST_F(ProgressTest, SixtyFiveSecondsStartAsOneMinuteFive) {
    App().InitProgress(65000.0);
    App().UpdateRemainTime(65000);
    EXPECT_EQ(Text(), QStringLiteral("1 min 5 sec"));
    EXPECT_DOUBLE_EQ(App().ProgressValue(), 0.0);
}

TEST_F(ProgressTest, TotalOfZero) {
    App().InitProgress(0.0);
    App().UpdateRemainTime(0);
    for (int tick = 0; tick < 3; ++tick) {
        // Overwritten before each tick to prove that the tick writes the text again even though
        // the position stays at 0.
        App().lblTimeRemain->setText(QStringLiteral("stale"));
        App().onTick();
        EXPECT_DOUBLE_EQ(App().ProgressValue(), 0.0);
        EXPECT_EQ(Text(), QStringLiteral("0 sec")) << "k = 0 is a multiple of ten";
        EXPECT_EQ(Bar(), 0);
    }
    EXPECT_EQ(App().ProgressBar->maximum(), AppDelegate::kProgressBarSteps) << "never busy";
}

// 900000 ms is 9000 tenths, and 50 - 9000 is held at 0. The text still shows the full 15 minutes.
// The 80 ticks then count from 0 and stop at 50.
TEST_F(ProgressTest, BarStaysWithinItsRange) {
    App().InitProgress(5000.0);
    App().UpdateRemainTime(900000);  // more than the total
    EXPECT_DOUBLE_EQ(App().ProgressValue(), 0.0);
    EXPECT_EQ(Text(), QStringLiteral("15 min 0 sec"));
    Ticks(80);
    EXPECT_DOUBLE_EQ(App().ProgressValue(), 50.0);
}

TEST_F(ProgressTest, OtherPagesTakeTheTextOnly) {
    App().InitProgress(12345.0);
    App().UpdateRemainTime(12345);
    ShowPage(5);
    App().UpdateRemainTime(2000);
    EXPECT_NEAR(App().ProgressValue(), 0.45, 1e-9) << "the bar moves on page 6 only";
    EXPECT_EQ(Text(), QStringLiteral("2 sec"));
    // On page 6 ten ticks would have rewritten the text; here they change neither text nor bar.
    Ticks(10);
    EXPECT_NEAR(App().ProgressValue(), 0.45, 1e-9);
    EXPECT_EQ(Text(), QStringLiteral("2 sec"));
    EXPECT_NE(App().repeatingTimer, nullptr) << "the timer keeps running";
}

TEST_F(ProgressTest, RestartReplacesTheTimer) {
    App().InitProgress(600000.0);
    QPointer<QTimer> first = App().repeatingTimer;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->interval(), 100);
    App().StartProgress(0);
    EXPECT_NE(App().repeatingTimer, first);
    // ActiveTimers also carries out pending deletions, so it has to run before the check that the
    // first timer is gone.
    EXPECT_EQ(ActiveTimers(), 1);
    EXPECT_EQ(first, nullptr) << "the old timer is gone";

    // A second update start replaces the timer too and restarts the bar.
    App().UpdateRemainTime(300000);
    App().InitProgress(600000.0);
    EXPECT_DOUBLE_EQ(App().ProgressValue(), 0.0);
    EXPECT_EQ(ActiveTimers(), 1);

    // One tick per tenth at most, however often the timer was started.
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(600);
    const double ticks = App().ProgressValue();
    EXPECT_GE(ticks, 1.0);
    // About 600 ms allows 6 + 1 = 7 ticks, whereas a second timer left running would give about
    // twice as many. The lower bound is just 1, so a slow machine still passes.
    EXPECT_LE(ticks, static_cast<double>(clock.elapsed() / 100 + 1));
}

// The timer is stopped beforehand, so FinishProgress has to fill the bar without one: 4000 ms is
// 40 tenths.
TEST_F(ProgressTest, FinishWithoutATimerFillsTheBar) {
    App().InitProgress(4000.0);
    App().StopProgress();
    EXPECT_EQ(App().repeatingTimer, nullptr);
    App().FinishProgress();
    EXPECT_DOUBLE_EQ(App().ProgressValue(), 40.0);
    EXPECT_EQ(Bar(), AppDelegate::kProgressBarSteps);
    EXPECT_EQ(App().repeatingTimer, nullptr);
}

}  // namespace
