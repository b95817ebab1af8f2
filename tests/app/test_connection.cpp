// The window's answer to a camera arriving or leaving on each page, and to the end of
// an update.
#include <QPalette>
#include <ostream>
#include <string>

#include "app_fixture.h"
#include "protocol.h"

namespace {

// What a connection event may change.
struct Snapshot {
    int page;
    bool forwardEnabled;
    // Compared by address; null stands for no holder and is printed as "none".
    QPushButton* returnKey;
    QString line1;
    QString path;
    bool finishShown;
    bool pleaseWaitShown;
    bool closeShown;
    bool timerRunning;

    // The defaulted comparison takes in each field, so a field added here is checked in every row
    // at once. Take and PrintTo have to be extended by hand.
    bool operator==(const Snapshot&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Snapshot. Without it a failed comparison would print raw bytes.
void PrintTo(const Snapshot& s, std::ostream* os) {
    *os << "{page " << s.page << ", forward " << s.forwardEnabled << ", return "
        << (s.returnKey ? s.returnKey->objectName().toStdString() : "none") << ", line1 '"
        << s.line1.toStdString() << "', path '" << s.path.toStdString() << "', finish "
        << s.finishShown << ", please-wait " << s.pleaseWaitShown << ", close " << s.closeShown
        << ", timer " << s.timerRunning << "}";
}

// Each value names one set of edits that EventActsByPage makes to the snapshot taken before the
// event.
enum class Effect { Nothing, EnableForward, DisableForward, BackToConnectPage, LostLink };

struct ConnectionCase {
    int page;
    bool connected;
    Effect effect;
};

// Both events on each of the eight pages. An arrival matters on page 4 alone, a removal on pages
// 4, 5 and 6.
const ConnectionCase kConnectionCases[] = {
    {0, true, Effect::Nothing},       {0, false, Effect::Nothing},
    {1, true, Effect::Nothing},       {1, false, Effect::Nothing},
    {2, true, Effect::Nothing},       {2, false, Effect::Nothing},
    {3, true, Effect::Nothing},       {3, false, Effect::Nothing},
    {4, true, Effect::EnableForward}, {4, false, Effect::DisableForward},
    {5, true, Effect::Nothing},       {5, false, Effect::BackToConnectPage},
    {6, true, Effect::Nothing},       {6, false, Effect::LostLink},
    {7, true, Effect::Nothing},       {7, false, Effect::Nothing},
};

void PrintTo(const ConnectionCase& c, std::ostream* os) {
    *os << "page " << c.page << (c.connected ? " arrived" : " removed");
}

class ConnectionTest : public AppTest, public ::testing::WithParamInterface<ConnectionCase> {
  protected:
    // Reads isHidden rather than isVisible: it reports the widget's own flag, so the answer does
    // not depend on which tab is in front or whether the window is on screen.
    Snapshot Take() {
        return {Page(),
                App().Button2->isEnabled(),
                App().ReturnKeyHolder(),
                App().lblCheckResult1->text(),
                App().txtFileBrowser->text(),
                !App().lblFinish1->isHidden() && !App().lblFinish2->isHidden(),
                !App().lblPleaseWait->isHidden(),
                !App().Button3->isHidden(),
                App().repeatingTimer != nullptr && App().repeatingTimer->isActive()};
    }
};

TEST_P(ConnectionTest, EventActsByPage) {
    const ConnectionCase& c = GetParam();
    ShowPage(c.page);
    // Progress, path and result lines are filled in on every page, also where they do not belong,
    // so that "Nothing" has something to lose. On page 0, for instance, a stray stop of the timer
    // or a cleared path shows up as a difference.
    App().InitProgress(30000.0);
    App().UpdateRemainTime(30000);
    App().txtFileBrowser->setText(QStringLiteral("/data/chosen.bin"));
    App().DisplayFileParseResult("a line", "b", "c");
    // The opposite of what the event would set on page 4.
    App().Button2->setEnabled(!c.connected);
    const Snapshot before = Take();

    App().UpdateConnection(c.connected);

    // Starts as a copy, so each case lists only what may change and all other fields must stay as
    // they were. For a removal on page 6 the page number, the forward button, the path and the
    // first result line are still compared.
    Snapshot expected = before;
    switch (c.effect) {
        case Effect::Nothing:
            break;
        case Effect::EnableForward:
            expected.forwardEnabled = true;
            break;
        case Effect::DisableForward:
            expected.forwardEnabled = false;
            break;
        // The path and the result lines go with the page, but the progress fields stay as
        // InitProgress left them, since this case does not touch them.
        case Effect::BackToConnectPage:
            expected.page = 4;
            expected.forwardEnabled = false;  // no camera when page 4 is set up
            expected.returnKey = App().Button1;
            expected.line1.clear();
            expected.path.clear();
            break;
        case Effect::LostLink:
            expected.finishShown = true;
            expected.pleaseWaitShown = false;
            expected.closeShown = true;
            expected.timerRunning = false;
            break;
    }
    EXPECT_EQ(Take(), expected);
    // The snapshot holds only the first result line, so the other two are checked here.
    if (c.effect == Effect::BackToConnectPage) {
        EXPECT_TRUE(App().lblCheckResult2->text().isEmpty());
        EXPECT_TRUE(App().lblCheckResult3->text().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPage, ConnectionTest, ::testing::ValuesIn(kConnectionCases),
                         [](const auto& info) {
                             // GoogleTest wants unique names of letters and digits; page 4 with a
                             // removal becomes "Page4Removed".
                             return "Page" + std::to_string(info.param.page) +
                                    (info.param.connected ? "Arrived" : "Removed");
                         });

// Adds to the table's page 6 row what a snapshot leaves out: the texts, their colour, the button's
// caption and the full bar.
TEST_F(AppTest, LostLinkOnProgressPageShowsRedLines) {
    ShowPage(6);
    App().InitProgress(30000.0);
    App().UpdateRemainTime(30000);
    App().UpdateConnection(false);
    EXPECT_EQ(App().lblFinish1->text(), QStringLiteral("USB is disconnected."));
    EXPECT_EQ(App().lblFinish2->text(), QStringLiteral("Please connect and try again."));
    for (QLabel* label : {App().lblFinish1.data(), App().lblFinish2.data()}) {
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        EXPECT_FALSE(label->isHidden());
    }
    EXPECT_TRUE(App().lblPleaseWait->isHidden());
    EXPECT_FALSE(App().Button3->isHidden());
    EXPECT_EQ(App().Button3->text(), QStringLiteral("Close"));
    EXPECT_TRUE(App().Button3->isEnabled());
    EXPECT_EQ(App().ReturnKeyHolder(), App().Button3);
    EXPECT_EQ(App().ProgressBar->value(), AppDelegate::kProgressBarSteps);
    // Stricter than the snapshot, which would also accept a timer that exists but is stopped.
    EXPECT_EQ(App().repeatingTimer, nullptr);

    // A camera that arrives afterwards leaves the page as it is.
    App().UpdateConnection(true);
    EXPECT_EQ(Page(), 6);
    EXPECT_FALSE(App().lblFinish1->isHidden());
}

// An update that cannot go on ends the progress page as a lost link does, with its own
// lines; no other page shows it.
class FailureTest : public AppTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailureTest, EndsTheProgressPageOnly) {
    const int page = GetParam();
    ShowPage(page);
    App().InitProgress(30000.0);
    App().UpdateRemainTime(30000);
    App().DisplayFailStr("First line.", "Second line.");
    EXPECT_EQ(Page(), page);
    // Elsewhere the call must leave the progress started above untouched: the lines stay hidden,
    // "please wait" stays and the timer still exists.
    if (page != 6) {
        EXPECT_TRUE(App().lblFinish1->isHidden());
        EXPECT_TRUE(App().lblFinish2->isHidden());
        EXPECT_FALSE(App().lblPleaseWait->isHidden());
        EXPECT_NE(App().repeatingTimer, nullptr);
        return;
    }
    ExpectFailureShown("First line.", "Second line.");
}

// The end of Range is excluded, so this runs pages 0 to 7.
INSTANTIATE_TEST_SUITE_P(EveryPage, FailureTest, ::testing::Range(0, 8),
                         [](const auto& info) { return "Page" + std::to_string(info.param); });

TEST_F(AppTest, CameraArrivingOnConnectPageKeepsReturnOnBack) {
    ShowPage(4);
    ASSERT_EQ(App().ReturnKeyHolder(), App().Button1);
    // The event now comes from the protocol reading a simulated camera, not from a direct
    // UpdateConnection call as in the table.
    ConnectCamera();
    EXPECT_TRUE(App().Button2->isEnabled());
    EXPECT_EQ(App().ReturnKeyHolder(), App().Button1);
    DisconnectCamera();
    EXPECT_FALSE(App().Button2->isEnabled());
}

TEST_F(AppTest, CameraRemovedOnPackagePageGoesBackToConnectPage) {
    ConnectCamera();
    ShowPage(5);
    ChoosePackage(WritePackage());
    // Makes sure there is a package to lose; otherwise the last expectation of this test would
    // hold without any removal.
    ASSERT_TRUE(IsUpdateFileReady());
    DisconnectCamera();
    EXPECT_EQ(Page(), 4);
    EXPECT_FALSE(App().Button2->isEnabled());
    EXPECT_EQ(App().ReturnKeyHolder(), App().Button1);
    EXPECT_TRUE(App().txtFileBrowser->text().isEmpty());
    EXPECT_TRUE(App().lblCheckResult1->text().isEmpty());
    // The protocol has dropped the package as well, so the emptied page and IsUpdateFileReady
    // agree.
    EXPECT_FALSE(IsUpdateFileReady());
}

TEST_F(AppTest, CameraArrivingOnPackagePageChangesNothingThere) {
    ConnectCamera();
    ShowPage(5);
    ChoosePackage(WritePackage());
    const QString line1 = App().lblCheckResult1->text();
    const QString path = App().txtFileBrowser->text();
    // The camera has to leave while page 3 is shown. On page 5 the removal would go back to page 4
    // and clear the path and lines that must survive here.
    ShowPage(3);
    Camera()->Detach();  // the protocol drops the package
    ShowPage(5);
    // The page set-up goes by the protocol's state: the old path and lines are still shown, but
    // the package behind them is gone.
    EXPECT_FALSE(App().Button2->isEnabled());
    App().Button2->setEnabled(true);  // so that the protocol reset has to disable it
    ASSERT_TRUE(Camera()->Attach());
    EXPECT_EQ(Page(), 5);
    EXPECT_FALSE(App().Button2->isEnabled()) << "the protocol reset sends ReadyDownload NO";
    EXPECT_EQ(App().lblCheckResult1->text(), line1);
    EXPECT_EQ(App().txtFileBrowser->text(), path);
}

TEST_F(AppTest, FinishMovesToTheFinishPage) {
    ShowPage(6);
    App().InitProgress(30000.0);
    App().DisplayFinishStr();
    EXPECT_EQ(Page(), 7);
    EXPECT_TRUE(App().lblPleaseWait->isHidden());
    EXPECT_FALSE(App().Button3->isHidden());
    EXPECT_EQ(App().Button3->text(), QStringLiteral("Close"));
    // The finish page leaves "Close" as the one button of the three; going back or forward is no
    // longer offered.
    EXPECT_TRUE(App().Button1->isHidden());
    EXPECT_TRUE(App().Button2->isHidden());
    EXPECT_EQ(App().ProgressBar->value(), AppDelegate::kProgressBarSteps);
    EXPECT_EQ(App().repeatingTimer, nullptr);
}

}  // namespace
