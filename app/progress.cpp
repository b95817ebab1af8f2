// The progress bar and the remaining-time text, driven by the update's time estimate
// and a 0.1 s repeating timer.
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app_delegate.h"
#include "pages.h"

namespace {

constexpr int kTickMs = 100;  // one tenth of a second
constexpr uint32_t kMsPerTenth = 100;
constexpr uint32_t kTenthsPerMinute = 600;

}  // namespace

void AppDelegate::SetProgressValue(double value) {
    // The bar never leaves [0, maximum].
    progressValue_ = std::min(std::max(value, 0.0), progressMaximum_);
    const double fraction = progressMaximum_ > 0.0 ? progressValue_ / progressMaximum_ : 0.0;
    // QProgressBar repaints from setValue on its own; here the callers decide whether the
    // bar is redrawn at once or at the next display pass.
    ProgressBar->setUpdatesEnabled(false);
    ProgressBar->setValue(static_cast<int>(std::lround(fraction * kProgressBarSteps)));
    ProgressBar->setUpdatesEnabled(true);
}

void AppDelegate::RedrawProgressBar() {
    ProgressBar->repaint();
}

void AppDelegate::InitProgress(double totalMs) {
    progressMaximum_ = totalMs / 100.0;
    SetProgressValue(0.0);
    RedrawProgressBar();
    StartProgress(0);
}

void AppDelegate::StartProgress(int32_t /*unused*/) {
    StopProgress();
    auto* timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire early
    timer->setInterval(kTickMs);
    connect(timer, &QTimer::timeout, this, &AppDelegate::onTick);
    timer->start();
    repeatingTimer = timer;
}

void AppDelegate::StopProgress() {
    if (repeatingTimer != nullptr) {
        repeatingTimer->stop();
        repeatingTimer->deleteLater();
    }
    repeatingTimer = nullptr;
}

void AppDelegate::onTick() {
    PerformProgress();
}

void AppDelegate::PerformProgress() {
    if (CurrentPage() != wizard::kPageProgress) {
        return;
    }
    SetProgressValue(progressValue_ + 1.0);
    RedrawProgressBar();
    const auto tenths = static_cast<int32_t>(progressValue_);
    // The text changes at most once a second.
    if (tenths % 10 == 0) {
        const double remain = std::trunc(progressMaximum_ - tenths);
        DisplayRemainTime(remain > 0.0 ? static_cast<uint32_t>(remain) : 0);
    }
}

void AppDelegate::FinishProgress() {
    StopProgress();
    SetProgressValue(progressMaximum_);
    RedrawProgressBar();
}

void AppDelegate::UpdateRemainTime(uint32_t remainMs) {
    UpdateProgress(remainMs);
    DisplayRemainTime(remainMs / kMsPerTenth);
}

void AppDelegate::UpdateProgress(uint32_t remainMs) {
    if (CurrentPage() != wizard::kPageProgress) {
        return;
    }
    // Not redrawn here: the bar shows the new value at the window's next display pass.
    SetProgressValue(progressMaximum_ - static_cast<double>(remainMs / kMsPerTenth));
}

void AppDelegate::DisplayRemainTime(uint32_t remainTenths) {
    const QString text = remainTenths <= kTenthsPerMinute
                             ? QStringLiteral("%1 sec").arg(remainTenths / 10)
                             : QStringLiteral("%1 min %2 sec")
                                   .arg(remainTenths / kTenthsPerMinute)
                                   .arg((remainTenths % kTenthsPerMinute) / 10);
    lblTimeRemain->setText(text);
    lblTimeRemain->repaint();
}
