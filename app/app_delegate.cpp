// Start-up of the window, the wizard's page table and its navigation buttons.
#include "app_delegate.h"

#include <QCoreApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QPalette>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <array>

#include "pages.h"
#include "protocol.h"
#include "qt_fd_watch.h"
#include "ui_app_window.h"

namespace {

using wizard::kPagePackage;
using wizard::kPageProgress;

// One navigation button as a row sets it; a null title leaves the title as it is.
struct ButtonRow {
    bool shown;
    const char* title;
};

// What decides the forward button's enabling on a page.
enum class ForwardGate { None, Camera, Package };

// Which button holds the Return key after the row.
enum class ReturnKey { Forward, Close, Browse, ForwardIfGateOpenElseBack };

struct PageRow {
    ButtonRow back;
    ButtonRow forward;
    ButtonRow close;
    ForwardGate gate;
    ReturnKey returnKey;
};

constexpr std::array<PageRow, 8> kPageTable = {{
    {{false, nullptr}, {true, "Continue"}, {true, "Cancel"}, ForwardGate::None, ReturnKey::Forward},
    {{true, "Back"}, {true, "Accept"}, {true, "Cancel"}, ForwardGate::None, ReturnKey::Forward},
    {{true, "Back"}, {true, "Next"}, {true, "Cancel"}, ForwardGate::None, ReturnKey::Forward},
    {{true, "Back"}, {true, "Next"}, {true, "Cancel"}, ForwardGate::None, ReturnKey::Forward},
    {{true, "Back"},
     {true, "Next"},
     {true, "Cancel"},
     ForwardGate::Camera,
     ReturnKey::ForwardIfGateOpenElseBack},
    {{true, "Back"}, {true, "Next"}, {true, "Cancel"}, ForwardGate::Package, ReturnKey::Browse},
    {{false, nullptr}, {false, nullptr}, {false, "Close"}, ForwardGate::None, ReturnKey::Close},
    {{false, nullptr}, {false, nullptr}, {true, "Close"}, ForwardGate::None, ReturnKey::Close},
}};

void ApplyButtonRow(QPushButton& button, const ButtonRow& row, bool enabled) {
    if (row.title != nullptr) {
        button.setText(QString::fromLatin1(row.title));
    }
    button.setVisible(row.shown);
    button.setEnabled(enabled);
}

}  // namespace

AppDelegate::AppDelegate(DiscoveryStart startDiscovery)
    : ownedWindow_(std::make_unique<QMainWindow>()),
      ui_(std::make_unique<Ui::AppWindow>()),
      fdWatch_(std::make_unique<QtFdWatch>()),
      startDiscovery_(std::move(startDiscovery)),
      chooseFile_([this] { return ChooseFileWithDialog(); }) {
    window = ownedWindow_.get();
    ui_->setupUi(window);
    tabMain = ui_->tabMain;
    Button1 = ui_->Button1;
    Button2 = ui_->Button2;
    Button3 = ui_->Button3;
    ButtonBrowser = ui_->ButtonBrowser;
    txtFileBrowser = ui_->txtFileBrowser;
    lblCheckResult1 = ui_->lblCheckResult1;
    lblCheckResult2 = ui_->lblCheckResult2;
    lblCheckResult3 = ui_->lblCheckResult3;
    lblPleaseWait = ui_->lblPleaseWait;
    lblFinish1 = ui_->lblFinish1;
    lblFinish2 = ui_->lblFinish2;
    ProgressBar = ui_->ProgressBar;
    lblTimeRemain = ui_->lblTimeRemain;

    // Nothing moves when the please-wait line makes way for a message, nor when the
    // progress page hides every button.
    for (QWidget* keepsItsPlace :
         {static_cast<QWidget*>(lblPleaseWait), static_cast<QWidget*>(Button3)}) {
        QSizePolicy policy = keepsItsPlace->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        keepsItsPlace->setSizePolicy(policy);
    }

    connect(Button1, &QPushButton::clicked, this, &AppDelegate::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &AppDelegate::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &AppDelegate::Button3Click);
    connect(ButtonBrowser, &QPushButton::clicked, this, &AppDelegate::FileBrowserClick);

    // One window-wide Return key: the button that holds it is pressed only while it is
    // shown and enabled, whichever control has the focus. The buttons' own default
    // handling is off (see the interface file) so that no other button reacts.
    returnKey_ = new QShortcut(window);
    returnKey_->setKeys({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    returnKey_->setContext(Qt::WindowShortcut);
    connect(returnKey_, &QShortcut::activated, this, &AppDelegate::PressReturnKeyHolder);
}

// The members go in reverse order: the fd watch before the window, the progress timer
// (a child of this object) last, when nothing can fire any more.
AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Qt::white);
    window->setPalette(palette);
    window->setAutoFillBackground(true);

    const QString version = QCoreApplication::applicationVersion();
    window->setWindowTitle(version.isEmpty()
                               ? QStringLiteral("Vantric Utility")
                               : QStringLiteral("Vantric Utility (Ver %1)").arg(version));

    lblFinish1->setHidden(true);
    lblFinish2->setHidden(true);
    InitProtocol(this);
    // Without it a data block that stops could never be shown: then no camera is looked
    // for at all.
    if (!WatchDataTaskEvents(*fdWatch_) && startDiscovery_) {
        (void)startDiscovery_(*fdWatch_);  // no camera is not an error here
    }
    JumpToPage(0);
}

int AppDelegate::CurrentPage() const {
    return tabMain->currentIndex();
}

void AppDelegate::JumpToPage(int64_t page) {
    if (static_cast<uint64_t>(page) >= kPageTable.size()) {
        return;
    }
    const PageRow& row = kPageTable[static_cast<size_t>(page)];
    bool gateOpen = true;
    switch (row.gate) {
        case ForwardGate::None:
            break;
        case ForwardGate::Camera:
            gateOpen = IsUSBConnected();
            break;
        case ForwardGate::Package:
            // A chosen package whose check is still to run may not be started.
            gateOpen = IsUpdateFileReady() && pendingChecks_ == 0;
            break;
    }
    ApplyButtonRow(*Button1, row.back, true);
    ApplyButtonRow(*Button2, row.forward, gateOpen);
    ApplyButtonRow(*Button3, row.close, true);

    switch (row.returnKey) {
        case ReturnKey::Forward:
            returnKeyHolder_ = Button2;
            break;
        case ReturnKey::Close:
            returnKeyHolder_ = Button3;
            break;
        case ReturnKey::Browse:
            returnKeyHolder_ = ButtonBrowser;
            break;
        case ReturnKey::ForwardIfGateOpenElseBack:
            returnKeyHolder_ = gateOpen ? Button2 : Button1;
            break;
    }
}

void AppDelegate::GoToNextPage(int64_t page) {
    const int count = tabMain->count();
    if (count <= 0) {
        return;
    }
    // (page + 1) mod count, the remainder taking the sign of page + 1, without overflow.
    const int64_t next = page >= 0 ? (page % count + 1) % count : (page + 1) % count;
    if (next < 0) {
        return;  // no such page
    }
    tabMain->setCurrentIndex(static_cast<int>(next));
    JumpToPage(next);
}

void AppDelegate::GoToPreviousPage(int64_t page) {
    const int count = tabMain->count();
    if (count <= 0) {
        return;
    }
    const int64_t previous = page > 0 ? page - 1 : count - 1;
    if (previous >= count) {
        return;  // no such page
    }
    tabMain->setCurrentIndex(static_cast<int>(previous));
    JumpToPage(previous);
}

void AppDelegate::Button1Click() {
    const int page = CurrentPage();
    if (page == 0 || page == kPageProgress) {
        return;
    }
    GoToPreviousPage(page);
}

void AppDelegate::Button2Click() {
    const int page = CurrentPage();
    if (page == kPageProgress) {
        return;
    }
    if (page == kPagePackage && pendingChecks_ > 0) {
        return;  // the package on screen has not been checked yet
    }
    GoToNextPage(page);
    if (page == kPagePackage) {
        StartUpdate();
    }
}

void AppDelegate::Button3Click() {
    QCoreApplication::quit();
}

void AppDelegate::PressReturnKeyHolder() {
    QPushButton* holder = returnKeyHolder_;
    if (holder != nullptr && holder->isVisible() && holder->isEnabled()) {
        holder->click();
    }
}
