// Pictures of the eight pages for a person to look at, and a check that every text of
// each page fits the window at its opening size.
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QtTest/QTest>

#include "app_fixture.h"

namespace {

// A few words that must fit where they are shown, one page after the other.
void FillPage(AppDelegate& app, int page) {
    switch (page) {
        case 5:
            app.txtFileBrowser->setText(QStringLiteral("/home/user/Downloads/r27-firmware.bin"));
            app.DisplayFileParseResult("Version 1.2.3 detected.",
                                       "Please press \"Next\" to proceed with FW update.", "");
            app.Button2->setEnabled(true);
            break;
        case 6:
            app.InitProgress(95000.0);
            app.UpdateRemainTime(95000);
            for (int tick = 0; tick < 380; ++tick) {
                app.onTick();
            }
            break;
        default:
            break;
    }
}

TEST_F(AppTest, EveryPageFitsAndIsPictured) {
    const QString dir = QStringLiteral(VTC_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(dir));
    ShowActiveWindow();
    const QSize size = App().window->size();
    EXPECT_GE(size.width(), App().window->minimumSizeHint().width());
    EXPECT_GE(size.height(), App().window->minimumSizeHint().height());

    for (int page = 0; page < 8; ++page) {
        ShowPage(page);
        FillPage(App(), page);
        QTest::qWait(20);  // let the layouts settle
        for (const QLabel* label : App().tabMain->widget(page)->findChildren<QLabel*>()) {
            if (!label->isVisible() || !label->wordWrap()) {
                continue;
            }
            EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                << "page " << page << ": " << label->objectName().toStdString() << " is cut";
        }
        const QImage image = App().window->grab().toImage();
        EXPECT_EQ(image.size(), size);
        const QString file = dir + QStringLiteral("/page-%1.png").arg(page);
        EXPECT_TRUE(image.save(file)) << file.toStdString();
    }

    // The longest result of a package check.
    ShowPage(5);
    App().DisplayFileParseResult("Your device has version 1.2.3.",
                                 "You are trying to download old version 1.2.2",
                                 "If you want to proceed, press \"Next\" button");
    App().Button2->setEnabled(true);  // an older package is accepted too
    QTest::qWait(20);
    for (const QLabel* label : {App().lblCheckResult1.data(), App().lblCheckResult2.data(),
                                App().lblCheckResult3.data()}) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    }
    EXPECT_TRUE(App().window->grab().save(dir + QStringLiteral("/page-5-older-version.png")));

    // The lost-link message of the progress page.
    ShowPage(6);
    App().UpdateConnection(false);
    QTest::qWait(20);
    for (const QLabel* label : {App().lblFinish1.data(), App().lblFinish2.data()}) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    }
    EXPECT_TRUE(App().window->grab().save(dir + QStringLiteral("/page-6-lost-link.png")));

    // The longest lines of an update that cannot go on.
    ShowPage(6);
    App().DisplayFailStr("This file is not a downloadable file.",
                         "Please reconnect R27 and try again.");
    QTest::qWait(20);
    for (const QLabel* label : {App().lblFinish1.data(), App().lblFinish2.data()}) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
    }
    EXPECT_TRUE(App().window->grab().save(dir + QStringLiteral("/page-6-stopped.png")));
}

}  // namespace
