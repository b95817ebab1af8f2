// Start-up, the page table, the moves between pages and the Return key.
#include <QApplication>
#include <QPalette>
#include <QSignalSpy>
#include <QtTest/QTest>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "app_fixture.h"
#include "protocol.h"
#include "protocol_testing.h"

namespace {

// Checks which page the window shows, how each page sets its three row buttons, and which button
// the Return key presses. Two tables drive the parameterised suites: one lists the expected
// buttons for each page state, the other the effect of a key press. Their tests first connect the
// camera and choose the package where a row asks for it, then set the page, act and compare. The
// remaining tests cover start-up order, moves with unusual page numbers, the hand-over to a
// running update and the ways to end the application.
enum class Holder { Button1, Button2, Button3, Browser };

// The expected state of one button once a page's row has been applied. Visibility is compared
// through isHidden(), the button's own flag, so the window need not be on screen.
struct ButtonExpect {
    bool shown;
    const char* title;  // nullptr: the title set before the row stays
    bool enabled;
};

// Pages 4 and 5 each have two cases, because their forward button depends on the camera or on the
// accepted package. On page 4 the Return key changes hands too, from Button1 without a camera to
// Button2 with one.
struct PageCase {
    const char* name;
    int page;
    bool camera;   // a camera is connected and read
    bool package;  // a package has been accepted
    ButtonExpect back, forward, close;
    Holder returnKey;
};

// Titles matter on hidden buttons as well. Page 6 hides Button3 but must still title it "Close",
// whereas a null title means that the text from before the jump has to survive.
const PageCase kPageCases[] = {
    {"Welcome",
     0,
     false,
     false,
     {false, nullptr, true},
     {true, "Continue", true},
     {true, "Cancel", true},
     Holder::Button2},
    {"Agreement",
     1,
     false,
     false,
     {true, "Back", true},
     {true, "Accept", true},
     {true, "Cancel", true},
     Holder::Button2},
    {"Prepare",
     2,
     false,
     false,
     {true, "Back", true},
     {true, "Next", true},
     {true, "Cancel", true},
     Holder::Button2},
    {"Instructions",
     3,
     false,
     false,
     {true, "Back", true},
     {true, "Next", true},
     {true, "Cancel", true},
     Holder::Button2},
    {"ConnectWithoutCamera",
     4,
     false,
     false,
     {true, "Back", true},
     {true, "Next", false},
     {true, "Cancel", true},
     Holder::Button1},
    {"ConnectWithCamera",
     4,
     true,
     false,
     {true, "Back", true},
     {true, "Next", true},
     {true, "Cancel", true},
     Holder::Button2},
    {"PackageNotAccepted",
     5,
     true,
     false,
     {true, "Back", true},
     {true, "Next", false},
     {true, "Cancel", true},
     Holder::Browser},
    {"PackageAccepted",
     5,
     true,
     true,
     {true, "Back", true},
     {true, "Next", true},
     {true, "Cancel", true},
     Holder::Browser},
    {"Progress",
     6,
     false,
     false,
     {false, nullptr, true},
     {false, nullptr, true},
     {false, "Close", true},
     Holder::Button3},
    {"Finish",
     7,
     false,
     false,
     {false, nullptr, true},
     {false, nullptr, true},
     {true, "Close", true},
     Holder::Button3},
};

// GoogleTest finds this overload by argument type and prints the row's name in failures instead of
// the bytes of the struct.
void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.name;
}

class PageTableTest : public AppTest, public ::testing::WithParamInterface<PageCase> {};

// A null title is compared with "untouched", the text that the test writes before the jump, so the
// two literals must stay equal. The trace adds the button's name to each failure.
void ExpectButton(const QPushButton& button, const ButtonExpect& expect, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(!button.isHidden(), expect.shown);
    EXPECT_EQ(button.text(), QString::fromLatin1(expect.title ? expect.title : "untouched"));
    EXPECT_EQ(button.isEnabled(), expect.enabled);
}

TEST_P(PageTableTest, RowSetsEveryButtonItNames) {
    const PageCase& c = GetParam();
    if (c.camera) {
        ConnectCamera();
    }
    if (c.package) {
        ChoosePackage(WritePackage());
        // An unaccepted package would turn this row into its "not accepted" twin, so the test
        // stops here instead of failing on the buttons.
        ASSERT_TRUE(IsUpdateFileReady());
    }
    ASSERT_EQ(IsUSBConnected(), c.camera);
    // The opposite of every row, so that the row has to set what it names.
    for (QPushButton* button : {App().Button1.data(), App().Button2.data(), App().Button3.data()}) {
        button->setText(QStringLiteral("untouched"));
        button->setEnabled(false);
        button->setVisible(false);
    }
    // The tab is selected by hand, because JumpToPage applies a page's row and leaves the
    // selection alone.
    App().tabMain->setCurrentIndex(c.page);
    App().JumpToPage(c.page);

    EXPECT_EQ(Page(), c.page) << "JumpToPage does not select";
    ExpectButton(*App().Button1, c.back, "Button1");
    ExpectButton(*App().Button2, c.forward, "Button2");
    ExpectButton(*App().Button3, c.close, "Button3");
    // Indexed by Holder, so the order must follow the enum: Holder::Browser is 3 and picks
    // ButtonBrowser.
    const QPushButton* expected[] = {App().Button1, App().Button2, App().Button3,
                                     App().ButtonBrowser};
    EXPECT_EQ(App().ReturnKeyHolder(), expected[static_cast<int>(c.returnKey)]);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which is why the name column has no spaces.
INSTANTIATE_TEST_SUITE_P(AllRows, PageTableTest, ::testing::ValuesIn(kPageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, StartUpPaintsTitlesAndSetsPageZero) {
    EXPECT_EQ(discoveryStarts, 1);
    EXPECT_NE(discoveryWatch, nullptr);
    EXPECT_EQ(App().window->windowTitle(), QStringLiteral("Vantric Utility (Ver 4.5.6)"));
    EXPECT_EQ(App().window->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_TRUE(App().lblFinish1->isHidden());
    EXPECT_TRUE(App().lblFinish2->isHidden());
    EXPECT_EQ(Page(), 0);
    EXPECT_TRUE(App().Button1->isHidden());
    EXPECT_EQ(App().Button2->text(), QStringLiteral("Continue"));
    EXPECT_EQ(App().Button3->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(App().ReturnKeyHolder(), App().Button2);
    EXPECT_EQ(App().tabMain->count(), 8);
    EXPECT_FALSE(App().ProgressBar->minimum() == 0 && App().ProgressBar->maximum() == 0)
        << "a 0..0 range draws as busy";
}

// An empty application version drops the whole "(Ver ...)" part from the title. This test and the
// next run without the fixture, so they set the version and reset the protocol themselves.
TEST(AppStartUp, TitleWithoutVersionIsTheNameAlone) {
    QCoreApplication::setApplicationVersion(QString());
    AppDelegate app([](FdWatch&) { return true; });  // discovery failing changes nothing
    app.applicationDidFinishLaunching();
    EXPECT_EQ(app.window->windowTitle(), QStringLiteral("Vantric Utility"));
    EXPECT_EQ(app.tabMain->currentIndex(), 0);
    EXPECT_EQ(app.ReturnKeyHolder(), app.Button2);
    ResetProtocolStateForTesting();  // the protocol must not outlive its receiver
}

// The discovery callback takes a snapshot of the window, which pins down the start-up order:
// title, background and hidden finish labels first, then discovery, then page 0's row, which hides
// Button1.
TEST(AppStartUp, DiscoveryStartsOnADressedWindowBeforePageZeroIsSet) {
    QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
    // The defaults are the opposite of what is expected, so a callback that never runs fails the
    // checks below.
    struct Seen {
        int calls = 0;
        QString title;
        QColor background;
        bool finishHidden = false;
        bool backHidden = true;
    } seen;
    // Declared before it is filled, because the callback captures this pointer by reference and
    // reads it only during applicationDidFinishLaunching, when it is set.
    std::unique_ptr<AppDelegate> app;
    app = std::make_unique<AppDelegate>([&](FdWatch&) {
        // The whole struct is replaced, so the old count is carried over; a second call would show
        // as 2.
        seen = {seen.calls + 1, app->window->windowTitle(),
                app->window->palette().color(QPalette::Window),
                app->lblFinish1->isHidden() && app->lblFinish2->isHidden(),
                app->Button1->isHidden()};
        return false;
    });
    ASSERT_FALSE(app->Button1->isHidden()) << "the interface file shows the back button";
    app->applicationDidFinishLaunching();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.title, QStringLiteral("Vantric Utility (Ver 1.2.3)"));
    EXPECT_EQ(seen.background, QColor(Qt::white));
    EXPECT_TRUE(seen.finishHidden);
    EXPECT_FALSE(seen.backHidden) << "page 0's row comes after discovery has started";
    EXPECT_TRUE(app->Button1->isHidden());
    ResetProtocolStateForTesting();
}

// Page 5 is the start because it is the page where ButtonBrowser holds the Return key, so a row
// applied by mistake would show. 8 and -1 lie just outside the table. Cut to 32 bits, INT64_MIN
// would become 0, a valid page, so the full 64-bit value has to be tested.
TEST_F(AppTest, JumpToPageOutsideTheTableChangesNothing) {
    ShowPage(5);
    for (int64_t page : {int64_t{8}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
        App().JumpToPage(page);
        EXPECT_EQ(App().ReturnKeyHolder(), App().ButtonBrowser) << page;
        EXPECT_EQ(App().Button2->text(), QStringLiteral("Next")) << page;
        EXPECT_EQ(Page(), 5) << page;
    }
}

// The two directions treat odd numbers differently. Forward behaves like the remainder of from + 1
// by eight: 7 gives 0, 8 gives 1, and -2 gives -1, which is no page. Back takes no remainder: 0
// and anything below lead to 7, while 9 gives 8, past the last page, and nothing moves.
TEST_F(AppTest, MovesFromTheGivenPage) {
    struct Case {
        bool next;
        int64_t from;
        int to;  // -1: there is no such page and nothing moves
    };
    const Case cases[] = {
        {true, 0, 1},   {true, 6, 7},          {true, 7, 0},   {true, 8, 1},
        {true, -1, 0},  {true, INT64_MAX, 0},  {true, -2, -1}, {true, INT64_MIN, -1},
        {false, 1, 0},  {false, 7, 6},         {false, 0, 7},  {false, 8, 7},
        {false, -1, 7}, {false, INT64_MIN, 7}, {false, 9, -1}, {false, INT64_MAX, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.next ? "next from " : "previous from ") << c.from);
        // No case leads to page 2, so staying there means that nothing moved. The replaced title
        // would reveal a row that was applied without a move.
        ShowPage(2);
        App().Button3->setText(QStringLiteral("untouched"));
        c.next ? App().GoToNextPage(c.from) : App().GoToPreviousPage(c.from);
        if (c.to < 0) {
            EXPECT_EQ(Page(), 2);
            EXPECT_EQ(App().Button3->text(), QStringLiteral("untouched"));
            continue;
        }
        EXPECT_EQ(Page(), c.to);
        // The new page's row has been applied.
        EXPECT_EQ(App().Button3->text(), QString::fromLatin1(c.to >= 6 ? "Close" : "Cancel"));
        EXPECT_EQ(App().Button1->isHidden(), c.to == 0 || c.to >= 6);
    }
}

// The walk ends at page 4, since without a camera the forward button is disabled there and click()
// does nothing on a disabled button.
TEST_F(AppTest, ForwardAndBackWalkThePages) {
    const char* forwardTitles[] = {"Continue", "Accept", "Next", "Next"};
    for (int page = 0; page < 4; ++page) {
        EXPECT_EQ(App().Button2->text(), QString::fromLatin1(forwardTitles[page]));
        App().Button2->click();
        EXPECT_EQ(Page(), page + 1);
    }
    for (int page = 4; page > 0; --page) {
        App().Button1->click();
        EXPECT_EQ(Page(), page - 1);
    }
}

// GoToPreviousPage(0) would wrap to 7 and GoToNextPage(6) would reach 7, so the actions have to
// hold the user on these pages before they call either.
TEST_F(AppTest, BackAndForwardActionsRefuseOnTheirPages) {
    // The actions test the page themselves, whatever the buttons show.
    struct Case {
        int page;
        bool back;
        int expected;
    };
    const Case cases[] = {{0, true, 0}, {6, true, 6}, {6, false, 6}};
    for (const Case& c : cases) {
        ShowPage(c.page);
        App().Button1->show();
        App().Button2->show();
        c.back ? App().Button1Click() : App().Button2Click();
        EXPECT_EQ(Page(), c.expected) << c.page << (c.back ? " back" : " forward");
    }
}

// Both clicks apply a row again. Page 5's row must take the forward button's state from the
// package already accepted, and must leave the path and the result line alone.
TEST_F(AppTest, BackFromPackagePageKeepsTheAcceptedPackage) {
    ConnectCamera();
    ShowPage(5);
    ChoosePackage(WritePackage());
    const QString line1 = App().lblCheckResult1->text();
    App().Button1->click();
    EXPECT_EQ(Page(), 4);
    App().Button2->click();
    EXPECT_EQ(Page(), 5);
    EXPECT_TRUE(App().Button2->isEnabled());
    EXPECT_EQ(App().lblCheckResult1->text(), line1);
    EXPECT_FALSE(App().txtFileBrowser->text().isEmpty());
}

// Notes what the window shows when the update start reaches it.
class StartObservingDelegate : public AppDelegate {
  public:
    using AppDelegate::AppDelegate;
    // Notes the window before handing on to the base method, so the values show what the update
    // start found and not what it changed.
    void InitProgress(double totalMs) override {
        pageAtStart = tabMain->currentIndex();
        buttonsHiddenAtStart = Button1->isHidden() && Button2->isHidden() && Button3->isHidden();
        AppDelegate::InitProgress(totalMs);
    }
    // -1 is no page, so a start that never comes cannot be mistaken for one.
    int pageAtStart = -1;
    bool buttonsHiddenAtStart = false;
};

class UpdateStartTest : public AppTest {
  protected:
    std::unique_ptr<AppDelegate> MakeDelegate(AppDelegate::DiscoveryStart start) override {
        return std::make_unique<StartObservingDelegate>(std::move(start));
    }
    // static_cast checks nothing at run time; it holds because MakeDelegate above creates exactly
    // this type.
    StartObservingDelegate& Observed() { return static_cast<StartObservingDelegate&>(App()); }
};

// After the click, page 6 would be showing whichever came first, the page or the update. Only the
// notes taken inside InitProgress tell the two orders apart.
TEST_F(UpdateStartTest, ForwardOnPackagePageSetsProgressPageBeforeTheUpdateStarts) {
    ConnectCamera();
    ShowPage(5);
    ChoosePackage(WritePackage());
    ASSERT_TRUE(App().Button2->isEnabled());
    App().Button2->click();
    EXPECT_EQ(Observed().pageAtStart, 6);
    EXPECT_TRUE(Observed().buttonsHiddenAtStart);
    EXPECT_EQ(Page(), 6);
    EXPECT_NE(App().repeatingTimer, nullptr);
    EXPECT_GT(App().ProgressMaximum(), 0.0);
}

TEST_F(AppTest, CancelEndsTheApplication) {
    for (int page : {0, 3, 5}) {
        ShowPage(page);
        EXPECT_TRUE(EndsApplication([this] { App().Button3->click(); })) << page;
    }
}

// Page 6 hides all three row buttons, so the window is closed where none of them could end the
// application.
TEST_F(AppTest, ClosingTheWindowEndsTheApplication) {
    ShowPage(6);
    App().window->show();
    EXPECT_TRUE(EndsApplication([this] { App().window->close(); }));
}

// --- The Return key, as real key presses on the active window ------------------------

struct ReturnCase {
    const char* name;
    int page;
    bool camera;
    bool package;
    Qt::Key key;
    // Gets the keyboard focus before the key press, if it is visible. It differs from the page's
    // Return key holder in each row, so a press that followed the focus would be noticed.
    Holder focus;
    int pageAfter;
    int chooserCalls;
};

const ReturnCase kReturnCases[] = {
    {"WelcomeContinues", 0, false, false, Qt::Key_Return, Holder::Button3, 1, 0},
    {"AgreementAcceptsNotFocusedBack", 1, false, false, Qt::Key_Return, Holder::Button1, 2, 0},
    {"KeypadEnterToo", 2, false, false, Qt::Key_Enter, Holder::Button1, 3, 0},
    {"NoCameraGoesBack", 4, false, false, Qt::Key_Return, Holder::Button3, 3, 0},
    {"CameraGoesOn", 4, true, false, Qt::Key_Return, Holder::Button1, 5, 0},
    {"PackagePageBrowses", 5, true, false, Qt::Key_Return, Holder::Button1, 5, 1},
    {"AcceptedPackageStillBrowses", 5, true, true, Qt::Key_Return, Holder::Button1, 5, 1},
    {"ProgressWithCloseHiddenDoesNothing", 6, false, false, Qt::Key_Return, Holder::Browser, 6, 0},
};

void PrintTo(const ReturnCase& c, std::ostream* os) {
    *os << c.name;
}

class ReturnKeyTest : public AppTest, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(ReturnKeyTest, PressesTheHolderOnlyWhileShownAndEnabled) {
    const ReturnCase& c = GetParam();
    if (c.camera) {
        ConnectCamera();
    }
    if (c.package) {
        ChoosePackage(WritePackage());
        ASSERT_TRUE(IsUpdateFileReady());
    }
    // Reset after the set-up, so that only choosers opened by the key press are counted.
    chooserCalls = 0;
    chooserAnswer.clear();  // a cancelled chooser
    ShowPage(c.page);
    ShowActiveWindow();
    QPushButton* focus[] = {App().Button1, App().Button2, App().Button3, App().ButtonBrowser};
    if (focus[static_cast<int>(c.focus)]->isVisible()) {
        focus[static_cast<int>(c.focus)]->setFocus();
    }
    // The spies are attached after the set-up, so earlier clicks do not count.
    QSignalSpy backClicks(App().Button1.data(), &QPushButton::clicked);
    QSignalSpy closeClicks(App().Button3.data(), &QPushButton::clicked);

    // Key_Enter is the keypad's key and comes with KeypadModifier on a real keyboard, so a handler
    // that accepts only unmodified keys would fail here.
    QTest::keyClick(App().window, c.key,
                    c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);

    EXPECT_EQ(Page(), c.pageAfter);
    EXPECT_EQ(chooserCalls, c.chooserCalls);
    EXPECT_EQ(closeClicks.count(), 0);
    // Ending on a lower page means that Button1 was pressed: without a camera, page 4 leads to 3
    // with one click. In the other rows Button1 must get none, even when it has the focus.
    EXPECT_EQ(backClicks.count(), c.pageAfter < c.page ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReturnKeyTest, ::testing::ValuesIn(kReturnCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, ReturnOnFinishPageEndsTheApplication) {
    ShowPage(7);
    ShowActiveWindow();
    EXPECT_TRUE(EndsApplication([this] { QTest::keyClick(App().window, Qt::Key_Return); }));
}

// Page 6 makes Button3 the holder while hiding it, so the key has no effect at first. The lost
// link shows the button, and the same key then presses it.
TEST_F(AppTest, ReturnAfterLostLinkOnProgressPageEndsTheApplication) {
    ShowPage(6);
    ShowActiveWindow();
    App().UpdateConnection(false);
    ASSERT_FALSE(App().Button3->isHidden());
    EXPECT_TRUE(EndsApplication([this] { QTest::keyClick(App().window, Qt::Key_Return); }));
}

// The press must not fall through to another button either: Button1 would lead to page 0.
TEST_F(AppTest, ReturnDoesNothingWhileTheHolderIsDisabled) {
    ShowPage(1);
    ShowActiveWindow();
    App().Button2->setEnabled(false);
    QTest::keyClick(App().window, Qt::Key_Return);
    EXPECT_EQ(Page(), 1);
}

// In a dialog, an auto-default button takes Return when it has the focus. With both flags off, the
// choice stays with ReturnKeyHolder.
TEST_F(AppTest, NoButtonActsAsADialogDefault) {
    for (QPushButton* button : {App().Button1.data(), App().Button2.data(), App().Button3.data(),
                                App().ButtonBrowser.data()}) {
        EXPECT_FALSE(button->autoDefault()) << button->objectName().toStdString();
        EXPECT_FALSE(button->isDefault()) << button->objectName().toStdString();
    }
}

}  // namespace
