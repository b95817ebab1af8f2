// Whole updates through the window, with the simulated camera on the other end.
#include <QtTest/QTest>
#include <algorithm>

#include "app_fixture.h"
#include "protocol.h"

namespace {

// Runs complete updates by clicking through the window while a simulated camera answers the
// protocol. A shared walk leads from the first page to a running update on page 6, and each test
// then decides how far the camera goes. One lets it finish and reaches page 7, one removes it in
// the middle, and one removes it after the last commands but before the window has moved on. The
// checks cover both sides: what the window shows and what the camera received.
bool HasLine(const SimCamera& camera, const std::string& prefix) {
    const std::vector<std::string> lines = camera.Core().CommandLines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

class WholeUpdateTest : public AppTest {
  protected:
    // From start-up to the progress page, through the buttons as a user would.
    void WalkToProgressPage() {
        // Four clicks lead from page 0 to page 4, where the missing camera stops the walk.
        for (int page = 0; page < 4; ++page) {
            App().Button2->click();
        }
        ASSERT_EQ(Page(), 4);
        EXPECT_FALSE(App().Button2->isEnabled()) << "no camera yet";
        ConnectCamera();
        ASSERT_TRUE(App().Button2->isEnabled());
        App().Button2->click();
        ASSERT_EQ(Page(), 5);
        EXPECT_FALSE(App().Button2->isEnabled()) << "no package yet";

        package_ = WritePackage();
        // The simulated camera gets the same package, so that it can match the data sent to it
        // later with one of the package's modules.
        ASSERT_TRUE(Camera()->Core().LoadPackage(package_));
        chooserAnswer = QString::fromStdString(package_);
        App().ButtonBrowser->click();
        EXPECT_EQ(App().txtFileBrowser->text(), chooserAnswer);
        App().Button2->click();
        EXPECT_EQ(Page(), 5) << "held back until the check has run";
        // The check runs from the event loop after the file is chosen, so the test has to process
        // events until it is no longer pending.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !App().IsPackageCheckPending(); }, 2000));
        EXPECT_EQ(App().lblCheckResult1->text(), QStringLiteral("Version 1.1.0 detected."));
        ASSERT_TRUE(App().Button2->isEnabled());

        App().Button2->click();
        ASSERT_EQ(Page(), 6);
        EXPECT_NE(App().repeatingTimer, nullptr);
        EXPECT_GT(App().ProgressMaximum(), 0.0);
        EXPECT_FALSE(App().lblTimeRemain->text().isEmpty());
    }

    std::string package_;
};

TEST_F(WholeUpdateTest, FromWelcomeToFinish) {
    WalkToProgressPage();
    ASSERT_TRUE(Camera()->Pump());

    EXPECT_EQ(Page(), 7);
    EXPECT_FALSE(App().Button3->isHidden());
    EXPECT_EQ(App().Button3->text(), QStringLiteral("Close"));
    EXPECT_TRUE(App().Button1->isHidden());
    EXPECT_TRUE(App().Button2->isHidden());
    EXPECT_EQ(App().ReturnKeyHolder(), App().Button3);
    EXPECT_EQ(App().ProgressBar->value(), AppDelegate::kProgressBarSteps);
    EXPECT_EQ(App().repeatingTimer, nullptr);
    EXPECT_EQ(App().lblTimeRemain->text(), QStringLiteral("0 sec"));
    EXPECT_TRUE(App().lblFinish1->isHidden()) << "no lost-link message";

    const SimCameraCore& core = Camera()->Core();
    EXPECT_TRUE(core.LoaderExited());
    ASSERT_EQ(core.DataBlocks().size(), 1u);
    EXPECT_TRUE(core.DataBlocks()[0].closed);
    EXPECT_TRUE(core.DataBlocks()[0].packageModule.has_value()) << "the package's module 3";
    EXPECT_EQ(core.SavedEnv().at("file_ver3"), "1.1.0.0");
    EXPECT_TRUE(core.Violations().empty());
}

TEST_F(WholeUpdateTest, CameraLostMidUpdate) {
    WalkToProgressPage();
    // Gone once the module's data is in, before its environment is written.
    ASSERT_TRUE(Camera()->PumpUntil(
        [this] {
            // A closed last block means that the module's data has arrived completely, which is
            // the point where the camera is to be removed.
            return Camera()->WithCore([](SimCameraCore& core) {
                return !core.DataBlocks().empty() && core.DataBlocks().back().closed;
            });
        },
        std::chrono::seconds(30)));
    // Confirms that the removal comes early enough: once the update counts as finished, a lost
    // camera shows no message, as the next test checks.
    EXPECT_FALSE(IsUpdateFinished());
    DisconnectCamera();

    EXPECT_EQ(Page(), 6);
    EXPECT_EQ(App().lblFinish1->text(), QStringLiteral("USB is disconnected."));
    EXPECT_EQ(App().lblFinish2->text(), QStringLiteral("Please connect and try again."));
    EXPECT_FALSE(App().lblFinish1->isHidden());
    EXPECT_FALSE(App().lblFinish2->isHidden());
    EXPECT_TRUE(App().lblPleaseWait->isHidden());
    EXPECT_FALSE(App().Button3->isHidden());
    // A lost link also fills the bar and drops the timer, so a full bar alone does not mean
    // success; the page and the labels tell the difference.
    EXPECT_EQ(App().ProgressBar->value(), AppDelegate::kProgressBarSteps);
    EXPECT_EQ(App().repeatingTimer, nullptr);

    // The camera back: the page stays, the update is not resumed.
    ConnectCamera();
    EXPECT_EQ(Page(), 6);
    EXPECT_FALSE(App().lblFinish1->isHidden());
    EXPECT_EQ(App().repeatingTimer, nullptr);
}

// IsUpdateFinished turns true while page 6 is still shown. A camera that disappears in this gap is
// not reported as a lost link, so neither the message nor Button3 may appear.
TEST_F(WholeUpdateTest, RemovalAfterTheClosingCommandsShowsNothing) {
    WalkToProgressPage();
    ASSERT_TRUE(Camera()->PumpUntil([] { return IsUpdateFinished(); }, std::chrono::seconds(30)));
    // Shows that the environment had been written before the camera was removed.
    EXPECT_TRUE(HasLine(*Camera(), "setenv"));
    DisconnectCamera();
    EXPECT_EQ(Page(), 6);
    EXPECT_TRUE(App().lblFinish1->isHidden());
    EXPECT_FALSE(App().lblPleaseWait->isHidden());
    EXPECT_TRUE(App().Button3->isHidden());
    EXPECT_NE(App().repeatingTimer, nullptr) << "the display runs on until the update ends";
}

}  // namespace
