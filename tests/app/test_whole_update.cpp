// Whole updates through the window, with the simulated camera on the other end.
#include <QtTest/QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "protocol.h"
#include "protocol_probe.h"
#include "protocol_testing.h"

namespace {

// Runs complete updates by clicking the window's buttons while a simulated camera answers, then
// checks both what the window shows and what the camera recorded. The fixture walks from the first
// page to the progress page, writing a package on the way and keeping its path so that a test can
// damage the file later. From there a test pumps the exchange to its end, stops it part way to
// remove the camera, or alters the package first. A loader update takes two passes: pump to the
// restart, detach, attach, pump again.
bool HasLine(const SimCamera& camera, const std::string& prefix) {
    const std::vector<std::string> lines = camera.Core().CommandLines();
    // rfind with start position 0 can match only at the beginning of the line, so "mw.b" finds
    // "mw.b 0x81000000 ..." but not a line that has it further in.
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

class WholeUpdateTest : public AppTest {
  protected:
    // From start-up to the progress page, through the buttons as a user would.
    void WalkToProgressPage(SimCameraConfig config = CameraConfig(),
                            const HeaderPlan& plan = TestPackagePlan(),
                            const QString& ready = QStringLiteral("Version 1.1.0 detected.")) {
        // Four clicks lead from page 0 to page 4, which holds the user until a camera is
        // connected.
        for (int page = 0; page < 4; ++page) {
            App().Button2->click();
        }
        ASSERT_EQ(Page(), 4);
        EXPECT_FALSE(App().Button2->isEnabled()) << "no camera yet";
        ConnectCamera(std::move(config));
        ASSERT_TRUE(App().Button2->isEnabled());
        App().Button2->click();
        ASSERT_EQ(Page(), 5);
        EXPECT_FALSE(App().Button2->isEnabled()) << "no package yet";

        package_ = WritePackage(plan);
        // The simulated camera reads the package while it is still intact; tests that change the
        // file do so after this walk.
        ASSERT_TRUE(Camera()->Core().LoadPackage(package_));
        // The answer has to be in place before the click, which puts it into the path field.
        chooserAnswer = QString::fromStdString(package_);
        App().ButtonBrowser->click();
        EXPECT_EQ(App().txtFileBrowser->text(), chooserAnswer);
        // This click comes while the package check is still pending and must not turn the page.
        // The wait below runs the event loop until the check is done, for 2 seconds at most.
        App().Button2->click();
        EXPECT_EQ(Page(), 5) << "held back until the check has run";
        ASSERT_TRUE(QTest::qWaitFor([this] { return !App().IsPackageCheckPending(); }, 2000));
        EXPECT_EQ(App().lblCheckResult1->text(), ready);
        ASSERT_TRUE(App().Button2->isEnabled());

        App().Button2->click();
        ASSERT_EQ(Page(), 6);
        EXPECT_NE(App().repeatingTimer, nullptr);
        EXPECT_GT(App().ProgressMaximum(), 0.0);
        EXPECT_FALSE(App().lblTimeRemain->text().isEmpty());
    }

    // The first pass of a loader update, to its "reset": the camera restarts, and leaves.
    void RunFirstPassToTheReset(const HeaderPlan& plan) {
        // Set before the walk so that no pause is left in the update that the last click starts.
        SetFpgaQueryPauseForTesting(std::chrono::milliseconds(0));
        WalkToProgressPage(CameraConfig(), plan);
        ASSERT_TRUE(Camera()->Pump());
        ASSERT_TRUE(Camera()->Core().Restarted());
        // The camera goes only after it has taken "reset", so the window stays on the progress
        // page without a failure message.
        Camera()->Detach();
        EXPECT_EQ(Page(), 6);
        EXPECT_TRUE(App().lblFinish1->isHidden()) << "the camera left on purpose";
        // Drops what the first pass recorded, so that line and block counts taken after the return
        // belong to the second pass alone.
        Camera()->WithCore([](SimCameraCore& core) {
            core.ClearRecording();
            return 0;
        });
    }

    // The camera back after its restart, and all that follows.
    void ReturnAfterTheReset() {
        // Kept apart from the first pass so that a test can change the package while the camera is
        // away.
        ASSERT_TRUE(Camera()->Attach());
        ASSERT_TRUE(Camera()->Pump());
    }

    // The finish page, as "pbloader exit" leaves it.
    void ExpectFinishPage() {
        EXPECT_EQ(Page(), 7);
        EXPECT_FALSE(App().Button3->isHidden());
        EXPECT_EQ(App().ReturnKeyHolder(), App().Button3);
        EXPECT_EQ(App().repeatingTimer, nullptr);
        EXPECT_TRUE(App().lblFinish1->isHidden()) << "no failure";
        EXPECT_TRUE(Camera()->Core().LoaderExited());
    }

    // Path of the package file, set by WalkToProgressPage and empty before it. Tests hand it to
    // their change functions, so they must walk first.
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
    // Fatal, because the next lines index the first block.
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
            return Camera()->WithCore([](SimCameraCore& core) {
                // The empty check must come first: the predicate can run before any block exists,
                // and back() on an empty vector is undefined.
                return !core.DataBlocks().empty() && core.DataBlocks().back().closed;
            });
        },
        std::chrono::seconds(30)));
    // Proves that the stop point lies before the end; otherwise the removal below would not be a
    // lost link.
    EXPECT_FALSE(IsUpdateFinished());
    DisconnectCamera();

    EXPECT_EQ(Page(), 6);
    EXPECT_EQ(App().lblFinish1->text(), QStringLiteral("USB is disconnected."));
    EXPECT_EQ(App().lblFinish2->text(), QStringLiteral("Please connect and try again."));
    EXPECT_FALSE(App().lblFinish1->isHidden());
    EXPECT_FALSE(App().lblFinish2->isHidden());
    EXPECT_TRUE(App().lblPleaseWait->isHidden());
    EXPECT_FALSE(App().Button3->isHidden());
    // The bar goes to its full value on a failure too, so a full bar alone does not mean success.
    EXPECT_EQ(App().ProgressBar->value(), AppDelegate::kProgressBarSteps);
    EXPECT_EQ(App().repeatingTimer, nullptr);

    // The camera back: the page stays, the update is not resumed.
    ConnectCamera();
    EXPECT_EQ(Page(), 6);
    EXPECT_FALSE(App().lblFinish1->isHidden());
    EXPECT_EQ(App().repeatingTimer, nullptr);
}

// The camera's environment lacks its model: the closing list writes it.
SimCameraConfig CameraWithoutModel() {
    SimCameraConfig config = CameraConfig();
    // With the model present, the closing list has no "setenv model 3", and the case that stops
    // before that line would have nothing to wait for.
    config.environment.erase("model");
    return config;
}

// Module 0 and the loader (newer than the camera's 1.0.3.0) ahead of module 3: the first
// pass ends in "reset", and the second pass writes module 3.
HeaderPlan LoaderPlan() {
    HeaderPlan plan = TestPackagePlan();
    plan.modules.insert(
        plan.modules.begin(),
        {{.id = 0, .version = 0x00010000, .data = PatternBytes(50, 1), .script = ""},
         {.id = 1, .version = 0x01000400, .data = PatternBytes(80, 2), .script = ""}});
    return plan;
}

// The camera removed while the closing list goes out, before the line named: it has not
// taken the update's last line, so the link is lost. After "reset" it leaves on purpose.
struct ClosingRemoval {
    const char* name;
    // Picks LoaderPlan, whose first pass closes with "reset"; otherwise the plain package is used,
    // whose list ends in "pbloader exit".
    bool loaderUpdate;
    const char* before;  // the closing line not yet sent; none: after "reset"
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const ClosingRemoval& c, std::ostream* os) {
    *os << c.name;
}

class RemovalDuringTheClosingList : public WholeUpdateTest,
                                    public ::testing::WithParamInterface<ClosingRemoval> {};

TEST_P(RemovalDuringTheClosingList, IsALostLinkUntilTheCameraHasTakenReset) {
    const ClosingRemoval& c = GetParam();
    if (c.loaderUpdate) {
        SetFpgaQueryPauseForTesting(std::chrono::milliseconds(0));
        WalkToProgressPage(CameraWithoutModel(), LoaderPlan());
    } else {
        WalkToProgressPage(CameraWithoutModel());
    }
    // No line to stop before: the first pass runs to its end, and the removal that follows is
    // expected. The camera then returns and the update must still reach the finish page.
    if (c.before == nullptr) {
        ASSERT_TRUE(Camera()->Pump());
        ASSERT_TRUE(Camera()->Core().Restarted());
        Camera()->Detach();
        EXPECT_EQ(Page(), 6);
        EXPECT_TRUE(App().lblFinish1->isHidden());
        EXPECT_FALSE(App().lblPleaseWait->isHidden());
        EXPECT_NE(App().repeatingTimer, nullptr) << "the display runs on into the second pass";
        ReturnAfterTheReset();
        ExpectFinishPage();
        EXPECT_TRUE(HasLine(*Camera(), "mw.b")) << "the second pass wrote module 3";
        return;
    }
    // Stops the exchange with the named line still unsent. Even before "pbloader exit", the last
    // one, a removal counts as a failure.
    ASSERT_TRUE(
        Camera()->PumpUntil([&] { return AwaitsClosingLine(c.before); }, std::chrono::seconds(30)));
    DisconnectCamera();
    ExpectFailureShown("USB is disconnected.", "Please connect and try again.");
}

// The last argument turns each name into a test suffix, such as ".../BeforeSaveenv", so names must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Points, RemovalDuringTheClosingList,
    ::testing::Values(ClosingRemoval{"BeforeSetenvModel", false, "setenv model 3"},
                      ClosingRemoval{"BeforeSaveenv", false, "saveenv"},
                      ClosingRemoval{"BeforePbloaderStart", false, "pbloader start"},
                      ClosingRemoval{"BeforePbloaderExit", false, "pbloader exit"},
                      ClosingRemoval{"BeforeReset", true, "reset"},
                      ClosingRemoval{"AfterReset", true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The first pass wrote all the package brings: the camera's return still closes the
// update, and the window shows its end.
TEST_F(WholeUpdateTest, SecondPassWithNothingLeftEndsOnTheFinishPage) {
    HeaderPlan plan = TestPackagePlan();
    plan.modules = {{.id = 0, .version = 0x00010000, .data = PatternBytes(50, 1), .script = ""},
                    {.id = 1, .version = 0x01000400, .data = PatternBytes(80, 2), .script = ""}};
    SetFpgaQueryPauseForTesting(std::chrono::milliseconds(0));
    // Without module 3 the check reports no version, only that an update file was found.
    // RunFirstPassToTheReset expects the default text, so its steps are written out here.
    WalkToProgressPage(CameraConfig(), plan, QStringLiteral("Update file detected."));
    ASSERT_TRUE(Camera()->Pump());
    ASSERT_TRUE(Camera()->Core().Restarted());
    Camera()->Detach();
    Camera()->WithCore([](SimCameraCore& core) {
        core.ClearRecording();
        return 0;
    });
    ReturnAfterTheReset();

    ExpectFinishPage();
    const std::vector<std::string> lines = Camera()->Core().CommandLines();
    // 34 printenv reads, the version query and the two pbloader lines make 37. Fatal, since the
    // iterator arithmetic below needs at least 34 lines.
    ASSERT_EQ(lines.size(), 37u);
    EXPECT_TRUE(std::all_of(lines.begin(), lines.begin() + 34, [](const std::string& line) {
        return line.rfind("printenv ", 0) == 0;
    }));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 34, lines.end()),
              (std::vector<std::string>{"fpgaupgrade Version", "pbloader start", "pbloader exit"}));
    EXPECT_TRUE(Camera()->Core().DataBlocks().empty());
    // Module 1's 0x01000400, saved by the first pass; the second pass wrote no data block.
    EXPECT_EQ(Camera()->Core().SavedEnv().at("file_ver1"), "1.0.4.0");
}

// The package as the camera's return finds it.
struct SecondPassRefusal {
    const char* name;
    // Applied to the package file between the passes, after the first pass has already used it
    // intact.
    std::function<void(const std::string& path)> change;
    const char* line1;
    const char* line2;
};

void PrintTo(const SecondPassRefusal& c, std::ostream* os) {
    *os << c.name;
}

class SecondPassRefused : public WholeUpdateTest,
                          public ::testing::WithParamInterface<SecondPassRefusal> {};

TEST_P(SecondPassRefused, EndsTheProgressPageWithTheChecksLines) {
    const SecondPassRefusal& c = GetParam();
    RunFirstPassToTheReset(LoaderPlan());
    c.change(package_);
    ReturnAfterTheReset();

    ExpectFailureShown(c.line1, c.line2);
    // The reads, and nothing after the refusal.
    const std::vector<std::string> lines = Camera()->Core().CommandLines();
    // The 34 environment reads and the version query: the package is refused before a data block
    // or a closing line goes out.
    ASSERT_EQ(lines.size(), 35u);
    EXPECT_EQ(lines.back(), "fpgaupgrade Version");
    EXPECT_TRUE(Camera()->Core().DataBlocks().empty());
    const size_t reports = Camera()->Core().ReportsToCamera().size();
    // Runs the event loop for 200 ms, so that a report sent late would show up in the count.
    QTest::qWait(200);
    EXPECT_EQ(Camera()->Core().ReportsToCamera().size(), reports);
    EXPECT_EQ(App().lblFinish1->text(), QString::fromUtf8(c.line1)) << "it stays";
}

INSTANTIATE_TEST_SUITE_P(
    Packages, SecondPassRefused,
    ::testing::Values(
        SecondPassRefusal{"Deleted", [](const std::string& path) { std::remove(path.c_str()); },
                          "Please select update file", "Please connect and try again."},
        SecondPassRefusal{"NoLongerAPackage",
                          [](const std::string& path) {
                              ASSERT_TRUE(WriteFile(path, Bytes{'n', 'o', 'p', 'e'}));
                          },
                          "This file is not a downloadable file.", "Please select correct file."},
        SecondPassRefusal{"ModuleChanged",
                          [](const std::string& path) {
                              Bytes bytes = BuildPackage(LoaderPlan());
                              // Flipping one bit always changes the byte and keeps the file's
                              // length, so the file still passes as a package but its content no
                              // longer matches.
                              bytes.back() ^= 0x01;
                              ASSERT_TRUE(WriteFile(path, bytes));
                          },
                          "This file is broken.", "Please select correct file."}),
    [](const auto& info) { return std::string(info.param.name); });

// The package changed after its check, before its data block: the task gives the block
// up, and the window hears of it through its event loop.
struct BlockStop {
    const char* name;
    std::function<void(const std::string& path)> change;
};

void PrintTo(const BlockStop& c, std::ostream* os) {
    *os << c.name;
}

class DataBlockGivenUp : public WholeUpdateTest, public ::testing::WithParamInterface<BlockStop> {};

TEST_P(DataBlockGivenUp, EndsTheProgressPageAndLeavesTheBlockOpen) {
    WalkToProgressPage();
    // The check has passed by now, so only the reading of the data block can notice the change.
    GetParam().change(package_);
    ASSERT_TRUE(Camera()->Pump());
    // Pumping the camera is not enough: the failure reaches the window through its event loop,
    // which this wait runs for up to 5 seconds.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !App().lblFinish1->isHidden(); }, 5000));

    ExpectFailureShown("This file is broken.", "Please reconnect R27 and try again.");
    const SimCameraCore& core = Camera()->Core();
    ASSERT_EQ(core.DataBlocks().size(), 1u);
    EXPECT_FALSE(core.DataBlocks()[0].closed) << "the camera still waits inside the block";
    // The last line is the one sent ahead of the module's data; no closing line follows, so the
    // saved version below stays at 1.0.0.0.
    EXPECT_EQ(core.CommandLines().back(), "mw.b 0x81000000 0xFF 0x04000000");
    EXPECT_EQ(core.SavedEnv().at("file_ver3"), "1.0.0.0") << "the camera as it was";
    const size_t reports = core.ReportsToCamera().size();
    QTest::qWait(200);
    ASSERT_TRUE(Camera()->Pump());
    EXPECT_EQ(Camera()->Core().ReportsToCamera().size(), reports) << "nothing more is sent";

    // A removal afterwards tells of the lost link in its place.
    DisconnectCamera();
    ExpectFailureShown("USB is disconnected.", "Please connect and try again.");
}

// The three changes, a missing file, one cut to 100 bytes and one of full length with a single bit
// flipped, must all end in the same message.
INSTANTIATE_TEST_SUITE_P(
    Changes, DataBlockGivenUp,
    ::testing::Values(
        BlockStop{"Deleted", [](const std::string& path) { std::remove(path.c_str()); }},
        BlockStop{"Cut", [](const std::string& path) { std::filesystem::resize_file(path, 100); }},
        BlockStop{"OneByteChanged",
                  [](const std::string& path) {
                      Bytes bytes = BuildPackage(TestPackagePlan());
                      bytes.back() ^= 0x01;
                      ASSERT_TRUE(WriteFile(path, bytes));
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
