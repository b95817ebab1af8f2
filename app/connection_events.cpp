// The window's answer to a camera arriving or leaving, and to the end of an update.
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QStackedWidget>

#include "app_delegate.h"
#include "pages.h"
#include "protocol.h"

namespace {

void SetTextColorRed(QLabel& label) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, QColor(255, 0, 0));
    label.setPalette(palette);
}

}  // namespace

void AppDelegate::UpdateConnection(bool connected) {
    switch (CurrentPage()) {
        case wizard::kPageConnect:
            // Follows the link while the page is on screen; on entry, JumpToPage sets the same
            // state from IsUSBConnected.
            Button2->setEnabled(connected);
            break;
        case wizard::kPagePackage:
            if (!connected) {
                tabMain->setCurrentIndex(wizard::kPageConnect);
                // Turning the page does not touch its buttons, and JumpToPage does not turn the
                // page, so both calls are needed.
                JumpToPage(wizard::kPageConnect);
                DisplayFileParseResult("", "", "");
                txtFileBrowser->setText(QString());
            }
            break;
        case wizard::kPageProgress:
            // Once it has taken "reset" (or "pbloader exit") the camera leaves on purpose.
            if (!connected && !IsUpdateFinished()) {
                ShowLostLink();
            }
            break;
        default:
            break;
    }
}

void AppDelegate::ShowLostLink() {
    ShowFailure(QStringLiteral("USB is disconnected."),
                QStringLiteral("Please connect and try again."));
}

// The progress page's end when the update cannot go on: red lines and "Close".
void AppDelegate::ShowFailure(const QString& line1, const QString& line2) {
    SetTextColorRed(*lblFinish1);
    SetTextColorRed(*lblFinish2);
    lblFinish1->setText(line1);
    lblFinish2->setText(line2);
    lblPleaseWait->setHidden(true);
    lblFinish1->setHidden(false);
    lblFinish2->setHidden(false);
    Button3->setHidden(false);
    FinishProgress();
}

void AppDelegate::DisplayFailStr(const char* str1, const char* str2) {
    if (CurrentPage() == wizard::kPageProgress) {
        ShowFailure(QString::fromUtf8(str1), QString::fromUtf8(str2));
    }
}

// Stops the timer and fills the bar before the page turns. With eight pages, 6 leads to 7, whose
// row shows Close.
void AppDelegate::DisplayFinishStr() {
    const int page = CurrentPage();
    lblPleaseWait->setHidden(true);
    Button3->setHidden(false);
    FinishProgress();
    GoToNextPage(page);
}
