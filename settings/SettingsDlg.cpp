// The settings dialog: opening from the process-wide settings and the
// registry file, page switching, FTP entry selection, and the page-by-page
// checks of OK that commit the passphrase, the split settings and the FTP
// entry in that order.
#include "settings/SettingsDlg.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QTabWidget>
#include <charconv>
#include <utility>

#include "format/ArchiveFormat.h"
#include "platform/Text.h"
#include "platform/Texts.h"
#include "settings/MessageBoxSeam.h"
#include "settings/SettingsStore.h"
#include "ui_SettingsDlg.h"

namespace lockvane {
namespace {

const char* const kNewEntryName = "<New Entry>";

void Show(QWidget* parent, const char* text, const char* caption, MessageIcon icon) {
    ShowMessageBox(parent, QString::fromUtf8(text), QString::fromUtf8(caption), icon);
}

std::string ToStd(const QString& text) { return text.toStdString(); }
QString ToQt(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The entry box's edit field. Qt's combo box treats a typed name that matches
// a list item as a choice of that item when editing ends (focus leaves, or
// Enter); the dialog refills its fields only for a choice made from the list,
// so it asks this field whether editing is just ending.
class CEntryNameEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    bool IsFinishingEdit() const noexcept { return m_bFinishingEdit; }

protected:
    void focusOutEvent(QFocusEvent* event) override {
        const bool bWas = std::exchange(m_bFinishingEdit, true);
        QLineEdit::focusOutEvent(event);
        m_bFinishingEdit = bWas;
    }
    void keyPressEvent(QKeyEvent* event) override {
        const bool bWas = std::exchange(m_bFinishingEdit, true);
        QLineEdit::keyPressEvent(event);
        m_bFinishingEdit = bWas;
    }

private:
    bool m_bFinishingEdit = false;
};

CSettingsDlg::CSettingsDlg(int startTab, QWidget* parent)
    : QDialog(parent),
      m_pUi(std::make_unique<Ui::CSettingsDlg>()),
      m_nStartTab(startTab),
      m_strBaseName(g_splitBaseName),
      m_strConfirmPassphrase(g_passphrase),
      m_strPassphrase(g_passphrase) {
    m_pUi->setupUi(this);
    m_ctlFtpEntry = m_pUi->ftpEntryCombo;
    m_ctlTab = m_pUi->tabControl;
    m_pEntryNameEdit = new CEntryNameEdit(m_ctlFtpEntry);
    m_ctlFtpEntry->setLineEdit(m_pEntryNameEdit);

    // The entry box behaves like a plain drop-down with an edit field: no
    // completion that would rewrite a typed name, no items added by Enter.
    m_ctlFtpEntry->setCompleter(nullptr);
    m_ctlFtpEntry->setInsertPolicy(QComboBox::NoInsert);
    // The store reads entry names into a 100-character buffer and stops its
    // walk at a longer name, which would hide that entry and every one after
    // it; a name that long is never let in.
    m_pEntryNameEdit->setMaxLength(static_cast<int>(kFtpEntryNameBufferSize - 1));

    // Digits only, typed or pasted: a split size is a positive count of KB.
    m_pUi->splitSizeEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_pUi->splitSizeEdit));

    FitToContent();
    OnInitDialog();

    connect(m_ctlTab, &QTabWidget::currentChanged, this, &CSettingsDlg::OnSelchangeTab);
    connect(m_ctlFtpEntry, qOverload<int>(&QComboBox::activated), this, &CSettingsDlg::OnSelendokFtpEntry);
    connect(m_pUi->okButton, &QPushButton::clicked, this, &CSettingsDlg::accept);
    connect(m_pUi->cancelButton, &QPushButton::clicked, this, &CSettingsDlg::reject);
}

CSettingsDlg::~CSettingsDlg() = default;

void CSettingsDlg::FitToContent() {
    // Every tab caption shows whole at any font size or scale: the dialog
    // grows to the tab bar rather than cutting a caption or scrolling it.
    m_ctlTab->setElideMode(Qt::ElideNone);
    m_ctlTab->setUsesScrollButtons(false);

    // Fields wide enough for a passphrase of two dozen characters as the
    // password field draws it, bullets and frame included.
    const QFontMetrics metrics(font());
    const QChar bullet(style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, m_pUi->passphraseEdit));
    const int fieldWidth = metrics.horizontalAdvance(QString(24, bullet)) + 2 * metrics.averageCharWidth();
    for (QWidget* field : {static_cast<QWidget*>(m_pUi->passphraseEdit), static_cast<QWidget*>(m_pUi->confirmPassphraseEdit),
                           static_cast<QWidget*>(m_ctlFtpEntry), static_cast<QWidget*>(m_pUi->ftpUserNameEdit),
                           static_cast<QWidget*>(m_pUi->ftpPasswordEdit), static_cast<QWidget*>(m_pUi->ftpHostEdit),
                           static_cast<QWidget*>(m_pUi->ftpDirectoryEdit)})
        field->setMinimumWidth(fieldWidth);

    // The confirmation's caption ends in blanks, which a right-aligned label
    // still counts; the passphrase caption keeps the same room at its right
    // so the two captions end in one line.
    const QString confirm = m_pUi->confirmPassphraseLabel->text();
    qsizetype end = confirm.size();
    while (end > 0 && confirm.at(end - 1).isSpace()) --end;
    m_pUi->passphraseLabel->setIndent(metrics.horizontalAdvance(confirm.mid(end)));
}

void CSettingsDlg::OnInitDialog() {
    if (!QApplication::windowIcon().isNull()) setWindowIcon(QApplication::windowIcon());

    m_nSplitSizeKB = g_splitSizeKB;

    m_pUi->ftpUserNameEdit->setMaxLength(static_cast<int>(kMaxFtpUserNameLength));
    m_pUi->ftpPasswordEdit->setMaxLength(static_cast<int>(kMaxFtpPasswordLength));
    m_pUi->ftpHostEdit->setMaxLength(static_cast<int>(kMaxFtpHostLength));
    m_pUi->ftpDirectoryEdit->setMaxLength(static_cast<int>(kMaxFtpDirectoryLength));
    m_pUi->passphraseEdit->setMaxLength(static_cast<int>(kMaxPassphraseLength));
    m_pUi->confirmPassphraseEdit->setMaxLength(static_cast<int>(kMaxPassphraseLength));

    // "<New Entry>" first, then the stored names in the file's order.
    m_ctlFtpEntry->clear();
    m_ctlFtpEntry->insertItem(0, QString::fromUtf8(kNewEntryName));
    for (const std::string& name : LoadFtpEntryNames()) m_ctlFtpEntry->addItem(ToQt(name));

    LoadCurrentFtpEntry();

    const int startTab = (m_nStartTab == kFtpSettingsTab || m_nStartTab == kSplitFileTab) ? m_nStartTab
                                                                                          : kPassphraseTab;
    m_ctlTab->setCurrentIndex(startTab);
    ShowTabControls(startTab);

    m_ctlFtpEntry->setEditText(ToQt(g_ftpEntryName));
    m_strFtpDirectory = g_ftpDirectory;
    m_strFtpPassword = g_ftpPassword;
    m_strFtpUserName = g_ftpUserName;
    m_strFtpHost = g_ftpHost;

    if (m_nSplitSizeKB != 0)
        m_pUi->splitSizeEdit->setText(QString::number(m_nSplitSizeKB));
    else
        m_pUi->splitSizeEdit->clear();

    UpdateData(false);
}

void CSettingsDlg::UpdateData(bool bSaveAndValidate) {
    struct Binding {
        QLineEdit* edit;
        std::string* text;
    };
    const Binding bindings[] = {
        {m_pUi->baseNameEdit, &m_strBaseName},
        {m_pUi->confirmPassphraseEdit, &m_strConfirmPassphrase},
        {m_pUi->ftpDirectoryEdit, &m_strFtpDirectory},
        {m_pUi->ftpHostEdit, &m_strFtpHost},
        {m_pUi->passphraseEdit, &m_strPassphrase},
        {m_pUi->ftpPasswordEdit, &m_strFtpPassword},
        {m_pUi->ftpUserNameEdit, &m_strFtpUserName},
    };
    for (const Binding& b : bindings) {
        if (bSaveAndValidate)
            *b.text = ToStd(b.edit->text());
        else
            b.edit->setText(ToQt(*b.text));
    }
}

QWidget* CSettingsDlg::FocusFieldOf(int index) const {
    switch (index) {
        case kFtpSettingsTab: return m_ctlFtpEntry;
        case kSplitFileTab: return m_pUi->splitSizeEdit;
        default: return m_pUi->passphraseEdit;
    }
}

void CSettingsDlg::ShowTabControls(int index) {
    // The tab widget shows the page's controls and hides the other pages';
    // OK, Cancel and the tabs themselves lie outside the pages.
    if (m_ctlTab->currentIndex() != index) m_ctlTab->setCurrentIndex(index);
    FocusFieldOf(index)->setFocus(Qt::OtherFocusReason);
}

void CSettingsDlg::OnSelchangeTab(int index) {
    if (index == kPassphraseTab || index == kFtpSettingsTab || index == kSplitFileTab) ShowTabControls(index);
}

void CSettingsDlg::OnSelendokFtpEntry(int index) {
    if (index < 0 || m_pEntryNameEdit->IsFinishingEdit()) return;
    const FtpEntry entry = ParseFtpEntryText(LookUpFtpEntry(ToStd(m_ctlFtpEntry->itemText(index))));
    m_strFtpUserName = entry.userName;
    m_strFtpPassword = entry.password;
    m_strFtpHost = entry.hostAddress;
    m_strFtpDirectory = entry.directory;
    // Refills every bound field from the members, the other pages' too: what
    // was typed there since the last transfer is replaced.
    UpdateData(false);
}

void CSettingsDlg::accept() { OnOK(); }

void CSettingsDlg::OnOK() {
    UpdateData(true);
    // Each page commits before the next is checked: a later page that stops
    // the dialog leaves the earlier pages' settings in place.
    if (!CommitPassphrasePage()) return;
    if (!CommitSplitPage()) return;
    if (!CommitFtpPage()) return;
    UpdateData(true);
    QDialog::accept();
}

bool CSettingsDlg::CommitPassphrasePage() {
    m_strPassphrase = Trim(m_strPassphrase);
    m_strConfirmPassphrase = Trim(m_strConfirmPassphrase);

    if (m_strPassphrase.empty() && m_strConfirmPassphrase.empty()) return true;
    if (m_strPassphrase.empty() || m_strConfirmPassphrase.empty()) {
        Show(this, kInvalidInputs, kProductCaption, MessageIcon::Information);
        return false;
    }
    // Lengths count bytes: the passphrase is the cipher key, at most 56 bytes.
    const auto outOfRange = [](const std::string& s) {
        return s.size() < kMinPassphraseLength || s.size() > kMaxPassphraseLength;
    };
    if (outOfRange(m_strPassphrase) || outOfRange(m_strConfirmPassphrase)) {
        Show(this, kPassphraseTooShort, kProductCaption, MessageIcon::Information);
        return false;
    }
    if (m_strPassphrase != m_strConfirmPassphrase) {
        Show(this, kPassphraseMismatch, kPassphraseSettingsCaption, MessageIcon::Error);
        m_strConfirmPassphrase.clear();
        UpdateData(false);
        m_pUi->confirmPassphraseEdit->setFocus(Qt::OtherFocusReason);
        return false;
    }
    if (m_strPassphrase == g_passphrase) return true;
    g_passphrase = m_strPassphrase;
    Show(this, kPassphraseChanged, kPassphraseSettingsCaption, MessageIcon::Information);
    return true;
}

int32_t CSettingsDlg::ReadSplitSize() const {
    // A signed decimal number; anything else, empty, or out of the 32-bit
    // range reads as 0.
    const std::string text = Trim(ToStd(m_pUi->splitSizeEdit->text()));
    int32_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (text.empty() || ec != std::errc() || ptr != last) return 0;
    return value;
}

void CSettingsDlg::SelectAndFocus(QLineEdit* edit) {
    // The page on display stays; the field may lie on another one.
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();
}

bool CSettingsDlg::CommitSplitPage() {
    m_nSplitSizeKB = ReadSplitSize();
    m_strBaseName = Trim(m_strBaseName);

    const bool bSizeSet = m_nSplitSizeKB > 0;
    const bool bNameSet = !m_strBaseName.empty();
    if (!(bSizeSet && bNameSet) && !(m_nSplitSizeKB == 0 && !bNameSet)) {
        if (bNameSet) {
            Show(this, kInvalidSize, kProductCaption, MessageIcon::Error);
            SelectAndFocus(m_pUi->splitSizeEdit);
        } else {
            Show(this, kInvalidBaseName, kProductCaption, MessageIcon::Error);
            SelectAndFocus(m_pUi->baseNameEdit);
        }
        return false;
    }
    g_splitSizeKB = m_nSplitSizeKB;
    g_splitBaseName = m_strBaseName;
    return true;
}

bool CSettingsDlg::CommitFtpPage() {
    m_strFtpUserName = Trim(m_strFtpUserName);
    m_strFtpPassword = Trim(m_strFtpPassword);
    m_strFtpHost = Trim(m_strFtpHost);
    m_strFtpDirectory = Trim(m_strFtpDirectory);

    if (m_strFtpUserName.empty() && m_strFtpPassword.empty() && m_strFtpHost.empty() &&
        m_strFtpDirectory.empty())
        return true;

    const std::string entryName = Trim(ToStd(m_ctlFtpEntry->currentText()));
    if (entryName.empty() || m_strFtpUserName.empty() || m_strFtpPassword.empty() || m_strFtpHost.empty() ||
        m_strFtpDirectory.empty()) {
        Show(this, kInvalidInputs, kProductCaption, MessageIcon::Information);
        return false;
    }

    // The entry name takes no part: a new name with the current values saves
    // nothing.
    if (EqualsNoCase(m_strFtpUserName, g_ftpUserName) && m_strFtpPassword == g_ftpPassword &&
        EqualsNoCase(m_strFtpHost, g_ftpHost) && EqualsNoCase(m_strFtpDirectory, g_ftpDirectory))
        return true;

    // Saved under the trimmed name: the store trims names when it lists them
    // and when it reads the current entry, so a name with blanks around it
    // could be written but never found again.
    FtpEntry entry{entryName, m_strFtpUserName, m_strFtpPassword, m_strFtpHost, m_strFtpDirectory};
    if (!SaveFtpEntry(entry)) {
        Show(this, kFtpSettingsNotSaved, kProductCaption, MessageIcon::Error);
        return true;
    }
    Show(this, kFtpSettingsChanged, kProductCaption, MessageIcon::Information);
    return true;
}

}  // namespace lockvane
