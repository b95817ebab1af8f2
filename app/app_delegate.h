// The application delegate: owns the wizard window, answers its buttons and receives
// every window event of the protocol.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

#include "fd_watch.h"
#include "window_events.h"

class QShortcut;
class QtFdWatch;
namespace Ui {
class AppWindow;
}

class AppDelegate : public QObject, public WindowEvents {
    Q_OBJECT

  public:
    // Starts camera discovery on the given watch; true on failure. The product passes
    // StartUSBHID; tests pass their own so that no real discovery runs.
    using DiscoveryStart = std::function<bool(FdWatch&)>;
    // Asks the user for a package; an empty string when the user cancels.
    using FileChooser = std::function<QString()>;

    explicit AppDelegate(DiscoveryStart startDiscovery);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Outlets. The window owns its controls; repeatingTimer only names the running timer.
    QMainWindow* window = nullptr;
    QPointer<QStackedWidget> tabMain;
    QPointer<QPushButton> Button1;
    QPointer<QPushButton> Button2;
    QPointer<QPushButton> Button3;
    QPointer<QPushButton> ButtonBrowser;
    QPointer<QLineEdit> txtFileBrowser;
    QPointer<QLabel> lblCheckResult1;
    QPointer<QLabel> lblCheckResult2;
    QPointer<QLabel> lblCheckResult3;
    QPointer<QLabel> lblPleaseWait;
    QPointer<QLabel> lblFinish1;
    QPointer<QLabel> lblFinish2;
    QPointer<QProgressBar> ProgressBar;
    QPointer<QLabel> lblTimeRemain;
    QPointer<QTimer> repeatingTimer;

    void applicationDidFinishLaunching();

    void JumpToPage(int64_t page);
    void GoToNextPage(int64_t page);
    void GoToPreviousPage(int64_t page);

    void StartProgress(int32_t unused);
    void StopProgress();
    void PerformProgress();
    void FinishProgress();
    void UpdateProgress(uint32_t remainMs);
    void DisplayRemainTime(uint32_t remainTenths);

    // WindowEvents
    void UpdateConnection(bool connected) override;
    void ReadyDownload(bool ready) override;
    void DisplayFileParseResult(const char* str1, const char* str2, const char* str3) override;
    void InitProgress(double totalMs) override;
    void UpdateRemainTime(uint32_t remainMs) override;
    void DisplayFinishStr() override;
    void DisplayFailStr(const char* str1, const char* str2) override;

    // The button that the Return key presses (while it is shown and enabled).
    QPushButton* ReturnKeyHolder() const { return returnKeyHolder_; }
    // The progress model: tenths of a second counted, and the estimate in tenths.
    double ProgressValue() const { return progressValue_; }
    double ProgressMaximum() const { return progressMaximum_; }
    // Replaces the file dialog of the browse button.
    void SetFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
    // A package has been chosen and its check has not run yet.
    bool IsPackageCheckPending() const { return pendingChecks_ > 0; }

    // Whether a path chosen in the file dialog names a package file.
    static bool IsPackagePath(const QString& path);
    // The steps of the progress bar on screen; the model itself is kept in doubles.
    static constexpr int kProgressBarSteps = 10000;

  public slots:
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void FileBrowserClick();
    void onTick();

  private:
    int CurrentPage() const;
    void PressReturnKeyHolder();
    QString ChooseFileWithDialog();
    void RunPackageCheck();
    void SetProgressValue(double value);
    void RedrawProgressBar();
    void ShowLostLink();
    void ShowFailure(const QString& line1, const QString& line2);

    std::unique_ptr<QMainWindow> ownedWindow_;
    std::unique_ptr<Ui::AppWindow> ui_;
    std::unique_ptr<QtFdWatch> fdWatch_;
    DiscoveryStart startDiscovery_;
    FileChooser chooseFile_;
    QShortcut* returnKey_ = nullptr;  // child of the window
    QPointer<QPushButton> returnKeyHolder_;
    int pendingChecks_ = 0;
    double progressValue_ = 0.0;
    double progressMaximum_ = 0.0;
};
