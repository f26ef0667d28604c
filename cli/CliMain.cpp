// Argument parsing and the two commands of lockvane-cli.
#include "cli/CliMain.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>

#include "archive/ItemList.h"
#include "cipher/Cipher.h"
#include "cli/CliHost.h"
#include "components/BuiltInComponents.h"
#include "platform/InstallLayout.h"
#include "platform/PassphraseInput.h"
#include "platform/Text.h"
#include "settings/SettingsStore.h"

namespace lockvane {
namespace {

// The main window's list holds full paths; a path typed relative to the
// current folder is completed the same way (without resolving links).
std::string FullPath(const std::string& item) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(item, ec);
    std::string full = ec ? item : p.lexically_normal().string();
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    return full;
}

int ExitFor(JobOutcome outcome) {
    switch (outcome) {
        case JobOutcome::Succeeded: return kExitSucceeded;
        case JobOutcome::Rejected: return kExitRejected;
        case JobOutcome::Cancelled: return kExitCancelled;
        case JobOutcome::SetupFailed: return kExitSetupFailed;
        case JobOutcome::ItemsFailed:
        case JobOutcome::OutputFailed: return kExitItemsFailed;
        case JobOutcome::UploadFailed: return kExitUploadFailed;
        case JobOutcome::FilesLeftOut: return kExitFilesLeftOut;
    }
    return kExitItemsFailed;
}

struct EncryptOptions {
    std::string destination;
    std::optional<std::string> output;
    bool overwrite = false;
    bool noCompress = false;
    std::optional<int32_t> splitSizeKB;
    std::optional<std::string> splitName;
    bool ftp = false;
    std::optional<std::string> passphraseFile;
    std::vector<std::string> items;
};

int RunEncrypt(const EncryptOptions& o) {
    std::string passphrase;
    PassphraseSource source;
    source.file = o.passphraseFile;
    PassphraseReadStatus status = ReadPassphrase(source, passphrase);
    if (status == PassphraseReadStatus::FileUnreadable) {
        std::fprintf(stderr, "lockvane-cli: cannot read the passphrase from %s\n", o.passphraseFile->c_str());
        return kExitUsage;
    }
    if (status == PassphraseReadStatus::TooLong) {
        // Refused whole: cutting it short would seal under a passphrase
        // the user never chose.
        std::fprintf(stderr, "lockvane-cli: the passphrase given is longer than %zu bytes; nothing was written\n",
                     kMaxSecretLength);
        return kExitRejected;
    }

    EncryptionJobRequest request;
    request.passphrase = passphrase;
    request.destination = o.destination;
    std::vector<std::string> items;
    for (const auto& item : o.items) items.push_back(FullPath(item));
    request.items = OrderItemList(items);
    request.compress = !o.noCompress;
    request.splitArchive = o.splitSizeKB.has_value();
    if (request.splitArchive) {
        g_splitSizeKB = *o.splitSizeKB;
        g_splitBaseName = Trim(*o.splitName);
    }
    request.splitSizeKB = g_splitSizeKB;
    request.splitBaseName = g_splitBaseName;
    request.upload = o.ftp;
    if (o.ftp) LoadCurrentFtpEntry();
    request.ftpHost = g_ftpHost;
    request.ftpUserName = g_ftpUserName;
    request.ftpPassword = g_ftpPassword;
    request.ftpDirectory = g_ftpDirectory;

    CCliHost host(o.output ? std::optional<std::string>(FullPath(*o.output)) : std::nullopt, o.overwrite);
    ReportSettingsLoadProblem(host);
    int code = ExitFor(RunEncryptionJob(request, host));
    SecureWipe(passphrase.data(), passphrase.size());
    return code;
}

int RunFtpList() {
    LoadCurrentFtpEntry();
    const std::string current = g_ftpEntryName;
    for (const std::string& name : LoadFtpEntryNames())
        std::printf("%s%s\n", EqualsNoCase(name, current) ? "* " : "  ", name.c_str());
    return kExitSucceeded;
}

int RunFtpShow(const std::string& name) {
    for (const std::string& stored : LoadFtpEntryNames()) {
        if (!EqualsNoCase(stored, Trim(name))) continue;
        FtpEntry e = ParseFtpEntryText(LookUpFtpEntry(stored));
        std::printf("name: %s\nuser: %s\nhost: %s\ndirectory: %s\npassword: %s\n", stored.c_str(),
                    e.userName.c_str(), e.hostAddress.c_str(), e.directory.c_str(),
                    e.password.empty() ? "(none)" : "(set)");
        return kExitSucceeded;
    }
    std::fprintf(stderr, "lockvane-cli: there is no FTP entry named \"%s\"\n", name.c_str());
    return kExitRejected;
}

struct SaveOptions {
    std::string name, user, host, directory;
    std::optional<std::string> passwordFile;
};

// The settings dialog's limits, so an entry saved here opens there intact.
int RunFtpSave(const SaveOptions& o) {
    std::string password;
    PassphraseSource source;
    source.file = o.passwordFile;
    source.environmentVariable = "LOCKVANE_FTP_PASSWORD";
    source.prompt = "FTP password: ";
    const PassphraseReadStatus status = ReadPassphrase(source, password);
    if (status == PassphraseReadStatus::TooLong) {
        std::fprintf(stderr, "lockvane-cli: the FTP password given is longer than %zu bytes\n", kMaxSecretLength);
        return kExitRejected;
    }
    if (status != PassphraseReadStatus::Ok) {
        std::fprintf(stderr, "lockvane-cli: no FTP password given (use --password-file)\n");
        return kExitUsage;
    }
    FtpEntry entry;
    entry.name = Trim(o.name);
    entry.userName = Trim(o.user);
    entry.password = Trim(password);
    entry.hostAddress = Trim(o.host);
    entry.directory = Trim(o.directory);
    if (entry.name.empty() || entry.userName.empty() || entry.password.empty() || entry.hostAddress.empty() ||
        entry.directory.empty()) {
        std::fprintf(stderr, "Tessaly Lockvane: Invalid inputs. Please enter valid inputs\n");
        return kExitRejected;
    }
    struct Limit { const char* what; const std::string& text; std::size_t max; };
    for (const Limit& l : {Limit{"name", entry.name, kFtpEntryNameBufferSize - 1},
                           Limit{"user name", entry.userName, kMaxFtpUserNameLength},
                           Limit{"password", entry.password, kMaxFtpPasswordLength},
                           Limit{"host address", entry.hostAddress, kMaxFtpHostLength},
                           Limit{"directory", entry.directory, kMaxFtpDirectoryLength}}) {
        if (l.text.size() > l.max) {
            std::fprintf(stderr, "lockvane-cli: the %s is longer than %zu characters\n", l.what, l.max);
            return kExitRejected;
        }
    }
    bool saved = SaveFtpEntry(entry);
    SecureWipe(password.data(), password.size());
    if (!saved) {
        std::fprintf(stderr, "lockvane-cli: the FTP entry could not be saved\n");
        return kExitSetupFailed;
    }
    return kExitSucceeded;
}

}  // namespace

int RunCli(int argc, char** argv) {
    CLI::App app{"Lockvane: self-decrypting encrypted archives", "lockvane-cli"};
    app.require_subcommand(1);

    EncryptOptions enc;
    CLI::App* encrypt = app.add_subcommand("encrypt", "Encrypt files and folders into a self-decrypting archive");
    encrypt->add_option("-d,--destination", enc.destination, "Destination folder")->required();
    encrypt->add_option("-o,--output", enc.output, "Archive path (default DIR/EncryptionArchive.exe)");
    encrypt->add_flag("--overwrite", enc.overwrite, "Replace an existing archive");
    encrypt->add_flag("--no-compress", enc.noCompress, "Store files without compressing them");
    CLI::Option* size = encrypt->add_option("--split-size", enc.splitSizeKB, "Split into pieces of KB kilobytes");
    CLI::Option* name = encrypt->add_option("--split-name", enc.splitName, "Base name of the pieces");
    size->needs(name);
    name->needs(size);
    CLI::Option* ftp = encrypt->add_flag("--ftp", enc.ftp, "Upload the archive to the current FTP entry");
    ftp->excludes(size);
    encrypt->add_option("--passphrase-file", enc.passphraseFile, "Read the passphrase from FILE ('-': stdin)");
    encrypt->add_option("items", enc.items, "Files and folders to encrypt")->required();

    CLI::App* ftpCmd = app.add_subcommand("ftp", "Manage stored FTP entries");
    ftpCmd->require_subcommand(1);
    ftpCmd->add_subcommand("list", "List the stored entries (* marks the current one)");
    std::string showName;
    CLI::App* show = ftpCmd->add_subcommand("show", "Show one entry");
    show->add_option("name", showName)->required();
    SaveOptions save;
    CLI::App* saveCmd = ftpCmd->add_subcommand("save", "Save an entry and make it the current one");
    saveCmd->add_option("name", save.name)->required();
    saveCmd->add_option("--user", save.user)->required();
    saveCmd->add_option("--host", save.host, "IPv4 address, optionally with :port")->required();
    saveCmd->add_option("--directory", save.directory)->required();
    saveCmd->add_option("--password-file", save.passwordFile, "Read the password from FILE ('-': stdin)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? kExitSucceeded : kExitUsage;
    }

    RegisterBuiltInComponents();
    // Stands in for the installer: a missing value is the one beside us.
    (void)RegisterInstalledProgramsIfMissing(FindInstalledProgramsFolder());

    if (encrypt->parsed()) return RunEncrypt(enc);
    if (ftpCmd->got_subcommand("list")) return RunFtpList();
    if (show->parsed()) return RunFtpShow(showName);
    if (saveCmd->parsed()) return RunFtpSave(save);
    return kExitUsage;
}

}  // namespace lockvane
