// The package page: the file chooser, the deferred package check and its result lines.
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include "app_delegate.h"
#include "pages.h"
#include "protocol.h"

namespace {

// The check runs this long after the choice, so that the path shows first.
constexpr int kCheckDelayMs = 100;

// A package is a file of type "bin": the chooser lists it in any letter case, and the
// page takes what the chooser lists.
constexpr char kPackageSuffix[] = "bin";

void SetLine(QLabel& label, const char* text) {
    label.setText(QString::fromUtf8(text != nullptr ? text : ""));
    label.repaint();
}

}  // namespace

bool AppDelegate::IsPackagePath(const QString& path) {
    if (path.isEmpty()) {
        return false;
    }
    const QFileInfo info(path);
    return info.suffix().compare(QLatin1String(kPackageSuffix), Qt::CaseInsensitive) == 0 &&
           !info.isDir();
}

QString AppDelegate::ChooseFileWithDialog() {
    QFileDialog dialog(window, QStringLiteral("Choose the update package"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(
        QStringLiteral("Update package (*.%1)").arg(QLatin1String(kPackageSuffix)));
    if (dialog.exec() != QDialog::Accepted) {
        return {};
    }
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

void AppDelegate::FileBrowserClick() {
    const QString path = chooseFile_ ? chooseFile_() : QString();
    // The dialog's name box takes any name the user types: only a package counts.
    if (!IsPackagePath(path)) {
        return;
    }
    txtFileBrowser->setText(path);
    ++pendingChecks_;
    if (CurrentPage() == wizard::kPagePackage) {
        Button2->setEnabled(false);
    }
    QTimer::singleShot(kCheckDelayMs, this, &AppDelegate::RunPackageCheck);
}

void AppDelegate::RunPackageCheck() {
    --pendingChecks_;
    // Whatever the field holds now is what gets checked.
    const QByteArray path = QFile::encodeName(txtFileBrowser->text());
    CheckUpdateFile(path.constData());
    // The hold-back ends with the last pending check. A file that could not be opened
    // leaves the package accepted before it, and "Next" with it.
    if (pendingChecks_ == 0 && CurrentPage() == wizard::kPagePackage) {
        Button2->setEnabled(IsUpdateFileReady());
    }
}

void AppDelegate::ReadyDownload(bool ready) {
    if (CurrentPage() != wizard::kPagePackage) {
        return;
    }
    Button2->setEnabled(ready && pendingChecks_ == 0);
    Button2->repaint();  // the check may still hold the main thread
}

void AppDelegate::DisplayFileParseResult(const char* str1, const char* str2, const char* str3) {
    SetLine(*lblCheckResult1, str1);
    SetLine(*lblCheckResult2, str2);
    SetLine(*lblCheckResult3, str3);
}
