// The settings dialog: passphrase, FTP entry and split settings on three tab
// pages, checked page by page when the user presses OK.
#pragma once

#include <QDialog>
#include <cstdint>
#include <memory>
#include <string>

class QComboBox;
class QLineEdit;
class QTabWidget;
namespace Ui {
class CSettingsDlg;
}

namespace lockvane {

// Tab pages, in the order they appear.
inline constexpr int kPassphraseTab = 0;
inline constexpr int kFtpSettingsTab = 1;
inline constexpr int kSplitFileTab = 2;

class CEntryNameEdit;

class CSettingsDlg : public QDialog {
    Q_OBJECT

public:
    // startTab picks the page shown at opening (kPassphraseTab for any value
    // other than kFtpSettingsTab and kSplitFileTab). The dialog fills itself
    // from the process-wide settings and the registry file here, so it is
    // meant to be built right before exec().
    explicit CSettingsDlg(int startTab, QWidget* parent = nullptr);
    ~CSettingsDlg() override;

    // OK (button, Enter): checks the pages and closes only when all pass.
    void accept() override;

private slots:
    void OnSelchangeTab(int index);
    void OnSelendokFtpEntry(int index);

private:
    void FitToContent();
    void OnInitDialog();
    void OnOK();
    void ShowTabControls(int index);
    // true: widgets -> members; false: members -> widgets. Covers the seven
    // bound texts; the size edit and the entry box are not bound.
    void UpdateData(bool bSaveAndValidate);

    // One page's checks; false means "stop": the dialog stays open.
    bool CommitPassphrasePage();
    bool CommitSplitPage();
    // Returns true when the dialog may close.
    bool CommitFtpPage();

    void SelectAndFocus(QLineEdit* edit);
    QWidget* FocusFieldOf(int index) const;
    int32_t ReadSplitSize() const;

    std::unique_ptr<Ui::CSettingsDlg> m_pUi;

    int m_nStartTab;
    int32_t m_nSplitSizeKB = 0;
    QComboBox* m_ctlFtpEntry = nullptr;
    QTabWidget* m_ctlTab = nullptr;
    CEntryNameEdit* m_pEntryNameEdit = nullptr;  // owned by m_ctlFtpEntry
    std::string m_strBaseName;
    std::string m_strConfirmPassphrase;
    std::string m_strFtpDirectory;
    std::string m_strFtpHost;
    std::string m_strPassphrase;
    std::string m_strFtpPassword;
    std::string m_strFtpUserName;
};

}  // namespace lockvane
