// One encryption run, from the Encrypt command to its closing message: the
// input checks, the archive's name, the working copies of the stub and the
// merger, item processing, the finished archive put in place, then split
// or upload. It needs no window: whatever drives it is its CJobHost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/ItemProcessing.h"
#include "archive/Progress.h"
#include "platform/MessageHost.h"
#include "settings/SettingsStore.h"

namespace lockvane {

struct EncryptionJobRequest {
    std::string passphrase;
    std::string destination;
    std::vector<std::string> items;  // full paths, in list order
    bool compress = true;
    SealFormat format = SealFormat::Classic;
    // Format 2's Argon2id cost; the front ends leave it alone (tests make
    // cheap archives with kFormat2MinimumCost, which the header records).
    Format2Cost cost = kFormat2DefaultCost;
    bool splitArchive = false;
    bool upload = false;
    int32_t splitSizeKB = 0;
    std::string splitBaseName;
    std::string ftpHost;
    std::string ftpUserName;
    std::string ftpPassword;
    std::string ftpDirectory;
    FtpSecurity ftpSecurity;  // the entry's TLS settings
    // The recipient's system (linux-x86_64, linux-aarch64, windows-x86_64),
    // whose stub (and merger) the run copies; "" for the one it runs on.
    std::string recipient;
};

enum class JobField { Passphrase, Destination };

// What the job asks of whoever runs it. Progress reports arrive after each
// file (and now and then during a large one); a Cancel is honoured within a
// fraction of a second, whatever the run is doing.
class CJobHost : public CMessageHost, public CProgressObserver {
public:
    // Moves the keyboard focus to a field, optionally selecting its text.
    virtual void FocusField(JobField field, bool selectAll) = 0;
    // The save dialog: the archive's full path, or nothing when cancelled.
    // An existing file may only be named once the user agreed to replace it.
    virtual std::optional<std::string> ConfirmArchivePath(const std::string& initialFolder) = 0;
    // A split would replace these earlier pieces and merger: true when the
    // user agrees; false ends the run as cancelled, touching nothing.
    virtual bool ConfirmReplaceSplitOutputs(const std::vector<std::string>& earlier) = 0;
    virtual void BeginWait() {}
    virtual void EndWait() {}
};

enum class JobOutcome {
    Rejected,      // an input check failed
    Cancelled,     // the save dialog was cancelled, or the user stopped the run (nothing placed)
    SetupFailed,   // the stub or the merger could not be copied
    ItemsFailed,   // item processing failed or found nothing
    OutputFailed,  // the archive (or its pieces) could not be put in place
    UploadFailed,  // the archive is complete, the upload failed
    Succeeded,
    FilesLeftOut,  // sealed, but files inside listed folders could not be (each was told)
};

JobOutcome RunEncryptionJob(const EncryptionJobRequest& request, CJobHost& host);

}  // namespace lockvane
