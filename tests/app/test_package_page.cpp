// The package page: the chooser's answer, the deferred check and its result lines, and
// the forward button held back while a check is pending.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>
#include <ostream>
#include <string>

#include "app_fixture.h"
#include "protocol.h"
#include "protocol_testing.h"

namespace {

struct PathCase {
    const char* path;
    bool package;
};

TEST(PackagePath, OnlyFilesEndingInBinCount) {
    const QString dir = QDir::tempPath();
    // No row creates its file, so the name alone has to earn a true. The suffix must be the very
    // end of the name: "firmware.bin.txt" fails, and so does "firmware.bin " with its trailing
    // blank.
    const PathCase cases[] = {
        {"/data/r27-firmware.bin", true},
        {"/data/archive.tar.bin", true},
        {"/data/FW_R27.BIN", true},
        {"/data/firmware.Bin", true},
        {"", false},
        {"/data/notes.txt", false},
        {"/data/firmware.bin.txt", false},
        {"/data/firmware.BIN.txt", false},
        {"/data/firmware", false},
        {"/data/firmwarebin", false},
        {"/data/firmware.bin ", false},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(AppDelegate::IsPackagePath(QString::fromLatin1(c.path)), c.package) << c.path;
    }
    // A directory is never a package, whatever its name.
    const QString folder = dir + QStringLiteral("/vtc-app-folder.bin");
    // The folder's name would pass the suffix rule, so only a look at the file system can refuse
    // it. The check after this is an EXPECT, not an ASSERT, so that the folder is removed even
    // when it fails.
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_FALSE(AppDelegate::IsPackagePath(folder));
    QDir().rmdir(folder);
}

// The product's own chooser, answered the way a user would.
enum class DialogAnswer { Cancel, ChoosePackage, ChooseTextFile };

struct DialogCase {
    const char* name;
    DialogAnswer answer;
    // True when the field must show the chosen path and a check must be pending; otherwise the
    // field keeps its text and no check starts.
    bool takesThePath;
};

void PrintTo(const DialogCase& c, std::ostream* os) {
    *os << c.name;
}

// Not based on AppTest, whose SetUp installs a chooser that answers at once; this test needs the
// delegate's own dialog.
class PackageChooserTest : public ::testing::TestWithParam<DialogCase> {};

TEST_P(PackageChooserTest, OffersOneExistingFileAndTakesOnlyAPackage) {
    const DialogCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString package = dir.filePath(QStringLiteral("r27.bin"));
    const QString text = dir.filePath(QStringLiteral("notes.txt"));
    // Both files have to exist, because a dialog in ExistingFile mode does not accept a missing
    // name.
    for (const QString& name : {package, text}) {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }

    // Repeats by hand the steps of AppTest::SetUp that are needed here, leaving out
    // SetFileChooser.
    ResetProtocolStateForTesting();
    AppDelegate app([](FdWatch&) { return false; });
    app.applicationDidFinishLaunching();
    app.tabMain->setCurrentIndex(5);
    app.JumpToPage(5);
    app.txtFileBrowser->setText(QStringLiteral("kept"));

    bool sawDialog = false;
    QTimer answer;
    // The click further down does not return while the modal dialog is open, so the answer has to
    // come from a timer that fires inside the dialog's own event loop.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // The dialog may not be up yet at this tick; the next one, 10 ms later, looks again.
        if (dialog == nullptr) {
            return;
        }
        // A second tick that still finds the dialog means the answer was not taken. Rejecting it
        // lets the click return, where the test would otherwise hang.
        if (sawDialog) {
            ADD_FAILURE() << "the chooser stayed open after its answer";
            dialog->reject();
            return;
        }
        sawDialog = true;
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile) << "one file, no folder";
        EXPECT_TRUE(dialog->nameFilters().join(' ').contains(QStringLiteral("*.bin")));
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // A missing name box also ends in a rejection, so the dialog closes in either case; the
        // check inside then fails unless cancelling was the plan.
        if (c.answer == DialogAnswer::Cancel || name == nullptr) {
            EXPECT_EQ(c.answer, DialogAnswer::Cancel) << "the chooser has no name box";
            dialog->reject();
            return;
        }
        // Typed into the name box, as a user may (selectFile leaves a focused box alone).
        name->setText(c.answer == DialogAnswer::ChoosePackage ? package : text);
        // QFileDialog makes accept protected, but it is a slot and can be called by name.
        QMetaObject::invokeMethod(dialog, "accept");  // as its Open button does
    });
    answer.start(10);
    app.ButtonBrowser->click();
    answer.stop();

    EXPECT_TRUE(sawDialog);
    EXPECT_EQ(app.txtFileBrowser->text(), c.takesThePath ? package : QStringLiteral("kept"));
    EXPECT_EQ(app.IsPackageCheckPending(), c.takesThePath);
    // An accepted path leaves a check pending, which has to run while the delegate still exists.
    // In the other two cases the wait ends at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app.IsPackageCheckPending(); }, 2000));
    ResetProtocolStateForTesting();  // the protocol must not outlive its receiver
}

INSTANTIATE_TEST_SUITE_P(Answers, PackageChooserTest,
                         ::testing::Values(DialogCase{"Cancelled", DialogAnswer::Cancel, false},
                                           DialogCase{"Package", DialogAnswer::ChoosePackage, true},
                                           DialogCase{"TextFile", DialogAnswer::ChooseTextFile,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, CancelledOrRefusedChoiceChangesNothing) {
    ConnectCamera();
    ShowPage(5);
    App().txtFileBrowser->setText(QStringLiteral("kept"));
    App().lblCheckResult1->setText(QStringLiteral("line kept"));
    for (const char* answer :
         {"", "/tmp/readme.txt", "/tmp/firmware", "/tmp/firmware.bin.txt", "/tmp/firmwarebin"}) {
        chooserAnswer = QString::fromLatin1(answer);
        App().ButtonBrowser->click();
        EXPECT_FALSE(App().IsPackageCheckPending()) << answer;
        // Gives a check that was started by mistake the time to run and overwrite the kept texts.
        QTest::qWait(150);
        EXPECT_EQ(App().txtFileBrowser->text(), QStringLiteral("kept")) << answer;
        EXPECT_EQ(App().lblCheckResult1->text(), QStringLiteral("line kept")) << answer;
    }
    // One call for each of the five answers: a refused path does not open the chooser again.
    EXPECT_EQ(chooserCalls, 5);
}

class PackageSuffixCaseTest : public AppTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PackageSuffixCaseTest, IsCheckedAsAnyPackage) {
    ConnectCamera();
    ShowPage(5);
    // The same package is written under each spelling of the suffix, so only the name differs
    // between the runs.
    const std::string path = WritePackage(TestPackagePlan(), GetParam());
    ChoosePackage(path);
    EXPECT_EQ(App().txtFileBrowser->text(), QString::fromStdString(path));
    EXPECT_EQ(App().lblCheckResult1->text(), QStringLiteral("Version 1.1.0 detected."));
    EXPECT_EQ(App().lblCheckResult2->text(),
              QStringLiteral("Please press \"Next\" to proceed with FW update."));
    EXPECT_TRUE(App().lblCheckResult3->text().isEmpty());
    EXPECT_TRUE(IsUpdateFileReady());
    EXPECT_TRUE(App().Button2->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Suffixes, PackageSuffixCaseTest, ::testing::Values(".bin", ".BIN", ".Bin"),
                         [](const auto& info) {
                             // The suffixes hold a dot, which a test name may not, so the name is
                             // taken from the position. The order here must follow that of the
                             // Values list.
                             return std::string(info.index == 0   ? "Lower"
                                                : info.index == 1 ? "Upper"
                                                                  : "Mixed");
                         });

TEST_F(AppTest, ChoiceShowsThePathAtOnceAndChecksItATenthLater) {
    ConnectCamera();
    ShowPage(5);
    const std::string path = WritePackage();
    chooserAnswer = QString::fromStdString(path);
    App().ButtonBrowser->click();
    EXPECT_EQ(App().txtFileBrowser->text(), chooserAnswer);
    EXPECT_TRUE(App().IsPackageCheckPending());
    EXPECT_TRUE(App().lblCheckResult1->text().isEmpty()) << "the check has not run yet";

    ASSERT_TRUE(QTest::qWaitFor([this] { return !App().IsPackageCheckPending(); }, 2000));
    EXPECT_EQ(App().lblCheckResult1->text(), QStringLiteral("Version 1.1.0 detected."));
    EXPECT_EQ(App().lblCheckResult2->text(),
              QStringLiteral("Please press \"Next\" to proceed with FW update."));
    EXPECT_TRUE(App().lblCheckResult3->text().isEmpty());
    EXPECT_TRUE(App().Button2->isEnabled());
    // Enabling the forward button does not hand it the Return key, which stays with the browse
    // button.
    EXPECT_EQ(App().ReturnKeyHolder(), App().ButtonBrowser);
}

TEST_F(AppTest, DeferredCheckReadsTheFieldWhenItRuns) {
    ConnectCamera();
    ShowPage(5);
    const std::string good = WritePackage();
    // This path passes the suffix rule but cannot be opened. The field is changed before the check
    // runs, so an accepted package shows that the check reads the field and not the path it was
    // started with.
    chooserAnswer = QStringLiteral("/nonexistent/first.bin");
    App().ButtonBrowser->click();
    App().txtFileBrowser->setText(QString::fromStdString(good));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !App().IsPackageCheckPending(); }, 2000));
    EXPECT_EQ(App().lblCheckResult1->text(), QStringLiteral("Version 1.1.0 detected."));
    EXPECT_TRUE(IsUpdateFileReady());
}

TEST_F(AppTest, ForwardIsHeldBackWhileACheckIsPending) {
    ConnectCamera();
    ShowPage(5);
    ChoosePackage(WritePackage());
    ASSERT_TRUE(App().Button2->isEnabled());

    // A second choice: the first package is still accepted, but the one on screen is not
    // checked yet.
    chooserAnswer = QString::fromStdString(WritePackage(TestPackagePlan(500)));
    App().ButtonBrowser->click();
    ASSERT_TRUE(App().IsPackageCheckPending());
    // The protocol still answers for the first package, so its readiness alone would let the user
    // start an update with a file other than the one on screen. The delegate has to hold the
    // button back by itself.
    ASSERT_TRUE(IsUpdateFileReady());
    EXPECT_FALSE(App().Button2->isEnabled());
    // Calls the handler directly, since click() does nothing on a disabled button; the handler
    // must refuse on its own.
    App().Button2Click();
    EXPECT_EQ(Page(), 5) << "no update may start before the check has run";
    // Neither does a page set-up open the gate meanwhile.
    App().JumpToPage(5);
    EXPECT_FALSE(App().Button2->isEnabled());
    // Even a ready event is not taken while the check is pending.
    App().ReadyDownload(true);
    EXPECT_FALSE(App().Button2->isEnabled());

    ASSERT_TRUE(QTest::qWaitFor([this] { return !App().IsPackageCheckPending(); }, 2000));
    EXPECT_TRUE(App().Button2->isEnabled()) << "the check's own answer decides";
    App().Button2Click();
    EXPECT_EQ(Page(), 6);
}

struct UnopenableCase {
    const char* name;
    // Whether a good package was checked first; the button and the protocol must then both stay
    // ready after the failed choice.
    bool acceptedBefore;
};

void PrintTo(const UnopenableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnopenableChoiceTest : public AppTest,
                             public ::testing::WithParamInterface<UnopenableCase> {};

TEST_P(UnopenableChoiceTest, LeavesTheAcceptedPackageAndForwardAsTheyWere) {
    const bool accepted = GetParam().acceptedBefore;
    ConnectCamera();
    ShowPage(5);
    if (accepted) {
        ChoosePackage(WritePackage());
        ASSERT_TRUE(App().Button2->isEnabled());
    }
    // The name ends in ".bin", so the choice is taken and the failure comes only when the check
    // tries to open the file. That replaces the path and the lines but, unlike a file that is read
    // and refused, does not drop the accepted package.
    ChoosePackage("/nonexistent/other.bin");
    EXPECT_EQ(App().txtFileBrowser->text(), QStringLiteral("/nonexistent/other.bin"));
    EXPECT_EQ(App().lblCheckResult1->text(), QStringLiteral("Please select update file"));
    EXPECT_TRUE(App().lblCheckResult2->text().isEmpty());
    EXPECT_TRUE(App().lblCheckResult3->text().isEmpty());
    EXPECT_EQ(IsUpdateFileReady(), accepted);
    EXPECT_EQ(App().Button2->isEnabled(), accepted) << "as before the choice";

    // Leaving the page and coming back agrees with what the check left.
    App().Button1->click();
    // Works because the camera is still connected, which is what enables the forward button on
    // page 4.
    App().Button2->click();
    ASSERT_EQ(Page(), 5);
    EXPECT_EQ(App().Button2->isEnabled(), accepted);
    if (accepted) {
        App().Button2->click();
        EXPECT_EQ(Page(), 6);
        // A running timer shows that page 6 began a real update, although the field still names
        // the file that could not be opened.
        EXPECT_NE(App().repeatingTimer, nullptr) << "the earlier package's update runs";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnopenableChoiceTest,
                         ::testing::Values(UnopenableCase{"AfterAnAcceptedPackage", true},
                                           UnopenableCase{"WithNoneAccepted", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, RejectedPackageDisablesForward) {
    ConnectCamera();
    ShowPage(5);
    ChoosePackage(WritePackage());
    ASSERT_TRUE(App().Button2->isEnabled());
    HeaderPlan other = TestPackagePlan();
    // The camera's vendor is 1, so this package is readable but meant for another device. Such a
    // refusal also drops the package accepted before.
    other.vendor = 9;
    ChoosePackage(WritePackage(other));
    EXPECT_EQ(App().lblCheckResult1->text(),
              QStringLiteral("This file is not a downloadable file."));
    EXPECT_EQ(App().lblCheckResult2->text(), QStringLiteral("Please select correct file."));
    EXPECT_FALSE(App().Button2->isEnabled());
    EXPECT_FALSE(IsUpdateFileReady());
}

TEST_F(AppTest, ReadyDownloadActsOnThePackagePageOnly) {
    struct Case {
        int page;
        bool ready;
        bool enabledBefore;
        bool enabledAfter;
    };
    // On page 5 the button starts opposite to the event, so a change is visible. On pages 4 and 6
    // it also starts opposite and must stay so: on page 4 a "not ready" event leaves an enabled
    // button enabled.
    const Case cases[] = {
        {5, true, false, true}, {5, false, true, false}, {4, true, false, false},
        {4, false, true, true}, {6, true, false, false},
    };
    for (const Case& c : cases) {
        ShowPage(c.page);
        // Taken after ShowPage, because the page set-up itself may move the Return key.
        QPushButton* holder = App().ReturnKeyHolder();
        App().Button2->setEnabled(c.enabledBefore);
        App().ReadyDownload(c.ready);
        EXPECT_EQ(App().Button2->isEnabled(), c.enabledAfter) << c.page << " " << c.ready;
        EXPECT_EQ(App().ReturnKeyHolder(), holder) << "the Return key does not move";
    }
}

TEST_F(AppTest, ResultLinesAreWrittenOnAnyPage) {
    ShowPage(6);
    App().DisplayFileParseResult("one", "two", "three");
    EXPECT_EQ(App().lblCheckResult1->text(), QStringLiteral("one"));
    EXPECT_EQ(App().lblCheckResult2->text(), QStringLiteral("two"));
    EXPECT_EQ(App().lblCheckResult3->text(), QStringLiteral("three"));
    // A null line is allowed and empties its label just as an empty string does; "two" from the
    // call before must be gone.
    App().DisplayFileParseResult("", nullptr, "");
    EXPECT_TRUE(App().lblCheckResult2->text().isEmpty());
}

TEST_F(AppTest, CameraLostWithinTheCheckDelay) {
    ConnectCamera();
    ShowPage(5);
    chooserAnswer = QString::fromStdString(WritePackage());
    App().ButtonBrowser->click();
    // The removal empties the field but does not cancel the pending check, which still runs after
    // the page has changed.
    DisconnectCamera();
    EXPECT_EQ(Page(), 4);
    EXPECT_TRUE(App().txtFileBrowser->text().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([this] { return !App().IsPackageCheckPending(); }, 2000));
    // The check ran on the emptied field; its line waits on the hidden package page.
    EXPECT_EQ(App().lblCheckResult1->text(), QStringLiteral("Please select update file"));
    EXPECT_EQ(Page(), 4);
    EXPECT_FALSE(App().Button2->isEnabled());
}

}  // namespace
