// Drives the real settings dialog through its widgets, with the message
// boxes recorded instead of shown and the registry file in a fresh
// temporary folder for every test.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>
#include <QImage>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/RegistryFile.h"
#include "settings/MessageBoxSeam.h"
#include "settings/SettingsDlg.h"
#include "settings/SettingsStore.h"

using namespace lockvane;

namespace {

// Expected message boxes, written "caption|text|icon".
const QString kInvalid = "Tessaly Lockvane|Invalid inputs. Please enter valid inputs|information";
// Expected when the trimmed passphrase is shorter than 6 characters, and also when it is longer
// than 56 UTF-8 bytes, as the "56 characters but 58 bytes" row of passphraseMatrix shows.
const QString kTooShort = "Tessaly Lockvane|Passphrase should be minimum of 6 characters.|information";
// Expected only when the two passphrase fields differ; after it the tests expect the confirmation
// field emptied and focused, and the page left as it was.
const QString kMismatch = "Encryptor-Settings|Passphrase mismatch. Please Re - enter Passphrase|error";
// Expected only when the trimmed passphrase is accepted and differs from the current one; an
// unchanged passphrase brings no message at all.
const QString kChanged = "Encryptor-Settings|Passphrase has been changed successfully|information";
// Expected when a base name is given but the size is empty, zero, negative or above 2147483647.
const QString kBadSize = "Tessaly Lockvane|Please enter a valid size|error";
// Expected when the base name is empty or blank but a size is given, whatever that size is, even a
// negative one.
const QString kBadBaseName = "Tessaly Lockvane|Please enter a valid Base Name|error";
// Expected after an FTP entry whose fields differ from the current entry has been written to the
// registry file.
const QString kFtpChanged = "Tessaly Lockvane|FTP Settings has been changed|information";
// Expected when writing the FTP entry fails; the dialog still closes as accepted and keeps the
// values in the process settings.
const QString kFtpNotSaved =
    "Tessaly Lockvane|FTP Settings could not be saved. They will be used until Lockvane closes.|error";

// Turns the icon into the lowercase word that ends each recorded message, so a box compares as one
// string against the constants above.
QString IconName(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Error: return "error";
        case MessageIcon::Information: return "information";
        case MessageIcon::Warning: return "warning";
        case MessageIcon::None: break;
    }
    // Reached for MessageIcon::None and for any value the switch does not name.
    return "none";
}

// Two stored entries, "office" current; names deliberately out of
// alphabetical order so a sorted list would show.
const char* const kTwoEntries =
    "[software\\Tessaly\\Lockvane\\FTP]\n"
    "@=\"office\"\n"
    "\"office\"=\"alice;Secret;ftp.example.com;/in\"\n"
    "\"backup\"=\"bob;pw2;10.0.0.2;/b\"\n";

// Looks a widget up by object name anywhere below parent. A missing name ends the whole run
// through qFatal, so a misspelt name cannot slip through as a null pointer.
template <class T>
T* Child(QWidget& parent, const char* name) {
    T* w = parent.findChild<T*>(QString::fromLatin1(name));
    if (!w) qFatal("no widget named %s", name);
    return w;
}

}  // namespace

// Each private slot is one test, and each _data slot feeds rows to the test of the same name. init
// and cleanup run around every test, and around every row of a data-driven test, so each run gets
// its own registry file and fresh process settings.
class SettingsDlgTest : public QObject {
    Q_OBJECT

private:
    // Created anew in init and deleted in cleanup. Deleting it removes the registry file and any
    // other file a test put there.
    std::unique_ptr<QTemporaryDir> m_pDir;
    // Path exported through LOCKVANE_REGISTRY. The file itself exists only after WriteRegistry or
    // a save by the dialog.
    QString m_strRegistry;
    // Value of LOCKVANE_REGISTRY before init changed it, or empty when it was unset, so that
    // cleanup can restore or unset it.
    std::optional<QByteArray> m_oldRegistry;
    // One "caption|text|icon" string per message box, in the order the boxes were raised.
    QStringList m_messages;
    // The page and focus widget as they were when each box appeared.
    QList<int> m_messagePages;

    // Replaces the whole file with text. A failed open fails the test through QVERIFY, which
    // returns from this helper.
    void WriteRegistry(const char* text) {
        QFile f(m_strRegistry);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    // Yields nullopt when the file cannot be opened, for example before anything created it. A
    // missing file therefore never compares equal to an expected content.
    std::optional<QByteArray> RegistryBytes() const {
        QFile f(m_strRegistry);
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        return f.readAll();
    }

    // Shows the dialog and waits until it is the active window, because focus checks need an
    // active window. A timeout only warns, so the later focus comparisons are the ones that report
    // the failure.
    std::unique_ptr<CSettingsDlg> Open(int startTab) {
        auto dlg = std::make_unique<CSettingsDlg>(startTab);
        dlg->show();
        if (!QTest::qWaitForWindowActive(dlg.get())) qWarning("settings dialog did not become active");
        return dlg;
    }
    // Clears the field first, so the typed text replaces whatever was there before.
    static void Type(QLineEdit* edit, const QString& text) {
        edit->clear();
        // QTest types ASCII keys only; insert() is what an input method does.
        bool bAscii = true;
        // A single character at or above 0x80 sends the whole string through insert(), as with the
        // two-byte passphrases in passphraseMatrix.
        for (QChar c : text) bAscii = bAscii && c.unicode() < 0x80;
        if (bAscii)
            QTest::keyClicks(edit, text);
        else
            edit->insert(text);
    }
    // Clicks the real button, so the dialog's own clicked path runs, not a direct call to
    // accept().
    static void PressOk(CSettingsDlg& dlg) { QTest::mouseClick(Child<QPushButton>(dlg, "okButton"), Qt::LeftButton); }
    // setCurrentIndex does not emit activated, which is the signal of a user's choice. It is
    // emitted by hand here to stand for a pick from the list. A missing name fails the test
    // through QVERIFY.
    static void SelectEntry(QComboBox* combo, const QString& name) {
        const int index = combo->findText(name, Qt::MatchExactly);
        QVERIFY(index >= 0);
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }
    // The combo's texts in list order, so tests can check both the order and any duplicates.
    static QStringList Items(QComboBox* combo) {
        QStringList items;
        for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
        return items;
    }

private slots:
    // Runs before each test and before each data row.
    void init() {
        // Saved before setenv below overwrites it.
        if (const char* old = std::getenv("LOCKVANE_REGISTRY")) m_oldRegistry = QByteArray(old);
        m_pDir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_pDir->isValid());
        m_strRegistry = m_pDir->filePath("registry");
        ::setenv("LOCKVANE_REGISTRY", m_strRegistry.toLocal8Bit().constData(), 1);
        ForgetRegistryLoadProblem();
        // Leaves the split size at 0 and the base name empty, which is what cancelCommitsNothing
        // expects when it sets neither.
        ResetProcessSettings();
        // Both message lists start empty, so each test sees only its own boxes.
        m_messages.clear();
        m_messagePages.clear();
        // Records each box instead of showing it, so no modal loop blocks the test. The page is
        // read from the tab widget found under the box's parent, and is -1 when there is no parent
        // or no such tab widget.
        SetMessageBoxHandler([this](QWidget* parent, const QString& text, const QString& caption, MessageIcon icon) {
            m_messages << caption + "|" + text + "|" + IconName(icon);
            auto* tab = parent ? parent->findChild<QTabWidget*>("tabControl") : nullptr;
            m_messagePages << (tab ? tab->currentIndex() : -1);
        });
    }
    // An empty handler stops the recording, since the lambda captures this test object.
    void cleanup() {
        SetMessageBoxHandler({});
        if (m_oldRegistry)
            ::setenv("LOCKVANE_REGISTRY", m_oldRegistry->constData(), 1);
        else
            ::unsetenv("LOCKVANE_REGISTRY");
        // Cleared so that the next init does not see a value saved by this test.
        m_oldRegistry.reset();
        ForgetRegistryLoadProblem();
        // Deleting the temporary folder also removes the blocker file made by
        // failedSaveIsReportedNotCalledAChange.
        m_pDir.reset();
    }

    // Builds the dialog without showing it. Only the texts and properties fixed at construction
    // are checked here.
    void openingShowsCaptionsAndLabels() {
        CSettingsDlg dlg(0);
        QCOMPARE(dlg.windowTitle(), QString("Lockvane - Settings"));
        auto* tab = Child<QTabWidget>(dlg, "tabControl");
        QCOMPARE(tab->count(), 3);
        // Tab captions are compared with their padding blanks, so a trimmed caption fails.
        QCOMPARE(tab->tabText(0), QString("   Passphrase    "));
        QCOMPARE(tab->tabText(1), QString(" FTP Settings "));
        QCOMPARE(tab->tabText(2), QString("  Split File   "));
        QStringList labels;
        for (QLabel* label : dlg.findChildren<QLabel*>()) labels << label->text();
        // Each label must match exactly, trailing blanks included, as in "Confirm passphrase:   ".
        for (const char* text : {"Size:", "Base Name:", "(KB)", "Passphrase:", "Confirm passphrase:   ",
                                 "FTP Entry :", "Username:", "Password:", "Host Address(IP):", "FTP Directory:"})
            QVERIFY2(labels.contains(QString(text)), text);
        QCOMPARE(Child<QPushButton>(dlg, "okButton")->text(), QString("OK"));
        QCOMPARE(Child<QPushButton>(dlg, "cancelButton")->text(), QString("Cancel"));
        // Being the default button makes Enter in a field act as OK, which
        // enterInAFieldRunsTheChecks and typingAStoredNameIsNotAChoice rely on.
        QVERIFY(Child<QPushButton>(dlg, "okButton")->isDefault());
        // Editable, so an entry name can be typed in as well as picked from the list.
        QVERIFY(Child<QComboBox>(dlg, "ftpEntryCombo")->isEditable());
    }

    // The dialog fits its content: every tab caption whole with no scroll
    // arrows, a passphrase of 15 characters shows whole, the two passphrase
    // captions end in one line, and no empty band sits above the fields.
    void dialogFitsItsContent() {
        // Shown and exposed, so the layout has given every widget its final size before anything
        // is measured.
        CSettingsDlg dlg(0);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        auto* tab = Child<QTabWidget>(dlg, "tabControl");
        QTabBar* bar = tab->tabBar();
        for (int i = 0; i < tab->count(); ++i) {
            tab->setCurrentIndex(i);
            // Lets the page switch be laid out before its labels are measured.
            QApplication::processEvents();
            const QString caption = tab->tabText(i);
            // The tab must be at least as wide as its caption without the padding blanks.
            QVERIFY2(bar->tabRect(i).width() >= bar->fontMetrics().horizontalAdvance(caption.trimmed()), qPrintable(caption));
            QVERIFY2(bar->geometry().right() <= tab->width(), qPrintable(caption));
            QVERIFY(bar->rect().contains(bar->tabRect(i)));
            // A tab bar's scroll arrows are QToolButton children; any visible arrow means the tabs
            // do not fit.
            for (QWidget* arrow : bar->findChildren<QToolButton*>()) QVERIFY(!arrow->isVisible());
            // Every caption of the page shows whole.
            for (QLabel* label : tab->widget(i)->findChildren<QLabel*>())
                QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
        }

        tab->setCurrentIndex(0);
        QApplication::processEvents();
        auto* pass = Child<QLineEdit>(dlg, "passphraseEdit");
        Type(pass, QString(15, QChar('p')));
        // The mask character is taken from the style, since that is what the field draws in
        // Password mode.
        const QChar bullet(pass->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, pass));
        // Fifteen mask characters plus 8 pixels of slack must fit inside the field's contents.
        QVERIFY(pass->contentsRect().width() > pass->fontMetrics().horizontalAdvance(QString(15, bullet)) + 8);
        // Both passphrase fields share one width, so their left edges and their right edges line
        // up.
        QCOMPARE(Child<QLineEdit>(dlg, "confirmPassphraseEdit")->width(), pass->width());

        // Where the drawn text of each caption ends, in the dialog.
        auto inkRight = [&](QLabel* label) {
            // The grab may be at the screen's pixel ratio, which is why a column x is scaled back
            // by label width over image width before mapping.
            const QImage image = label->grab().toImage();
            // The top-right pixel is taken as the background colour.
            const QRgb background = image.pixel(image.width() - 1, 0);
            // Scans columns from the right; the first column holding any non-background pixel is
            // where the text ends, mapped into dialog coordinates.
            for (int x = image.width() - 1; x >= 0; --x)
                for (int y = 0; y < image.height(); ++y)
                    if (image.pixel(x, y) != background)
                        return label->mapTo(&dlg, QPoint(x * label->width() / image.width(), 0)).x();
            // Only for a label with no drawn pixels, which makes the passEnd > 0 check fail.
            return -1;
        };
        auto* passLabel = Child<QLabel>(dlg, "passphraseLabel");
        auto* confirmLabel = Child<QLabel>(dlg, "confirmPassphraseLabel");
        const int passEnd = inkRight(passLabel);
        const int confirmEnd = inkRight(confirmLabel);
        QVERIFY(passEnd > 0);
        // The two caption ends may differ by at most 1 pixel.
        QVERIFY2(std::abs(passEnd - confirmEnd) <= 1, qPrintable(QString("%1 / %2").arg(passEnd).arg(confirmEnd)));

        // The first field sits at the top of its page.
        for (const char* first : {"passphraseEdit", "ftpEntryCombo", "splitSizeEdit"}) {
            QWidget* field = Child<QWidget>(dlg, first);
            // Measured from the widget two levels up, the field's top must lie above twice its own
            // height. For a 24-pixel field that is y below 48.
            QVERIFY2(field->mapTo(field->parentWidget()->parentWidget(), QPoint(0, 0)).y() < 2 * field->height(), first);
        }
    }

    // The owner's centre is (200 + 700/2, 150 + 500/2) = (550, 400). The dialog's centre must land
    // within 4 pixels of it, summed over x and y.
    void openedOverItsOwner() {
        QWidget owner;
        owner.setGeometry(200, 150, 700, 500);
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        // The second argument makes the owner the dialog's parent widget.
        CSettingsDlg dlg(0, &owner);
        QCOMPARE(dlg.parentWidget(), &owner);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QVERIFY((dlg.geometry().center() - owner.geometry().center()).manhattanLength() <= 4);
    }

    // One row per field: object name, the most characters it keeps, and whether it is shown
    // masked.
    void limitsAndMasking_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("masked");
        QTest::newRow("user name") << "ftpUserNameEdit" << 30 << false;
        QTest::newRow("password") << "ftpPasswordEdit" << 30 << true;
        // The host limit of 255 leaves room for host names, ports and bracketed IPv6 addresses.
        QTest::newRow("host") << "ftpHostEdit" << 255 << false;  // names, ports and [IPv6] fit
        QTest::newRow("directory") << "ftpDirectoryEdit" << 75 << false;
        QTest::newRow("passphrase") << "passphraseEdit" << 56 << true;
        QTest::newRow("confirmation") << "confirmPassphraseEdit" << 56 << true;
    }
    void limitsAndMasking() {
        QFETCH(QString, name);
        QFETCH(int, limit);
        QFETCH(bool, masked);
        CSettingsDlg dlg(0);
        auto* edit = Child<QLineEdit>(dlg, name.toLatin1().constData());
        QCOMPARE(edit->echoMode(), masked ? QLineEdit::Password : QLineEdit::Normal);
        // Types 5 characters past the limit; for the user name that is 35, of which 30 must
        // remain.
        Type(edit, QString(limit + 5, QChar('x')));
        QCOMPARE(edit->text().size(), limit);
    }

    // 120 characters are typed into the combo's edit and only 99 must remain.
    void entryNameCannotOutgrowTheStoresNameBuffer() {
        CSettingsDlg dlg(1);
        auto* combo = Child<QComboBox>(dlg, "ftpEntryCombo");
        // Started on the FTP page; the combo's own line edit gets the key clicks.
        Type(combo->lineEdit(), QString(120, QChar('n')));
        QCOMPARE(combo->currentText().size(), 99);
    }

    void sizeEditTakesDigitsOnly() {
        // Opened and active, so key clicks reach the field.
        auto dlg = Open(2);
        auto* size = Child<QLineEdit>(*dlg, "splitSizeEdit");
        // Every non-digit is refused as it is typed, so "-12a 3" leaves "123".
        Type(size, "-12a 3");
        QCOMPARE(size->text(), QString("123"));
        // Pasting goes through the same check: a negative number never gets in.
        QGuiApplication::clipboard()->setText("-45");
        // The offscreen platform may keep no clipboard. Without one the rest is skipped rather
        // than failed.
        if (QGuiApplication::clipboard()->text() != "-45") QSKIP("no clipboard on this platform");
        size->clear();
        // The whole pasted "-45" is refused, not just its sign, so the field stays empty.
        size->paste();
        QCOMPARE(size->text(), QString());
        QGuiApplication::clipboard()->setText("2048");
        // Pasted into the still-empty field, so the result is exactly "2048".
        size->paste();
        QCOMPARE(size->text(), QString("2048"));
    }

    // The passphrase and split values come from the process settings, while the FTP values come
    // from the registry file read at opening.
    void openingFillsFromSettingsAndRegistry() {
        WriteRegistry(kTwoEntries);
        g_passphrase = "handed over";
        g_splitSizeKB = 1440;
        g_splitBaseName = "disk";
        // Stale values: the dialog reloads the FTP settings from the file.
        g_ftpEntryName = "stale";
        g_ftpHost = "stale.example.com";
        CSettingsDlg dlg(0);
        auto* combo = Child<QComboBox>(dlg, "ftpEntryCombo");
        // "<New Entry>" comes first, then the names in file order; "backup" after "office" shows
        // the list is not sorted.
        QCOMPARE(Items(combo), QStringList({"<New Entry>", "office", "backup"}));
        // The current entry is the one the file's default value "@" names.
        QCOMPARE(combo->currentText(), QString("office"));
        QCOMPARE(Child<QLineEdit>(dlg, "ftpUserNameEdit")->text(), QString("alice"));
        QCOMPARE(Child<QLineEdit>(dlg, "ftpPasswordEdit")->text(), QString("Secret"));
        QCOMPARE(Child<QLineEdit>(dlg, "ftpHostEdit")->text(), QString("ftp.example.com"));
        QCOMPARE(Child<QLineEdit>(dlg, "ftpDirectoryEdit")->text(), QString("/in"));
        QCOMPARE(Child<QLineEdit>(dlg, "passphraseEdit")->text(), QString("handed over"));
        // The confirmation field starts out holding the same passphrase.
        QCOMPARE(Child<QLineEdit>(dlg, "confirmPassphraseEdit")->text(), QString("handed over"));
        QCOMPARE(Child<QLineEdit>(dlg, "splitSizeEdit")->text(), QString("1440"));
        QCOMPARE(Child<QLineEdit>(dlg, "baseNameEdit")->text(), QString("disk"));
        // Opening alone copies the current entry into the process settings.
        QCOMPARE(g_ftpEntryName, std::string("office"));
        QCOMPARE(g_ftpHost, std::string("ftp.example.com"));
        QVERIFY(m_messages.isEmpty());
    }

    // No registry file at all: only the placeholder is listed and the edit text is empty.
    void openingWithoutRegistryLeavesFieldsEmpty() {
        g_ftpUserName = "stale";
        CSettingsDlg dlg(1);
        auto* combo = Child<QComboBox>(dlg, "ftpEntryCombo");
        QCOMPARE(Items(combo), QStringList({"<New Entry>"}));
        QCOMPARE(combo->currentText(), QString());
        QCOMPARE(Child<QLineEdit>(dlg, "ftpUserNameEdit")->text(), QString());
        QCOMPARE(Child<QLineEdit>(dlg, "splitSizeEdit")->text(), QString());
        // A stale value is cleared even when there is no file to read.
        QCOMPARE(g_ftpUserName, std::string());
    }

    // Any start tab outside 0 to 2 behaves as 0.
    void startTabAndFocusField_data() {
        QTest::addColumn<int>("startTab");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("focus");
        QTest::newRow("passphrase") << 0 << 0 << "passphraseEdit";
        QTest::newRow("ftp") << 1 << 1 << "ftpEntryCombo";
        QTest::newRow("split") << 2 << 2 << "splitSizeEdit";
        QTest::newRow("negative acts as 0") << -1 << 0 << "passphraseEdit";
        QTest::newRow("3 acts as 0") << 3 << 0 << "passphraseEdit";
        QTest::newRow("large acts as 0") << 99 << 0 << "passphraseEdit";
    }
    void startTabAndFocusField() {
        QFETCH(int, startTab);
        QFETCH(int, page);
        QFETCH(QString, focus);
        auto dlg = Open(startTab);
        QCOMPARE(Child<QTabWidget>(*dlg, "tabControl")->currentIndex(), page);
        // Focus must be on the page's first field in the dialog, and, since the window is active,
        // in the application too.
        QCOMPARE(dlg->focusWidget()->objectName(), focus);
        QCOMPARE(QApplication::focusWidget(), dlg->focusWidget());
        // Only the page's own controls are on display; OK and Cancel always.
        const QStringList pages[] = {{"passphraseEdit", "confirmPassphraseEdit"},
                                     {"ftpEntryCombo", "ftpUserNameEdit", "ftpPasswordEdit", "ftpHostEdit",
                                      "ftpDirectoryEdit"},
                                     {"splitSizeEdit", "baseNameEdit"}};
        // Each field is visible only when its own page is the selected one.
        for (int i = 0; i < 3; ++i)
            for (const QString& name : pages[i])
                QCOMPARE(Child<QWidget>(*dlg, name.toLatin1().constData())->isVisible(), i == page);
        QVERIFY(Child<QPushButton>(*dlg, "okButton")->isVisible());
        QVERIFY(Child<QPushButton>(*dlg, "cancelButton")->isVisible());
    }

    // Clicks the tabs in the order 2, 1, 0, 2. Each click must switch the page and move focus to
    // that page's first field, including on the revisit of page 2.
    void clickingATabShowsItsPageAndFocusField() {
        auto dlg = Open(0);
        auto* tab = Child<QTabWidget>(*dlg, "tabControl");
        QTabBar* bar = tab->tabBar();
        const char* focus[] = {"passphraseEdit", "ftpEntryCombo", "splitSizeEdit"};
        for (int index : {2, 1, 0, 2}) {
            QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
            QCOMPARE(tab->currentIndex(), index);
            QCOMPARE(QApplication::focusWidget()->objectName(), QString(focus[index]));
        }
    }

    // The focus chain runs OK, Cancel, the split page, the passphrase page, then the FTP page,
    // whatever page is open.
    void tabOrderFollowsTheControlOrder() {
        CSettingsDlg dlg(0);
        const QStringList order = {"okButton",           "cancelButton",    "splitSizeEdit",   "baseNameEdit",
                                   "passphraseEdit",     "confirmPassphraseEdit", "ftpEntryCombo", "ftpUserNameEdit",
                                   "ftpPasswordEdit",    "ftpHostEdit",     "ftpDirectoryEdit"};
        QStringList seen;
        QWidget* w = Child<QWidget>(dlg, "okButton");
        // Follows nextInFocusChain from OK, keeping the first visit of each listed name. The
        // 200-step guard ends the walk if the chain loops without reaching one of them.
        for (int guard = 0; guard < 200 && seen.size() < order.size(); ++guard, w = w->nextInFocusChain())
            if (order.contains(w->objectName()) && !seen.contains(w->objectName())) seen << w->objectName();
        QCOMPARE(seen, order);
    }

    // OK on an untouched dialog. A current passphrase of 5 characters still fails the length
    // check, so that row keeps the dialog open.
    void okUntouched_data() {
        QTest::addColumn<QString>("passphrase");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<bool>("closed");
        QTest::newRow("no passphrase") << "" << QStringList() << true;
        QTest::newRow("6 characters") << "abcdef" << QStringList() << true;
        QTest::newRow("56 characters") << QString(56, QChar('p')) << QStringList() << true;
        QTest::newRow("5 characters") << "abcde" << QStringList({kTooShort}) << false;
    }
    void okUntouched() {
        QFETCH(QString, passphrase);
        QFETCH(QStringList, messages);
        QFETCH(bool, closed);
        WriteRegistry(kTwoEntries);
        g_passphrase = passphrase.toStdString();
        g_splitSizeKB = 512;
        g_splitBaseName = "part";
        // The same outcome is expected whichever page is open, since the checks do not depend on
        // the page.
        for (int startTab : {0, 1, 2}) {
            m_messages.clear();
            auto dlg = Open(startTab);
            PressOk(*dlg);
            QCOMPARE(m_messages, messages);
            QCOMPARE(dlg->isVisible(), !closed);
            if (closed) QCOMPARE(dlg->result(), int(QDialog::Accepted));
            // The registry file stays byte for byte as written, so an untouched FTP page writes
            // nothing.
            QCOMPARE(RegistryBytes(), std::optional<QByteArray>(QByteArray(kTwoEntries)));
            QCOMPARE(g_passphrase, passphrase.toStdString());
            QCOMPARE(g_splitSizeKB, 512);
            QCOMPARE(g_splitBaseName, std::string("part"));
        }
    }

    // exec runs its own event loop. A zero-delay timer fires inside that loop, so the click or key
    // press happens while exec is waiting. Escape counts as Cancel.
    void execReturnsAcceptedOrRejected() {
        {
            CSettingsDlg dlg(0);
            QTimer::singleShot(0, &dlg, [&dlg] { PressOk(dlg); });
            QCOMPARE(dlg.exec(), int(QDialog::Accepted));
        }
        {
            CSettingsDlg dlg(0);
            QTimer::singleShot(0, &dlg, [&dlg] { QTest::mouseClick(Child<QPushButton>(dlg, "cancelButton"), Qt::LeftButton); });
            QCOMPARE(dlg.exec(), int(QDialog::Rejected));
        }
        {
            CSettingsDlg dlg(2);
            QTimer::singleShot(0, &dlg, [&dlg] { QTest::keyClick(&dlg, Qt::Key_Escape); });
            QCOMPARE(dlg.exec(), int(QDialog::Rejected));
        }
        QVERIFY(m_messages.isEmpty());
    }

    // Return in the size field acts as OK through the default button. The size is valid, but the
    // empty base name stops the dialog.
    void enterInAFieldRunsTheChecks() {
        auto dlg = Open(2);
        auto* size = Child<QLineEdit>(*dlg, "splitSizeEdit");
        Type(size, "100");
        QTest::keyClick(size, Qt::Key_Return);
        QCOMPARE(m_messages, QStringList({kBadBaseName}));
        QVERIFY(dlg->isVisible());
    }

    // before is the passphrase at opening, after is the passphrase once OK is pressed, and
    // confirmationShown is the confirmation field's text afterwards.
    void passphraseMatrix_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("passphrase");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("confirmationShown");
        const QString p56(56, QChar('k'));
        const QString p60(60, QChar('k'));
        QTest::newRow("both empty keep the passphrase")
            << "current1" << "" << "" << QStringList() << true << "current1" << "";
        QTest::newRow("both empty, none set") << "" << "" << "" << QStringList() << true << "" << "";
        // A passphrase without a confirmation, or the other way round, is invalid input rather
        // than a mismatch.
        QTest::newRow("only the passphrase")
            << "" << "secret12" << "" << QStringList({kInvalid}) << false << "" << "";
        QTest::newRow("only the confirmation")
            << "" << "" << "secret12" << QStringList({kInvalid}) << false << "" << "secret12";
        // A passphrase of blanks counts as empty, so this row is also invalid input.
        QTest::newRow("blanks count as empty")
            << "" << "   " << "secret12" << QStringList({kInvalid}) << false << "" << "secret12";
        QTest::newRow("5 characters") << "" << "abcde" << "abcde" << QStringList({kTooShort}) << false << ""
                                      << "abcde";
        // "  abcde  " trims to 5 characters and is rejected as too short. The confirmation field
        // keeps its blank as typed.
        QTest::newRow("5 characters once trimmed")
            << "" << "  abcde  " << "abcde " << QStringList({kTooShort}) << false << "" << "abcde ";
        QTest::newRow("6 characters") << "" << "abcdef" << "abcdef" << QStringList({kChanged}) << true << "abcdef"
                                      << "abcdef";
        QTest::newRow("56 characters") << "" << p56 << p56 << QStringList({kChanged}) << true << p56 << p56;
        // Sixty typed characters stop at 56, so both fields match at 56 and the change is
        // accepted.
        QTest::newRow("typing stops at 56") << "" << p60 << p60 << QStringList({kChanged}) << true << p56 << p56;
        // The passphrase is the cipher key: its limit counts bytes (UTF-8).
        const QString wide29(29, QChar(0x00E9));
        // 29 characters of 2 bytes each make 58 bytes, over the 56-byte limit, and bring the
        // too-short message.
        QTest::newRow("56 characters but 58 bytes")
            << "" << wide29 << wide29 << QStringList({kTooShort}) << false << "" << wide29;
        const QString wide28(28, QChar(0x00E9));
        // 28 × 2 = 56 bytes, exactly at the limit, and accepted.
        QTest::newRow("28 two-byte characters") << "" << wide28 << wide28 << QStringList({kChanged}) << true << wide28
                                                << wide28;
        // The passphrase is trimmed before the comparison, so " secret12 " matches "secret12" and
        // "secret12" is stored.
        QTest::newRow("blanks around are removed")
            << "" << "  secret12 " << "secret12" << QStringList({kChanged}) << true << "secret12" << "secret12";
        QTest::newRow("changed from another")
            << "oldpass1" << "newpass1" << "newpass1" << QStringList({kChanged}) << true << "newpass1"
            << "newpass1";
        // A mismatch leaves the passphrase as it was and empties the confirmation field.
        QTest::newRow("mismatch empties the confirmation")
            << "" << "secret12" << "secret13" << QStringList({kMismatch}) << false << "" << "";
        // Letters are compared with their case, so "Secret12" against "secret12" is a mismatch.
        QTest::newRow("letter case is a mismatch")
            << "oldpass1" << "Secret12" << "secret12" << QStringList({kMismatch}) << false << "oldpass1" << "";
        // Equal to the current passphrase: accepted, with no message.
        QTest::newRow("unchanged passphrase says nothing")
            << "secret12" << "secret12" << "secret12" << QStringList() << true << "secret12" << "secret12";
        // After trimming both equal the current passphrase, so there is no message. The
        // confirmation field still shows its tab.
        QTest::newRow("unchanged once trimmed")
            << "secret12" << " secret12 " << "secret12\t" << QStringList() << true << "secret12" << "secret12\t";
    }
    void passphraseMatrix() {
        QFETCH(QString, before);
        QFETCH(QString, passphrase);
        QFETCH(QString, confirmation);
        QFETCH(QStringList, messages);
        QFETCH(bool, closed);
        QFETCH(QString, after);
        QFETCH(QString, confirmationShown);
        g_passphrase = before.toStdString();
        auto dlg = Open(0);
        auto* pass = Child<QLineEdit>(*dlg, "passphraseEdit");
        auto* confirm = Child<QLineEdit>(*dlg, "confirmPassphraseEdit");
        // Both fields start out holding the passphrase current at opening.
        QCOMPARE(pass->text(), before);
        QCOMPARE(confirm->text(), before);
        Type(pass, passphrase);
        // A tab key press moves focus instead of typing, so such text is set directly.
        if (confirmation.contains('\t'))
            confirm->setText(confirmation);  // a tab can't be typed into a line edit
        else
            Type(confirm, confirmation);
        PressOk(*dlg);
        QCOMPARE(m_messages, messages);
        QCOMPARE(dlg->isVisible(), !closed);
        if (closed) QCOMPARE(dlg->result(), int(QDialog::Accepted));
        QCOMPARE(QString::fromStdString(g_passphrase), after);
        QCOMPARE(confirm->text(), confirmationShown);
        // Only after a mismatch: focus is on the confirmation field, and the passphrase field
        // holds the trimmed text.
        if (messages == QStringList({kMismatch})) {
            QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(confirm));
            // The passphrase field shows the trimmed text the check used.
            QCOMPARE(pass->text(), passphrase.trimmed());
        }
    }

    // Opened on the split page. The mismatch moves focus to the confirmation field but keeps page
    // 2 selected.
    void mismatchFocusesTheConfirmationWithoutChangingThePage() {
        auto dlg = Open(2);
        Child<QLineEdit>(*dlg, "passphraseEdit")->setText("secret12");
        Child<QLineEdit>(*dlg, "confirmPassphraseEdit")->setText("secret21");
        PressOk(*dlg);
        QCOMPARE(m_messages, QStringList({kMismatch}));
        QCOMPARE(Child<QTabWidget>(*dlg, "tabControl")->currentIndex(), 2);
        QCOMPARE(dlg->focusWidget()->objectName(), QString("confirmPassphraseEdit"));
        QCOMPARE(Child<QLineEdit>(*dlg, "confirmPassphraseEdit")->text(), QString());
        QVERIFY(dlg->isVisible());
    }

    // sizeAfter and baseNameAfter are the process settings after OK. focus names the field that
    // must end up focused with its text selected, or is empty when none is expected.
    void splitMatrix_data() {
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("baseName");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<int>("sizeAfter");
        QTest::addColumn<QString>("baseNameAfter");
        QTest::addColumn<QString>("focus");
        // Before each row: 7 KB, "old".
        QTest::newRow("size and name") << "100" << "part" << QStringList() << 100 << "part" << "";
        QTest::newRow("name trimmed") << "64" << "  part  " << QStringList() << 64 << "part" << "";
        // 2147483647, the largest int, is accepted.
        QTest::newRow("largest size") << "2147483647" << "part" << QStringList() << 2147483647 << "part" << "";
        // An empty base name together with an empty, zero or too large size clears both settings
        // to 0 and "".
        QTest::newRow("both empty clear") << "" << "" << QStringList() << 0 << "" << "";
        QTest::newRow("zero and no name clear") << "0" << "  " << QStringList() << 0 << "" << "";
        QTest::newRow("too large and no name clear") << "99999999999" << "" << QStringList() << 0 << "" << "";
        QTest::newRow("zero with a name") << "0" << "part" << QStringList({kBadSize}) << 7 << "old"
                                          << "splitSizeEdit";
        QTest::newRow("empty size with a name") << "" << "part" << QStringList({kBadSize}) << 7 << "old"
                                                << "splitSizeEdit";
        // 2147483648 is one above the largest int and is rejected.
        QTest::newRow("too large with a name") << "2147483648" << "part" << QStringList({kBadSize}) << 7 << "old"
                                               << "splitSizeEdit";
        QTest::newRow("negative with a name") << "-5" << "part" << QStringList({kBadSize}) << 7 << "old"
                                              << "splitSizeEdit";
        QTest::newRow("size without a name") << "100" << "" << QStringList({kBadBaseName}) << 7 << "old"
                                             << "baseNameEdit";
        QTest::newRow("size with a blank name") << "100" << "   " << QStringList({kBadBaseName}) << 7 << "old"
                                                << "baseNameEdit";
        // An empty name is reported before a bad size, so a negative size without a name gives the
        // base-name message.
        QTest::newRow("negative without a name") << "-5" << "" << QStringList({kBadBaseName}) << 7 << "old"
                                                 << "baseNameEdit";
    }
    void splitMatrix() {
        QFETCH(QString, size);
        QFETCH(QString, baseName);
        QFETCH(QStringList, messages);
        QFETCH(int, sizeAfter);
        QFETCH(QString, baseNameAfter);
        QFETCH(QString, focus);
        g_splitSizeKB = 7;
        g_splitBaseName = "old";
        // Opened at the Passphrase page: a failing check must not switch pages.
        auto dlg = Open(0);
        // setText stands for any way a text gets in; a negative number can't
        // be typed or pasted (see sizeEditTakesDigitsOnly).
        Child<QLineEdit>(*dlg, "splitSizeEdit")->setText(size);
        Child<QLineEdit>(*dlg, "baseNameEdit")->setText(baseName);
        PressOk(*dlg);
        QCOMPARE(m_messages, messages);
        // The dialog stays open exactly when a message was raised.
        QCOMPARE(dlg->isVisible(), !messages.isEmpty());
        QCOMPARE(g_splitSizeKB, sizeAfter);
        QCOMPARE(QString::fromStdString(g_splitBaseName), baseNameAfter);
        QCOMPARE(Child<QTabWidget>(*dlg, "tabControl")->currentIndex(), 0);
        if (!focus.isEmpty()) {
            auto* field = Child<QLineEdit>(*dlg, focus.toLatin1().constData());
            QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(field));
            // The whole text of the failing field is selected, so typing replaces it.
            QCOMPARE(field->selectedText(), field->text());
        }
    }

    // Each row sets the entry name and the four fields, then presses OK over kTwoEntries.
    // savedName is the name expected in the file afterwards, and savedText is its stored
    // "user;password;host;directory" text.
    void ftpMatrix_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QString>("savedName");  // "" when nothing is written
        QTest::addColumn<QString>("savedText");
        const QStringList none;
        // With all four fields empty or blank nothing is saved and no message is raised.
        QTest::newRow("all four empty") << "office" << "" << "" << "" << "" << none << "" << "";
        QTest::newRow("all four blank") << "office" << " " << " " << " " << " " << none << "" << "";
        QTest::newRow("user missing") << "office" << "" << "Secret" << "ftp.example.com" << "/in"
                                      << QStringList({kInvalid}) << "" << "";
        QTest::newRow("password missing") << "office" << "alice" << "  " << "ftp.example.com" << "/in"
                                          << QStringList({kInvalid}) << "" << "";
        QTest::newRow("host missing") << "office" << "alice" << "Secret" << "" << "/x"
                                      << QStringList({kInvalid}) << "" << "";
        QTest::newRow("directory missing") << "office" << "carol" << "Secret" << "ftp.example.com" << ""
                                           << QStringList({kInvalid}) << "" << "";
        QTest::newRow("entry name empty") << "" << "carol" << "pw3" << "10.0.0.3" << "/c"
                                          << QStringList({kInvalid}) << "" << "";
        QTest::newRow("entry name blank") << "   " << "carol" << "pw3" << "10.0.0.3" << "/c"
                                          << QStringList({kInvalid}) << "" << "";
        // Case differences in the user, host or directory do not count as a change, so nothing is
        // saved.
        QTest::newRow("letter case of user, host, directory")
            << "office" << "ALICE" << "Secret" << "FTP.Example.COM" << "/IN" << none << "" << "";
        // Values equal to the current ones once trimmed are no change either.
        QTest::newRow("blanks around the current values")
            << "office" << " alice " << " Secret " << "ftp.example.com" << "/in  " << none << "" << "";
        // A new name with the current entry's values saves nothing.
        QTest::newRow("new name with the current values")
            << "archive" << "alice" << "Secret" << "ftp.example.com" << "/in" << none << "" << "";
        // The password is compared with its case, so "secret" differs from "Secret" and is saved.
        QTest::newRow("letter case of the password")
            << "office" << "alice" << "secret" << "ftp.example.com" << "/in" << QStringList({kFtpChanged})
            << "office" << "alice;secret;ftp.example.com;/in";
        QTest::newRow("new entry") << "archive" << "carol" << "pw3" << "10.0.0.3" << "/c"
                                   << QStringList({kFtpChanged}) << "archive" << "carol;pw3;10.0.0.3;/c";
        // Each field is saved trimmed: " bob " is stored as "bob".
        QTest::newRow("fields saved trimmed") << "backup" << " bob " << " pw9 " << " 10.0.0.9 " << " /b "
                                              << QStringList({kFtpChanged}) << "backup" << "bob;pw9;10.0.0.9;/b";
        QTest::newRow("name saved trimmed") << "  archive  " << "carol" << "pw3" << "10.0.0.3" << "/c"
                                            << QStringList({kFtpChanged}) << "archive" << "carol;pw3;10.0.0.3;/c";
    }
    void ftpMatrix() {
        QFETCH(QString, name);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, host);
        QFETCH(QString, directory);
        QFETCH(QStringList, messages);
        QFETCH(QString, savedName);
        QFETCH(QString, savedText);
        WriteRegistry(kTwoEntries);
        auto dlg = Open(1);
        // setEditText puts the name in without emitting activated, so the four fields keep what
        // was loaded until they are typed over.
        Child<QComboBox>(*dlg, "ftpEntryCombo")->setEditText(name);
        Type(Child<QLineEdit>(*dlg, "ftpUserNameEdit"), user);
        Type(Child<QLineEdit>(*dlg, "ftpPasswordEdit"), password);
        Type(Child<QLineEdit>(*dlg, "ftpHostEdit"), host);
        Type(Child<QLineEdit>(*dlg, "ftpDirectoryEdit"), directory);
        PressOk(*dlg);
        QCOMPARE(m_messages, messages);
        // Only invalid input keeps the dialog open; a save, a failed save or no change all close
        // it.
        const bool stopped = messages.contains(kInvalid);
        QCOMPARE(dlg->isVisible(), stopped);
        // When nothing is expected to be written, both the file and the process settings stay as
        // loaded.
        if (savedName.isEmpty()) {
            QCOMPARE(RegistryBytes(), std::optional<QByteArray>(QByteArray(kTwoEntries)));
            QCOMPARE(g_ftpEntryName, std::string("office"));
            QCOMPARE(g_ftpPassword, std::string("Secret"));
            return;
        }
        // The saved text is read back through the registry, then split into its four fields for
        // comparison with the process settings.
        QCOMPARE(QString::fromStdString(LookUpFtpEntry(savedName.toStdString())), savedText);
        const FtpEntry saved = ParseFtpEntryText(savedText.toStdString());
        QCOMPARE(g_ftpEntryName, savedName.toStdString());
        QCOMPARE(g_ftpUserName, saved.userName);
        QCOMPARE(g_ftpPassword, saved.password);
        QCOMPARE(g_ftpHost, saved.hostAddress);
        QCOMPARE(g_ftpDirectory, saved.directory);
        // The saved entry is the current one at the next opening.
        CSettingsDlg again(1);
        QCOMPARE(Child<QComboBox>(again, "ftpEntryCombo")->currentText(), savedName);
        QCOMPARE(Child<QLineEdit>(again, "ftpPasswordEdit")->text(), QString::fromStdString(saved.password));
        QCOMPARE(Items(Child<QComboBox>(again, "ftpEntryCombo")).count(savedName), 1);
    }

    void typingAStoredNameIsNotAChoice_data() {
        QTest::addColumn<bool>("enter");
        QTest::newRow("focus leaves the box") << false;
        QTest::newRow("Enter in the box") << true;
    }
    // Typing a stored name into the combo does not load that entry. The fields keep the current
    // entry's values, so OK finds no change.
    void typingAStoredNameIsNotAChoice() {
        QFETCH(bool, enter);
        WriteRegistry(kTwoEntries);
        auto dlg = Open(1);
        auto* combo = Child<QComboBox>(*dlg, "ftpEntryCombo");
        Type(combo->lineEdit(), "backup");
        if (enter) {
            // Enter is the dialog's OK.
            QTest::keyClick(combo, Qt::Key_Return);
            QVERIFY(!dlg->isVisible());
        } else {
            // A click in another field takes focus out of the box; the fields must not be refilled
            // then.
            QTest::mouseClick(Child<QLineEdit>(*dlg, "ftpHostEdit"), Qt::LeftButton);
            QCOMPARE(QApplication::focusWidget()->objectName(), QString("ftpHostEdit"));
            QCOMPARE(Child<QLineEdit>(*dlg, "ftpUserNameEdit")->text(), QString("alice"));
            QCOMPARE(combo->currentText(), QString("backup"));
            PressOk(*dlg);
        }
        // The fields still equal the current entry: nothing is saved.
        QVERIFY(m_messages.isEmpty());
        QCOMPARE(dlg->result(), int(QDialog::Accepted));
        // Only "backup" was typed, and the fields still equal the current entry's values, so the
        // file is untouched.
        QCOMPARE(RegistryBytes(), std::optional<QByteArray>(QByteArray(kTwoEntries)));
    }

    // No registry file exists. The placeholder is picked, so its text becomes the entry name.
    void newEntryNameLeftInPlaceIsSavedUnderIt() {
        auto dlg = Open(1);
        auto* combo = Child<QComboBox>(*dlg, "ftpEntryCombo");
        SelectEntry(combo, "<New Entry>");
        QCOMPARE(combo->currentText(), QString("<New Entry>"));
        Type(Child<QLineEdit>(*dlg, "ftpUserNameEdit"), "dave");
        Type(Child<QLineEdit>(*dlg, "ftpPasswordEdit"), "pw4");
        Type(Child<QLineEdit>(*dlg, "ftpHostEdit"), "10.0.0.4");
        Type(Child<QLineEdit>(*dlg, "ftpDirectoryEdit"), "/d");
        PressOk(*dlg);
        QCOMPARE(m_messages, QStringList({kFtpChanged}));
        QVERIFY(!dlg->isVisible());
        // The entry is stored under the name "<New Entry>".
        QCOMPARE(QString::fromStdString(LookUpFtpEntry("<New Entry>")), QString("dave;pw4;10.0.0.4;/d"));

        CSettingsDlg again(1);
        auto* combo2 = Child<QComboBox>(again, "ftpEntryCombo");
        // On the next opening the list holds the placeholder and also the stored entry of that
        // same name, which is current.
        QCOMPARE(Items(combo2), QStringList({"<New Entry>", "<New Entry>"}));
        QCOMPARE(combo2->currentText(), QString("<New Entry>"));
        QCOMPARE(Child<QLineEdit>(again, "ftpUserNameEdit")->text(), QString("dave"));
    }

    // Picking the placeholder empties the four FTP fields and nothing else.
    void choosingNewEntryEmptiesTheFtpFields() {
        WriteRegistry(kTwoEntries);
        g_passphrase = "handed over";
        auto dlg = Open(1);
        auto* combo = Child<QComboBox>(*dlg, "ftpEntryCombo");
        SelectEntry(combo, "<New Entry>");
        for (const char* name : {"ftpUserNameEdit", "ftpPasswordEdit", "ftpHostEdit", "ftpDirectoryEdit"})
            QCOMPARE(Child<QLineEdit>(*dlg, name)->text(), QString());
        // Choosing changes no setting: the current entry is still "office".
        QCOMPARE(g_ftpEntryName, std::string("office"));
        QCOMPARE(g_ftpUserName, std::string("alice"));
        QCOMPARE(RegistryBytes(), std::optional<QByteArray>(QByteArray(kTwoEntries)));
    }

    // Choosing an entry sets the FTP fields from the file. It also resets the passphrase and
    // base-name fields to the process settings, discarding what was typed.
    void choosingAnEntryRefillsEveryBoundField() {
        WriteRegistry(kTwoEntries);
        g_passphrase = "handed over";
        g_splitSizeKB = 300;
        g_splitBaseName = "disk";
        auto dlg = Open(1);
        // Typed since opening, on all three pages.
        Type(Child<QLineEdit>(*dlg, "passphraseEdit"), "typed pass");
        Type(Child<QLineEdit>(*dlg, "confirmPassphraseEdit"), "typed conf");
        Type(Child<QLineEdit>(*dlg, "baseNameEdit"), "typed base");
        Type(Child<QLineEdit>(*dlg, "splitSizeEdit"), "999");
        Type(Child<QLineEdit>(*dlg, "ftpUserNameEdit"), "typed user");
        SelectEntry(Child<QComboBox>(*dlg, "ftpEntryCombo"), "backup");
        QCOMPARE(Child<QLineEdit>(*dlg, "ftpUserNameEdit")->text(), QString("bob"));
        QCOMPARE(Child<QLineEdit>(*dlg, "ftpPasswordEdit")->text(), QString("pw2"));
        QCOMPARE(Child<QLineEdit>(*dlg, "ftpHostEdit")->text(), QString("10.0.0.2"));
        QCOMPARE(Child<QLineEdit>(*dlg, "ftpDirectoryEdit")->text(), QString("/b"));
        QCOMPARE(Child<QLineEdit>(*dlg, "passphraseEdit")->text(), QString("handed over"));
        QCOMPARE(Child<QLineEdit>(*dlg, "confirmPassphraseEdit")->text(), QString("handed over"));
        QCOMPARE(Child<QLineEdit>(*dlg, "baseNameEdit")->text(), QString("disk"));
        // The size edit is not a bound field and keeps what was typed.
        QCOMPARE(Child<QLineEdit>(*dlg, "splitSizeEdit")->text(), QString("999"));
        QCOMPARE(g_ftpEntryName, std::string("office"));
        QCOMPARE(g_ftpUserName, std::string("alice"));
        QVERIFY(m_messages.isEmpty());

        // OK then saves the chosen entry's values under its name, making it current.
        Child<QLineEdit>(*dlg, "splitSizeEdit")->setText("300");
        PressOk(*dlg);
        QCOMPARE(m_messages, QStringList({kFtpChanged}));
        QCOMPARE(g_ftpEntryName, std::string("backup"));
        QCOMPARE(g_ftpUserName, std::string("bob"));
    }

    // The index is set without activated, so the fields still hold "office". Key presses do refill
    // them: Down moves to "backup", and Up twice reaches the placeholder and empties the fields.
    void choosingWithTheKeyboardRefillsTheFields() {
        WriteRegistry(kTwoEntries);
        auto dlg = Open(1);
        auto* combo = Child<QComboBox>(*dlg, "ftpEntryCombo");
        combo->setCurrentIndex(1);  // "office"
        QTest::keyClick(combo, Qt::Key_Down);
        QCOMPARE(combo->currentText(), QString("backup"));
        QCOMPARE(Child<QLineEdit>(*dlg, "ftpUserNameEdit")->text(), QString("bob"));
        QTest::keyClick(combo, Qt::Key_Up);
        QTest::keyClick(combo, Qt::Key_Up);
        QCOMPARE(combo->currentText(), QString("<New Entry>"));
        QCOMPARE(Child<QLineEdit>(*dlg, "ftpUserNameEdit")->text(), QString());
    }

    // The chosen entry is read from the file at the moment it is picked. "backup" is gone by then,
    // so its fields come up empty.
    void entryWhoseNameNoLongerExistsGivesEmptyFields() {
        WriteRegistry(kTwoEntries);
        auto dlg = Open(1);
        // Another program replaces the file while the dialog is open.
        WriteRegistry("[software\\Tessaly\\Lockvane\\FTP]\n@=\"office\"\n\"office\"=\"a;b;c;d\"\n");
        SelectEntry(Child<QComboBox>(*dlg, "ftpEntryCombo"), "backup");
        QCOMPARE(Child<QLineEdit>(*dlg, "ftpUserNameEdit")->text(), QString());
        QCOMPARE(Child<QLineEdit>(*dlg, "ftpDirectoryEdit")->text(), QString());
    }

    // The checks run passphrase, then split, then FTP, and each page that passes is committed at
    // once. The new passphrase is stored, then size 0 with a name stops OK. Both boxes appear
    // while page 0 is shown.
    void acceptedPagesStayCommittedWhenALaterPageStops() {
        WriteRegistry(kTwoEntries);
        g_passphrase = "oldpass1";
        g_splitSizeKB = 7;
        g_splitBaseName = "old";
        auto dlg = Open(0);
        Type(Child<QLineEdit>(*dlg, "passphraseEdit"), "newpass1");
        Type(Child<QLineEdit>(*dlg, "confirmPassphraseEdit"), "newpass1");
        Child<QLineEdit>(*dlg, "splitSizeEdit")->setText("0");
        Child<QLineEdit>(*dlg, "baseNameEdit")->setText("part");
        PressOk(*dlg);
        QCOMPARE(m_messages, QStringList({kChanged, kBadSize}));
        QCOMPARE(m_messagePages, QList<int>({0, 0}));
        QCOMPARE(g_passphrase, std::string("newpass1"));
        QCOMPARE(g_splitSizeKB, 7);
        QVERIFY(dlg->isVisible());

        // Fixing the size: the passphrase is already in place, so no second
        // message; the FTP page then stops on a partial entry.
        m_messages.clear();
        // Now the passphrase equals the stored one and raises nothing. The split values are
        // committed, and the cleared host leaves the FTP entry partial.
        Child<QLineEdit>(*dlg, "splitSizeEdit")->setText("20");
        Child<QLineEdit>(*dlg, "ftpHostEdit")->clear();
        PressOk(*dlg);
        QCOMPARE(m_messages, QStringList({kInvalid}));
        QCOMPARE(g_splitSizeKB, 20);
        QCOMPARE(g_splitBaseName, std::string("part"));
        QVERIFY(dlg->isVisible());

        // Cancel keeps what OK committed and saves nothing of the FTP page.
        QTest::mouseClick(Child<QPushButton>(*dlg, "cancelButton"), Qt::LeftButton);
        QVERIFY(!dlg->isVisible());
        QCOMPARE(dlg->result(), int(QDialog::Rejected));
        QCOMPARE(g_passphrase, std::string("newpass1"));
        QCOMPARE(g_splitSizeKB, 20);
        QCOMPARE(g_splitBaseName, std::string("part"));
        QCOMPARE(RegistryBytes(), std::optional<QByteArray>(QByteArray(kTwoEntries)));
    }

    // Typing on every page and then pressing Cancel leaves every setting as init and opening made
    // it.
    void cancelCommitsNothing() {
        WriteRegistry(kTwoEntries);
        g_passphrase = "oldpass1";
        auto dlg = Open(1);
        Type(Child<QLineEdit>(*dlg, "passphraseEdit"), "newpass1");
        Type(Child<QLineEdit>(*dlg, "confirmPassphraseEdit"), "newpass1");
        Type(Child<QLineEdit>(*dlg, "splitSizeEdit"), "100");
        Type(Child<QLineEdit>(*dlg, "baseNameEdit"), "part");
        Type(Child<QLineEdit>(*dlg, "ftpPasswordEdit"), "changed");
        QTest::mouseClick(Child<QPushButton>(*dlg, "cancelButton"), Qt::LeftButton);
        QCOMPARE(dlg->result(), int(QDialog::Rejected));
        QVERIFY(m_messages.isEmpty());
        QCOMPARE(g_passphrase, std::string("oldpass1"));
        // 0 and an empty name are what the reset in init leaves.
        QCOMPARE(g_splitSizeKB, 0);
        QCOMPARE(g_splitBaseName, std::string());
        // "Secret" is the value loaded from the file at opening; the typed password is dropped.
        QCOMPARE(g_ftpPassword, std::string("Secret"));
        QCOMPARE(RegistryBytes(), std::optional<QByteArray>(QByteArray(kTwoEntries)));
    }

    // The registry path runs through a plain file used as a folder, so saving the typed entry
    // fails.
    void failedSaveIsReportedNotCalledAChange() {
        // The registry file's folder is a plain file: nothing can be written.
        const QString blocker = m_pDir->filePath("blocker");
        {
            QFile f(blocker);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        ::setenv("LOCKVANE_REGISTRY", (blocker + "/registry").toLocal8Bit().constData(), 1);
        auto dlg = Open(1);
        Child<QComboBox>(*dlg, "ftpEntryCombo")->setEditText("office");
        Type(Child<QLineEdit>(*dlg, "ftpUserNameEdit"), "alice");
        Type(Child<QLineEdit>(*dlg, "ftpPasswordEdit"), "pw");
        Type(Child<QLineEdit>(*dlg, "ftpHostEdit"), "10.0.0.1");
        Type(Child<QLineEdit>(*dlg, "ftpDirectoryEdit"), "/in");
        PressOk(*dlg);
        // Only the failed save is reported, with no message about reading the file at opening.
        QCOMPARE(m_messages, QStringList({kFtpNotSaved}));
        // The values still serve this session.
        QCOMPARE(dlg->result(), int(QDialog::Accepted));
        // The typed values are in the process settings even though the save failed.
        QCOMPARE(g_ftpHost, std::string("10.0.0.1"));
        QCOMPARE(g_ftpEntryName, std::string("office"));
    }
};

// Runs on the offscreen platform unless QT_QPA_PLATFORM is already set, so the tests need no
// display.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SettingsDlgTest test;
    // qExec runs every private slot as a test, with init and cleanup around each one.
    return QTest::qExec(&test, argc, argv);
}

#include "SettingsDlgTest.moc"
