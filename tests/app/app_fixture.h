// Shared set-up of the window tests: a started delegate whose discovery start is a
// test double, a simulated camera on demand, and packages from the package builder.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_delegate.h"
#include "package_builder.h"
#include "sim_camera.h"

// The camera's module-3 version in CameraConfig, and the package's in BuildTestPackage.
inline constexpr uint32_t kCameraFirmware = 0x01000000;   // 1.0.0.0
inline constexpr uint32_t kPackageFirmware = 0x01010000;  // 1.1.0.0

// An R27 whose loader is too old for the FPGA query and whose firmware is older than
// the test package's.
SimCameraConfig CameraConfig();
// A package for that camera carrying module 3 with dataSize bytes.
HeaderPlan TestPackagePlan(size_t dataSize = 3000);

class AppTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The delegate under test; a test observes it through a subclass made here.
    virtual std::unique_ptr<AppDelegate> MakeDelegate(AppDelegate::DiscoveryStart start) {
        return std::make_unique<AppDelegate>(std::move(start));
    }

    AppDelegate& App() { return *app_; }
    int Page() const;
    // Selects the page and sets its buttons, as the moves do.
    void ShowPage(int page);

    // The simulated camera, attached and read; the window learns of it as usual.
    SimCamera& ConnectCamera(SimCameraConfig config = CameraConfig());
    void DisconnectCamera();
    SimCamera* Camera() { return camera_.get(); }

    // A package file that lives until the test ends.
    std::string WritePackage(const HeaderPlan& plan = TestPackagePlan(),
                             std::string_view suffix = ".bin");
    // The browse button with the chooser answering path; waits for the deferred check.
    void ChoosePackage(const std::string& path);

    // The progress page as it ends an update that cannot go on: the two lines in red,
    // "Close" holding the Return key, the bar full and no timer.
    void ExpectFailureShown(const char* line1, const char* line2);

    // Shows the window and waits until it is the active window.
    void ShowActiveWindow();
    // Runs the application's event loop with action queued in it; true when the
    // application ended (the loop returned 0) before a few seconds had passed.
    static bool EndsApplication(const std::function<void()>& action);

    QString chooserAnswer;  // what the file chooser returns
    int chooserCalls = 0;
    int discoveryStarts = 0;
    FdWatch* discoveryWatch = nullptr;

  private:
    std::unique_ptr<AppDelegate> app_;
    std::unique_ptr<SimCamera> camera_;
    std::vector<std::unique_ptr<ScratchFile>> files_;
};
