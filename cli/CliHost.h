// The job's host on a terminal: messages as "caption: text" lines on
// standard error, the archive's name from the command line instead of a
// save dialog, a progress bar when standard error is a terminal, and
// Ctrl+C or SIGTERM stopping the run within a fraction of a second (a second
// Ctrl+C ends the program at once; no partial file ever has a final name).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/EncryptionJob.h"

namespace lockvane {

class CCliHost : public CJobHost {
public:
    CCliHost(std::optional<std::string> output, bool overwrite);
    ~CCliHost() override;

    void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override;
    void FocusField(JobField, bool) override {}
    std::optional<std::string> ConfirmArchivePath(const std::string& initialFolder) override;
    bool ConfirmReplaceSplitOutputs(const std::vector<std::string>& earlier) override;
    void ShowNotice(const std::string& text, const std::string& caption) override;
    void ReportProgress(const JobProgress& progress) override;
    bool IsCancelRequested() override;

private:
    void ClearProgressLine();

    std::optional<std::string> m_strOutput;
    bool m_bOverwrite;
    bool m_bProgressShown = false;
    bool m_bTerminal;
    long long m_nLastDrawMs = 0;
};

}  // namespace lockvane
