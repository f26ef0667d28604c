// Minimising into the notification area and back, with and without a
// notification area; and the About box's texts, fonts and link labels.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

#include "GuiTestSupport.h"
#include "ui/AboutDlg.h"
#include "ui/MainDlg.h"
#include "ui/SystemTray.h"
#include "ui/UiSeams.h"

using namespace lockvane;

class TrayAndAboutTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CMainDlg> m_pDlg;

    // Processing events lets the window react to the minimise (hiding behind a tray icon) before
    // the caller checks its state.
    void Minimise() {
        m_pDlg->showMinimized();
        QCoreApplication::processEvents();
    }
    // The normal state: no icon left behind, the window shown and not minimised.
    void ExpectNormal() {
        QVERIFY(!m_pDlg->IsInTray());
        QVERIFY(!m_pDlg->TrayIcon());
        QVERIFY(m_pDlg->isVisible());
        QVERIFY(!(m_pDlg->windowState() & Qt::WindowMinimized));
    }
    void ExpectInTray() {
        QVERIFY(m_pDlg->IsInTray());
        QVERIFY(m_pDlg->TrayIcon());
        QVERIFY(m_pDlg->TrayIcon()->IsActive());
        QVERIFY(m_pDlg->isHidden());
    }

    // Builds a left-button mouse event at `at` (with its global position) and delivers it
    // directly, so the widget handles it before the call returns; a move carries no pressed
    // buttons.
    static void SendMouse(QWidget* widget, QEvent::Type type, QPoint at) {
        QMouseEvent event(type, QPointF(at), QPointF(widget->mapToGlobal(at)), Qt::LeftButton,
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    }

private slots:
    void initTestCase() { guitest::IsolateEnvironment(); }

    // The tray seam is set before the window is built, and the window is exposed before any test
    // minimises it.
    void init() {
        guitest::ResetSeamsAndSettings();
        TestSeams().trayAvailable = true;
        m_pDlg = std::make_unique<CMainDlg>();
        m_pDlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_pDlg.get()));
    }

    void cleanup() {
        m_pDlg.reset();
        guitest::ResetSeamsAndSettings();
    }

    void minimisingHidesBehindTheIconWithItsMenu() {
        Minimise();
        ExpectInTray();
        CSystemTray* tray = m_pDlg->TrayIcon();
        // The icon carries a tooltip and a two-item menu whose first item, Restore, is the bold
        // default and whose item data holds the command ids.
        QCOMPARE(tray->ToolTip(), QStringLiteral("Tessaly Lockvane - Encryption"));
        const QList<QAction*> items = tray->Menu()->actions();
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0]->text(), QStringLiteral("&Restore"));
        QCOMPARE(items[1]->text(), QStringLiteral("E&xit"));
        QCOMPARE(tray->Menu()->defaultAction(), items[0]);
        QVERIFY(items[0]->font().bold());
        QCOMPARE(items[0]->data().toInt(), kIdTrayRestore);
        QCOMPARE(items[1]->data().toInt(), kIdTrayExit);
    }

    void restoreFromTheMenuShowsTheWindowAndRemovesTheIcon() {
        Minimise();
        ExpectInTray();
        m_pDlg->TrayIcon()->Menu()->actions()[0]->trigger();
        QCoreApplication::processEvents();
        ExpectNormal();
        // And again: every minimise makes a fresh icon.
        Minimise();
        ExpectInTray();
        // A double click on the icon restores just as the menu's Restore item did.
        m_pDlg->TrayIcon()->HandleDoubleClick();
        QCoreApplication::processEvents();
        ExpectNormal();
    }

    void restoringFromTheTaskbarRemovesTheIcon() {
        Minimise();
        ExpectInTray();
        // Restoring by other means than the icon, as from a taskbar, must still take the icon
        // away.
        m_pDlg->showNormal();
        QCoreApplication::processEvents();
        ExpectNormal();
    }

    void exitFromTheIconEndsTheWindowAndLeavesNoIcon() {
        // The spy counts finished signals so the Exit item can be shown to end the dialog exactly
        // once.
        QSignalSpy finished(m_pDlg.get(), &QDialog::finished);
        Minimise();
        ExpectInTray();
        m_pDlg->TrayIcon()->Menu()->actions()[1]->trigger();
        QCoreApplication::processEvents();
        QCOMPARE(finished.size(), 1);
        // Exit ends the dialog as Rejected, not Accepted.
        QCOMPARE(finished[0][0].toInt(), int(QDialog::Rejected));
        QVERIFY(!m_pDlg->TrayIcon());
        QVERIFY(!m_pDlg->IsInTray());
    }

    void secondStartBringsTheWindowBackFromTheTray() {
        Minimise();
        ExpectInTray();
        // BringForward alone must undo the tray state as fully as Restore does.
        m_pDlg->BringForward();
        QCoreApplication::processEvents();
        ExpectNormal();
    }

    void withoutANotificationAreaMinimisingOnlyMinimises() {
        TestSeams().trayAvailable = false;
        Minimise();
        // With no notification area the window still counts as in the tray, but it stays visible
        // and minimised, and any icon object must be inactive.
        QVERIFY(m_pDlg->IsInTray());
        QVERIFY(m_pDlg->isVisible());
        QVERIFY(m_pDlg->windowState() & Qt::WindowMinimized);
        QVERIFY(!m_pDlg->TrayIcon() || !m_pDlg->TrayIcon()->IsActive());
        m_pDlg->showNormal();
        QCoreApplication::processEvents();
        ExpectNormal();
    }

    void aboutBoxShowsItsTextsAndFonts() {
        CAboutDlg about(m_pDlg.get());
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        QCOMPARE(about.windowTitle(), QStringLiteral("Tessaly Lockvane - About"));
        auto* title = about.findChild<QLabel*>("titleLabel");
        auto* name = about.findChild<QLabel*>("nameLabel");
        QCOMPARE(title->text(), QStringLiteral("Tessaly Lockvane"));
        QCOMPARE(name->text(), QStringLiteral("Tessaly Technologies"));
        QCOMPARE(about.findChild<QLabel*>("versionLabel")->text(), QStringLiteral("Version 1.0"));
        QCOMPARE(about.findChild<QLabel*>("visitLabel")->text(), QStringLiteral("Visit us at:"));
        QCOMPARE(about.findChild<QLabel*>("showcaseLabel")->text(), QStringLiteral("Showcase:"));
        // QFontInfo gives the pixel sizes the fonts actually resolved to, so the title must really
        // be drawn larger than the company name.
        QVERIFY(QFontInfo(title->font()).pixelSize() > QFontInfo(name->font()).pixelSize());
        QVERIFY(name->font().bold());
        for (const char* link : {"link1Label", "link2Label", "link3Label", "link4Label"}) {
            auto* label = about.findChild<QLabel*>(link);
            QVERIFY(label->font().underline());
            // Each link is blue and underlined and fills no background of its own, so it is drawn
            // straight on the dialog.
            QCOMPARE(label->palette().color(QPalette::WindowText), QColor(0, 0, 255));
            QVERIFY(!label->autoFillBackground());
        }
        QVERIFY(!about.findChild<QLabel*>("visitLabel")->font().underline());
        // The OK button holds the focus when the box opens.
        QCOMPARE(about.focusWidget(), about.findChild<QWidget*>("okButton"));
    }

    // The product name is centred over the box like the version and OK
    // below it, and the icon beside it does not touch it.
    void aboutBoxTitleIsCentred() {
        CAboutDlg about(m_pDlg.get());
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        auto centreOf = [&](const char* name) {
            auto* widget = about.findChild<QWidget*>(name);
            return widget->mapTo(&about, widget->rect().center()).x();
        };
        auto* title = about.findChild<QLabel*>("titleLabel");
        auto* icon = about.findChild<QLabel*>("iconLabel");
        // Where the product name is drawn: the columns with ink in the
        // title's rows, the icon's rectangle left out.
        const QImage image = about.grab().toImage();
        // Logical coordinates are multiplied by the device pixel ratio to read the grabbed image;
        // at ratio 2 the logical x 10 reads image column 20.
        const qreal ratio = image.devicePixelRatio();
        const QRect band(title->mapTo(&about, QPoint(0, 0)), title->size());
        const QRect iconRect(icon->mapTo(&about, QPoint(0, 0)), icon->size());
        // The background colour is sampled at the title's top row, just inside its right edge.
        const QRgb background = image.pixel(int((band.right() - 1) * ratio), int(band.top() * ratio));
        int inkLeft = about.width(), inkRight = -1;
        // Every column of the dialog is scanned across the title's rows, skipping the icon, and
        // any pixel that differs from the background counts as ink.
        for (int x = 0; x < about.width(); ++x) {
            for (int y = band.top(); y <= band.bottom(); ++y) {
                if (iconRect.contains(x, y)) continue;
                if (image.pixel(int(x * ratio), int(y * ratio)) != background) {
                    inkLeft = std::min(inkLeft, x);
                    inkRight = std::max(inkRight, x);
                }
            }
        }
        QVERIFY(inkRight > inkLeft);
        // The midpoint of the ink, rounded up: ink from 100 to 201 gives (100 + 201 + 1) / 2 =
        // 151.
        const int titleCentre = (inkLeft + inkRight + 1) / 2;
        const QString where = QString("title ink %1..%2, version at %3, OK at %4")
                                  .arg(inkLeft).arg(inkRight).arg(centreOf("versionLabel")).arg(centreOf("okButton"));
        // The title may sit at most 3 pixels off the centres of the version label and the OK
        // button.
        QVERIFY2(std::abs(titleCentre - centreOf("versionLabel")) <= 3, qPrintable(where));
        QVERIFY2(std::abs(titleCentre - centreOf("okButton")) <= 3, qPrintable(where));
        // The icon's right edge must lie left of the first ink column, so the icon and the title
        // never overlap.
        QVERIFY(iconRect.right() < inkLeft);
    }

    void aboutBoxHandOnlyOverLinksAndClicksOpenThem() {
        std::vector<QUrl> opened;
        TestSeams().openUrl = [&](const QUrl& url) { opened.push_back(url); };
        CAboutDlg about(m_pDlg.get());
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));

        for (int i = 0; i < CAboutDlg::kLinkCount; ++i) {
            const QRect link = about.LinkRect(i);
            QVERIFY(!link.isEmpty());
            SendMouse(&about, QEvent::MouseMove, link.center());
            QCOMPARE(about.cursor().shape(), Qt::PointingHandCursor);
            // Just past the right and bottom edges is outside.
            SendMouse(&about, QEvent::MouseMove, QPoint(link.left() + link.width(), link.center().y()));
            QVERIFY(about.cursor().shape() != Qt::PointingHandCursor);
            SendMouse(&about, QEvent::MouseMove, link.topLeft());
            QCOMPARE(about.cursor().shape(), Qt::PointingHandCursor);
        }
        // Hovering the plain labels gives an arrow, and pressing them opens nothing.
        for (const char* plain : {"visitLabel", "showcaseLabel", "titleLabel"}) {
            auto* label = about.findChild<QLabel*>(plain);
            const QPoint at = label->mapTo(&about, label->rect().center());
            SendMouse(&about, QEvent::MouseMove, at);
            QCOMPARE(about.cursor().shape(), Qt::ArrowCursor);
            SendMouse(&about, QEvent::MouseButtonPress, at);
        }
        QVERIFY(opened.empty());

        // A press alone opens link 2, and the URL reaches the openUrl seam instead of a browser.
        SendMouse(&about, QEvent::MouseButtonPress, about.LinkRect(2).center());
        QCOMPARE(opened.size(), std::size_t{1});
        QCOMPARE(opened[0], CAboutDlg::LinkTarget(2));
        QCOMPARE(opened[0].scheme(), QStringLiteral("https"));
        QVERIFY(opened[0].host().endsWith(QStringLiteral("example.com")));
    }

    void aboutCommandOpensTheBoxModally() {
        bool sawBox = false;
        // The zero timer fires only once the modal loop started by trigger() runs; accepting the
        // box there lets trigger() return, so sawBox proves the box was shown modally.
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
            sawBox = box != nullptr;
            if (box) box->accept();
        });
        m_pDlg->MenuAction(kIdAbout)->trigger();
        QVERIFY(sawBox);
    }
};

QTEST_MAIN(TrayAndAboutTest)
#include "TrayAndAboutTest.moc"
