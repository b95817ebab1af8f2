/*
 * Builds the state each window test starts from and takes it down again. The protocol state is
 * reset before the delegate launches, and the delegate gets a discovery start that only records
 * its watch and returns false, so a camera arrives through ConnectCamera. Package files go from a
 * HeaderPlan through WritePackage to ChoosePackage, which clicks the browse button and runs the
 * event loop until the check is over. Tear-down depends on its order: data task, camera, protocol,
 * then window.
 */
#include "app_fixture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPalette>
#include <QTimer>
#include <QtTest/QTest>

#include "protocol.h"
#include "protocol_testing.h"

SimCameraConfig CameraConfig() {
    SimCameraConfig config;
    config.environment = {
        {"header_ver", "2"},        {"vendor", "1"},
        {"product", "2"},           {"model", "3"},
        {"file_ver1", "1.0.3.0"},   {"file_ver3", "1.0.0.0"},
        {"file_size3", "00000100"}, {"file_crc3", "12345678"},
        {"file_group3", "00"},
    };
    return config;
}

HeaderPlan TestPackagePlan(size_t dataSize) {
    HeaderPlan plan;
    // These three match "vendor", "product" and "model" in CameraConfig; a test that changes one,
    // say vendor to 9, gets a package the check refuses.
    plan.vendor = 1;
    plan.product = 2;
    plan.model = 3;
    plan.modules.push_back(
        {.id = 3, .version = kPackageFirmware, .data = PatternBytes(dataSize, 7), .script = ""});
    return plan;
}

void AppTest::SetUp() {
    ResetProtocolStateForTesting();
    QCoreApplication::setApplicationVersion(QStringLiteral("4.5.6"));
    app_ = MakeDelegate([this](FdWatch& watch) {
        ++discoveryStarts;
        discoveryWatch = &watch;
        return false;
    });
    app_->SetFileChooser([this] {
        ++chooserCalls;
        return chooserAnswer;
    });
    app_->applicationDidFinishLaunching();
}

void AppTest::TearDown() {
    // Needed besides the wait in DisconnectCamera, which is skipped when no camera exists.
    WaitForDataTask();
    DisconnectCamera();
    // The protocol lets go of the window before the window goes.
    ResetProtocolStateForTesting();
    app_.reset();
    files_.clear();
}

int AppTest::Page() const {
    return app_->tabMain->currentIndex();
}

void AppTest::ShowPage(int page) {
    app_->tabMain->setCurrentIndex(page);
    app_->JumpToPage(page);
}

SimCamera& AppTest::ConnectCamera(SimCameraConfig config) {
    DisconnectCamera();
    camera_ = std::make_unique<SimCamera>(std::move(config));
    EXPECT_TRUE(camera_->Attach());
    EXPECT_TRUE(camera_->Pump());
    return *camera_;
}

void AppTest::DisconnectCamera() {
    if (camera_ != nullptr) {
        WaitForDataTask();
        camera_->Detach();
        camera_.reset();
    }
}

std::string AppTest::WritePackage(const HeaderPlan& plan, std::string_view suffix) {
    files_.push_back(std::make_unique<ScratchFile>(BuildPackage(plan), suffix));
    EXPECT_TRUE(files_.back()->ok());
    return files_.back()->path();
}

void AppTest::ChoosePackage(const std::string& path) {
    chooserAnswer = QString::fromStdString(path);
    app_->ButtonBrowser->click();
    // The click returns before the check has run, so the result lines are valid only after this
    // wait. A refused path leaves nothing pending and the wait ends at once.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !app_->IsPackageCheckPending(); }, 2000));
}

void AppTest::ExpectFailureShown(const char* line1, const char* line2) {
    EXPECT_EQ(Page(), 6);
    EXPECT_EQ(app_->lblFinish1->text(), QString::fromUtf8(line1));
    EXPECT_EQ(app_->lblFinish2->text(), QString::fromUtf8(line2));
    for (QLabel* label : {app_->lblFinish1.data(), app_->lblFinish2.data()}) {
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        EXPECT_FALSE(label->isHidden());
    }
    EXPECT_TRUE(app_->lblPleaseWait->isHidden());
    EXPECT_FALSE(app_->Button3->isHidden());
    EXPECT_EQ(app_->Button3->text(), QStringLiteral("Close"));
    EXPECT_EQ(app_->ReturnKeyHolder(), app_->Button3);
    EXPECT_EQ(app_->ProgressBar->value(), AppDelegate::kProgressBarSteps);
    EXPECT_EQ(app_->repeatingTimer, nullptr);
}

void AppTest::ShowActiveWindow() {
    app_->window->show();
    QApplication::setActiveWindow(app_->window);
    app_->window->activateWindow();
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(QTest::qWaitForWindowActive(app_->window));
}

bool AppTest::EndsApplication(const std::function<void()>& action) {
    // Queued, because an exit requested before exec() has started would have no effect.
    QTimer::singleShot(0, action);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Exit code 1 tells a timeout from the application's own end, which returns 0.
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    watchdog.start(5000);
    return QApplication::exec() == 0;
}
