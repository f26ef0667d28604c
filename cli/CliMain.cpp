// Argument parsing and the commands of lockvane-cli: encrypt, open, and the
// ftp entry commands (list, show, save, delete, use).
#include "cli/CliMain.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "archive/ItemList.h"
#include "cipher/Cipher.h"
#include "cli/CliHost.h"
#include "components/BuiltInComponents.h"
#include "platform/FileUtil.h"
#include "platform/InstallLayout.h"
#include "platform/PassphraseInput.h"
#include "platform/RegistryFile.h"
#include "platform/Text.h"
#include "settings/SettingsStore.h"
#include "format/ProgramImage.h"
#include "stub/Unsealer.h"

namespace lockvane {
namespace {

// The main window's list holds full paths; a path typed relative to the
// current folder is completed the same way (without resolving links).
std::string FullPath(const std::string& item) {
    // When absolute() fails, the item is kept exactly as typed rather than dropping it.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(item, ec);
    // lexically_normal keeps a trailing separator, so "/a/b/" stays "/a/b/". The loop below trims
    // it to "/a/b", but a bare "/" is left as it is.
    std::string full = ec ? item : p.lexically_normal().string();
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    return full;
}

// OutputFailed shares ItemsFailed's exit code. The return after the switch covers a value outside
// the listed enumerators.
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

// Filled by CLI11 from the encrypt subcommand's options. format holds the text given to --format,
// and ParseFormat checks it after parsing.
struct EncryptOptions {
    std::optional<std::string> destination;
    std::optional<std::string> output;
    bool overwrite = false;
    bool noCompress = false;
    std::optional<int32_t> splitSizeKB;
    std::optional<std::string> splitName;
    bool ftp = false;
    std::optional<std::string> passphraseFile;
    std::string format = kClassicFormatName;
    std::optional<std::string> recipient;
    std::vector<std::string> items;
};

// The archive format --format names; nothing for a name it does not know.
std::optional<SealFormat> ParseFormat(const std::string& name) {
    if (name == kClassicFormatName) return SealFormat::Classic;
    if (name == kFormat2Name) return SealFormat::Format2;
    return std::nullopt;
}

// Lists the three sources ReadPassphrase tries, in the order given.
constexpr const char* kNoPassphraseSource =
    "lockvane-cli: no passphrase given: use --passphrase-file FILE (or - for standard input), set "
    "LOCKVANE_PASSPHRASE, or run it on a terminal to be asked\n";

// The registered stub or merger was not ours (or missing): the one installed
// beside us took its place.
void SayReplacedPrograms(const std::vector<InstalledProgramCheck>& checks) {
    for (const InstalledProgramCheck& c : checks) {
        if (c.result != InstalledProgramCheck::Result::Replaced) continue;
        // "registered" when the settings file was updated to point at the installed program,
        // "using" when saving failed and the replacement holds only for this run.
        std::fprintf(stderr,
                     "lockvane-cli: the registered %s (%s) is not used: %s; %s the one installed with "
                     "lockvane-cli instead: %s\n",
                     c.programName, c.registeredPath.c_str(), c.registeredProblem.c_str(),
                     c.saveProblem.empty() ? "registered" : "using", c.installedPath.c_str());
        if (!c.saveProblem.empty())
            std::fprintf(stderr, "lockvane-cli: the settings file was not updated: %s\n", c.saveProblem.c_str());
    }
}

// After the job's "Problem in finding ..." message: which file was tried and
// where the setting lives, so the user can mend it. A run for another
// system never uses the registered merger, so it is not blamed for one.
void SayUnusablePrograms(const std::vector<InstalledProgramCheck>& checks, bool registeredMergerUsed) {
    for (const InstalledProgramCheck& c : checks) {
        if (c.result != InstalledProgramCheck::Result::Unusable) continue;
        // A run for another system does not use the registered merger, so an unusable merger entry
        // is skipped.
        if (!registeredMergerUsed && std::string_view(c.valueName) == kMergePathValueName) continue;
        std::string tried = c.registeredPath + ": " + c.registeredProblem;
        // The installed path is added only when one exists and differs from the registered one, to
        // avoid naming the same file twice.
        if (!c.installedPath.empty() && c.installedPath != c.registeredPath)
            tried += "; and " + c.installedPath + ": " + c.installedProblem;
        std::fprintf(stderr, "lockvane-cli: tried %s (the \"%s\" value in %s)\n", tried.c_str(), c.valueName,
                     RegistryFilePath().c_str());
        return;  // the job stops at the first program it cannot find
    }
}

int RunEncrypt(const EncryptOptions& o, const std::vector<InstalledProgramCheck>& programs) {
    // -o names the archive, and so its folder: -d is needed only without it.
    if (!o.destination && !o.output) {
        std::fprintf(stderr, "lockvane-cli: say where the archive goes: -d DIR or -o FILE (see lockvane-cli encrypt --help)\n");
        return kExitUsage;
    }
    if (o.recipient && !IsRecipientSystem(*o.recipient)) {
        std::string known;
        // Builds a comma-separated list of the known systems, for example "a, b, c".
        for (const std::string& system : RecipientSystems()) known += (known.empty() ? "" : ", ") + system;
        std::fprintf(stderr, "lockvane-cli: unknown recipient system \"%s\": choose one of %s\n",
                     PrintableName(*o.recipient).c_str(), known.c_str());
        return kExitUsage;
    }
    std::string passphrase;
    PassphraseSource source;
    source.file = o.passphraseFile;
    // A passphrase typed once with a typo would seal an archive nobody can open.
    source.confirmPrompt = "Passphrase again: ";
    PassphraseReadStatus status = ReadPassphrase(source, passphrase);
    // Problems with the source end as a usage error. A passphrase that was read but refused (too
    // long, or the two entries differ) ends as rejected.
    switch (status) {
        case PassphraseReadStatus::Ok: break;
        case PassphraseReadStatus::FileUnreadable:
            std::fprintf(stderr, "lockvane-cli: cannot read the passphrase from %s\n",
                         *o.passphraseFile == "-" ? "standard input" : o.passphraseFile->c_str());
            return kExitUsage;
        case PassphraseReadStatus::NoTerminal:
            std::fputs(kNoPassphraseSource, stderr);
            return kExitUsage;
        case PassphraseReadStatus::TooLong:
            std::fprintf(stderr, "lockvane-cli: the passphrase is longer than %zu bytes; nothing was sealed\n",
                         kMaxSecretInputLength);
            return kExitRejected;
        case PassphraseReadStatus::Mismatch:
            std::fprintf(stderr, "lockvane-cli: the two passphrases differ; nothing was sealed\n");
            return kExitRejected;
    }

    EncryptionJobRequest request;
    request.passphrase = passphrase;
    // -o is made absolute before its folder is taken. "out/a.exe" run from /home/u gives
    // destination /home/u/out.
    std::optional<std::string> output = o.output ? std::optional<std::string>(FullPath(*o.output)) : std::nullopt;
    if (o.destination)
        request.destination = *o.destination;
    else
        request.destination = FullPath(std::filesystem::path(*output).parent_path().string());
    std::vector<std::string> items;
    for (const auto& item : o.items) items.push_back(FullPath(item));
    request.items = OrderItemList(items);
    request.compress = !o.noCompress;
    // RunCli refuses an unknown --format before calling here, so the Classic fallback is not
    // reached from that path.
    request.format = ParseFormat(o.format).value_or(SealFormat::Classic);
    request.recipient = o.recipient.value_or(NativeRecipientSystem());
    request.splitArchive = o.splitSizeKB.has_value();
    // Only a split run writes the split globals. Otherwise the request copies whatever they
    // already hold, with splitArchive false.
    if (request.splitArchive) {
        g_splitSizeKB = *o.splitSizeKB;
        g_splitBaseName = Trim(*o.splitName);
    }
    request.splitSizeKB = g_splitSizeKB;
    request.splitBaseName = g_splitBaseName;
    request.upload = o.ftp;
    // The current FTP entry is loaded into the g_ftp globals only for an upload. The request
    // copies them either way.
    if (o.ftp) LoadCurrentFtpEntry();
    request.ftpHost = g_ftpHost;
    request.ftpUserName = g_ftpUserName;
    request.ftpPassword = g_ftpPassword;
    request.ftpDirectory = g_ftpDirectory;
    request.ftpSecurity = g_ftpSecurity;

    CCliHost host(output, o.overwrite);
    // Settings problems are reported through the same host the job uses, before the job starts.
    ReportSettingsLoadProblem(host);
    JobOutcome outcome = RunEncryptionJob(request, host);
    // The local passphrase buffer is wiped once the job has returned, whatever the outcome.
    SecureWipe(passphrase.data(), passphrase.size());
    if (outcome == JobOutcome::SetupFailed) SayUnusablePrograms(programs, request.recipient == NativeRecipientSystem());
    // Only a run that produced output prints its path on standard output. Diagnostics stay on
    // standard error, so the captured result is one path.
    if (outcome == JobOutcome::Succeeded || outcome == JobOutcome::FilesLeftOut) {
        // Where the result is, for the user and for scripts ($(lockvane-cli ...)):
        // the archive, or the merger that rejoins the pieces.
        std::string result = request.splitArchive
                                 ? FullPath(request.destination) + "/" + kMergerFileName
                                 : host.ConfirmedArchivePath().value_or(std::string());
        if (!result.empty()) std::printf("%s\n", result.c_str());
    }
    return ExitFor(outcome);
}

// Messages of the ftp commands, as the job's host prints them.
class CStderrHost : public CMessageHost {
public:
    // Same "caption: text" form as CCliHost, without a progress line to clear.
    void ShowMessage(const std::string& text, const std::string& caption, MessageIcon) override {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    }
};

// Says what was wrong with the settings file, if anything. False when it
// could not be read at all: then there is nothing to list, show or change.
bool SettingsFileUsable() {
    (void)LoadFtpEntryNames();  // reads the file, recording what was wrong
    // Loading the names records any problem. The report then prints it through this host.
    CStderrHost host;
    ReportSettingsLoadProblem(host);
    return !RegistryFileIsUnreadable();
}

// Prints the general failure, then the settings layer's own reason when it has one. A failed write
// ends as a setup failure.
int SaveFailed(const char* what) {
    std::fprintf(stderr, "lockvane-cli: %s\n", what);
    std::string why = LastSettingsWriteProblem();
    if (!why.empty()) std::fprintf(stderr, "  %s\n", why.c_str());
    return kExitSetupFailed;
}

// The stored spelling of an entry's name; "" (after saying so) when none.
std::string FindEntry(const std::string& name) {
    // Case-insensitive match against the trimmed name. The first stored name that matches wins,
    // and its stored spelling is returned for the later calls.
    for (const std::string& stored : LoadFtpEntryNames())
        if (EqualsNoCase(stored, Trim(name))) return stored;
    std::fprintf(stderr, "lockvane-cli: there is no FTP entry named \"%s\" (see lockvane-cli ftp list)\n",
                 name.c_str());
    return {};
}

// An unreadable settings file ends the command before anything is listed.
int RunFtpList() {
    if (!SettingsFileUsable()) return kExitSetupFailed;
    LoadCurrentFtpEntry();
    const std::string current = g_ftpEntryName;
    for (const std::string& name : LoadFtpEntryNames())
        std::printf("%s%s\n", EqualsNoCase(name, current) ? "* " : "  ", name.c_str());
    return kExitSucceeded;
}

int RunFtpShow(const std::string& name) {
    if (!SettingsFileUsable()) return kExitSetupFailed;
    std::string stored = FindEntry(name);
    if (stored.empty()) return kExitRejected;
    // The password is never printed, only whether one is stored. TLS and CA settings are shown in
    // words.
    FtpEntry e = ParseFtpEntryText(LookUpFtpEntry(stored));
    FtpSecurity security = LoadFtpSecurity(stored);
    std::printf("name: %s\nuser: %s\nhost: %s\ndirectory: %s\npassword: %s\ntls: %s\nca-file: %s\n",
                stored.c_str(), e.userName.c_str(), e.hostAddress.c_str(), e.directory.c_str(),
                e.password.empty() ? "(none)" : "(set)", security.requireTls ? "required" : "when offered",
                security.caFile.empty() ? "(system)" : security.caFile.c_str());
    return kExitSucceeded;
}

int RunFtpDelete(const std::string& name) {
    if (!SettingsFileUsable()) return kExitSetupFailed;
    std::string stored = FindEntry(name);
    if (stored.empty()) return kExitRejected;
    // A name not found was already reported by FindEntry and exits as rejected. Only a failed
    // write reaches SaveFailed.
    if (!DeleteFtpEntry(stored)) return SaveFailed("the FTP entry could not be deleted");
    return kExitSucceeded;
}

int RunFtpUse(const std::string& name) {
    if (!SettingsFileUsable()) return kExitSetupFailed;
    std::string stored = FindEntry(name);
    if (stored.empty()) return kExitRejected;
    if (!UseFtpEntry(stored)) return SaveFailed("the FTP entry could not be made the current one");
    return kExitSucceeded;
}

// The fields are the ftp save options. No confirmPrompt is set for the password, so it is asked
// once.
struct SaveOptions {
    std::string name, user, host, directory;
    std::optional<std::string> passwordFile;
    bool requireTls = false;
    std::optional<std::string> caFile;
};

int RunFtpSave(const SaveOptions& o) {
    if (!SettingsFileUsable()) {
        std::fprintf(stderr, "lockvane-cli: the FTP entry could not be saved\n");
        return kExitSetupFailed;
    }
    FtpSecurity security;
    security.requireTls = o.requireTls;
    if (o.caFile) {
        security.caFile = FullPath(*o.caFile);
        // A size of zero or less (the file is missing, unreadable or empty) refuses the entry
        // before a password is asked.
        if (FileSize(security.caFile) <= 0) {
            std::fprintf(stderr, "lockvane-cli: the CA file %s cannot be read\n", security.caFile.c_str());
            return kExitRejected;
        }
    }
    std::string password;
    PassphraseSource source;
    source.file = o.passwordFile;
    source.environmentVariable = "LOCKVANE_FTP_PASSWORD";
    source.prompt = "FTP password: ";
    PassphraseReadStatus status = ReadPassphrase(source, password);
    // A password that is too long is rejected. Any other failure to read one is a usage error.
    if (status == PassphraseReadStatus::TooLong) {
        std::fprintf(stderr, "lockvane-cli: the FTP password is longer than %zu bytes; nothing was saved\n",
                     kMaxSecretInputLength);
        return kExitRejected;
    }
    if (status != PassphraseReadStatus::Ok) {
        std::fprintf(stderr,
                     "lockvane-cli: no FTP password given: use --password-file FILE (or - for standard input), "
                     "set LOCKVANE_FTP_PASSWORD, or run it on a terminal to be asked\n");
        return kExitUsage;
    }
    FtpEntry entry;
    entry.name = Trim(o.name);
    entry.userName = Trim(o.user);
    // Surrounding spaces are trimmed from the password too, so " pw " is stored as "pw".
    entry.password = Trim(password);
    entry.hostAddress = Trim(o.host);
    entry.directory = Trim(o.directory);
    // The raw buffer is wiped as soon as its trimmed copy is in the entry.
    SecureWipe(password.data(), password.size());
    // All five fields must be non-empty after trimming. This is checked before FtpEntryProblem's
    // finer rules.
    if (entry.name.empty() || entry.userName.empty() || entry.password.empty() || entry.hostAddress.empty() ||
        entry.directory.empty()) {
        std::fprintf(stderr, "Tessaly Lockvane: Invalid inputs. Please enter valid inputs\n");
        return kExitRejected;
    }
    // The settings dialog's rules, so an entry saved here opens there intact
    // and reads back as it was typed.
    std::string problem = FtpEntryProblem(entry);
    if (!problem.empty()) {
        std::fprintf(stderr, "lockvane-cli: %s Nothing was saved.\n", problem.c_str());
        return kExitRejected;
    }
    // The TLS settings are saved only when the entry itself was saved. The entry's password copy
    // is wiped on every path from here.
    bool saved = SaveFtpEntry(entry) && SaveFtpSecurity(entry.name, security);
    SecureWipe(entry.password.data(), entry.password.size());
    if (!saved) return SaveFailed("the FTP entry could not be saved");
    return kExitSucceeded;
}

// The options are the archive's own, listed with its lines.
std::string OpenUsage() {
    // kUnsealOptionsHelp is placed between the description and the rules, so the option list is
    // the archive's own.
    return std::string("Usage: lockvane-cli open ARCHIVE [-l | -t [-q]] [-C DIR] [--overwrite]\n"
                       "       [--salvage] [--passphrase-file FILE] [NAME...]\n"
                       "Unpacks a Lockvane archive without running it, whichever system's program it\n"
                       "carries (Linux x86-64 or aarch64, Windows), and archives rejoined from pieces\n"
                       "(only the files NAME and the folders NAME, when names are given: as -l shows\n"
                       "them, '/' between folders).\n") +
           kUnsealOptionsHelp +
           "The same rules as running the archive: names that would reach outside DIR\n"
           "refuse the whole archive; names this system cannot use skip only their file;\n"
           "files are written under a temporary name and renamed when complete; a format-2\n"
           "archive is extracted all or nothing, with its modes, times, empty folders and\n"
           "the links that stay inside DIR.\n"
           "Exit status: 0 done, 1 wrong passphrase, 2 damaged or not an archive,\n"
           "3 refused, names or links skipped or not found, or I/O error, 64 usage.\n";
}

// `lockvane-cli open ARCHIVE ...`: the stub's own run over the archive's
// file, which need not be executable, nor built for this system. The first
// name on the line is the archive; the others select what to unpack.
int RunOpen(const std::vector<std::string>& args) {
    // A failed parse leaves its own error. A successful one that is neither help nor version must
    // name at least the archive.
    UnsealOptions options;
    std::string error;
    if (ParseUnsealArguments(args, options, error) && options.action != UnsealAction::Help &&
        options.action != UnsealAction::Version && options.selection.empty())
        error = "open needs the archive's file name";
    // Errors go to standard error with the usage and the unpacker's usage exit code. Help goes to
    // standard output with success.
    if (!error.empty()) {
        std::fprintf(stderr, "lockvane-cli: %s\n", error.c_str());
        std::fputs(OpenUsage().c_str(), stderr);
        return kUnsealUsage;
    }
    if (options.action == UnsealAction::Help) {
        std::fputs(OpenUsage().c_str(), stdout);
        return kUnsealDone;
    }
    if (options.action == UnsealAction::Version) {
        std::printf("lockvane-cli (Lockvane) %s\n", LOCKVANE_VERSION);
        return kUnsealDone;
    }
    // The first name is taken out as the archive, and the remaining names stay as the selection.
    const std::string archive = options.selection.front();
    options.selection.erase(options.selection.begin());
    UnsealContext context;
    context.strProgramName = "lockvane-cli";
    context.programEnd = ProgramImageEnd;
    // The archive is a separate file and not this program's own image, which RunUnsealerProgram is
    // told here.
    context.bOwnFile = false;
    return RunUnsealerProgram(archive, options, context);
}

// CLI11 answers an unknown word with "A subcommand is required"; these
// name it instead.
int UnknownWord(const char* kind, const std::string& word, const char* help) {
    // Always returns the usage exit code after naming the word and where to find help.
    std::fprintf(stderr, "lockvane-cli: unknown %s \"%s\"; see '%s --help'\n", kind, word.c_str(), help);
    return kExitUsage;
}

// Runs before CLI11 and returns 0 to let parsing go on. For example, "lockvane-cli -v" is refused
// as an unknown option, and "lockvane-cli ftp lst" as an unknown ftp command. A bare "ftp" passes,
// and CLI11's require_subcommand handles it.
int CheckWords(int argc, char** argv) {
    if (argc < 2) return 0;
    const std::string first = argv[1];
    static const char* const kTopOptions[] = {"-h", "--help", "--version"};
    static const char* const kCommands[] = {"encrypt", "open", "ftp"};
    static const char* const kFtpCommands[] = {"list", "show", "save", "delete", "use", "-h", "--help"};
    auto in = [](const std::string& word, auto& list) {
        for (const char* known : list)
            if (word == known) return true;
        return false;
    };
    if (!first.empty() && first[0] == '-') {
        if (!in(first, kTopOptions)) return UnknownWord("option", first, "lockvane-cli");
        return 0;
    }
    if (!in(first, kCommands)) return UnknownWord("command", first, "lockvane-cli");
    if (first == "ftp" && argc >= 3 && !in(std::string(argv[2]), kFtpCommands))
        return UnknownWord("ftp command", argv[2], "lockvane-cli ftp");
    return 0;
}

}  // namespace

int RunCli(int argc, char** argv) {
    // A nonzero code from CheckWords ends the run with that code.
    if (int code = CheckWords(argc, argv)) return code;
    // open takes the archive's own command line, parsed as the archive
    // parses it, and needs no settings.
    if (argc >= 2 && std::string(argv[1]) == "open") return RunOpen(std::vector<std::string>(argv + 2, argv + argc));

    CLI::App app{"Lockvane: self-decrypting encrypted archives", "lockvane-cli"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("lockvane-cli ") + LOCKVANE_VERSION);
    app.footer("Exit status, environment and files: see lockvane-cli(1).");

    EncryptOptions enc;
    CLI::App* encrypt = app.add_subcommand("encrypt", "Encrypt files and folders into a self-decrypting archive");
    encrypt->add_option("-d,--destination", enc.destination, "Destination folder (default: the folder of -o)");
    encrypt->add_option("-o,--output", enc.output, "Archive path (default DIR/EncryptionArchive.exe)");
    encrypt->add_flag("--overwrite", enc.overwrite, "Replace an existing archive");
    encrypt->add_flag("--no-compress", enc.noCompress, "Store files without compressing them");
    CLI::Option* size = encrypt->add_option("--split-size", enc.splitSizeKB, "Split into pieces of KB kilobytes");
    CLI::Option* name = encrypt->add_option("--split-name", enc.splitName, "Base name of the pieces");
    // The two split options need each other, so a size without a name, or a name without a size,
    // is a parse error.
    size->needs(name);
    name->needs(size);
    CLI::Option* ftp = encrypt->add_flag("--ftp", enc.ftp, "Upload the archive to the current FTP entry");
    // Uploading and splitting cannot be asked for together.
    ftp->excludes(size);
    encrypt->add_option("--passphrase-file", enc.passphraseFile,
                        "Read the passphrase from FILE's first line ('-': stdin); else LOCKVANE_PASSPHRASE; "
                        "else asked twice on the terminal");
    encrypt->add_option("--format", enc.format,
                        "Archive format: classic (the default) or 2 (Argon2id, authenticated encryption, "
                        "names, modes, times, empty folders and links kept and hidden)");
    encrypt->add_option("--recipient", enc.recipient,
                        "The recipient's system: linux-x86_64, linux-aarch64 or windows-x86_64 (default: this "
                        "one, " + NativeRecipientSystem() + ")");
    encrypt->add_option("items", enc.items, "Files and folders to encrypt")->required();

    // Listed for --help only: RunOpen reads its command line.
    app.add_subcommand("open", "Unpack, list or test an archive without running it (lockvane-cli open --help)");

    CLI::App* ftpCmd = app.add_subcommand("ftp", "Manage stored FTP entries");
    ftpCmd->require_subcommand(1);
    ftpCmd->add_subcommand("list", "List the stored entries (* marks the current one)");
    std::string showName, deleteName, useName;
    CLI::App* show = ftpCmd->add_subcommand("show", "Show one entry (not its password)");
    show->add_option("name", showName)->required();
    SaveOptions save;
    CLI::App* saveCmd = ftpCmd->add_subcommand("save", "Save an entry and make it the current one");
    saveCmd->add_option("name", save.name)->required();
    saveCmd->add_option("--user", save.user)->required();
    saveCmd->add_option("--host", save.host, "Address or name, optionally with :port ([IPv6]:port)")->required();
    saveCmd->add_option("--directory", save.directory)->required();
    saveCmd->add_option("--password-file", save.passwordFile,
                        "Read the password from FILE ('-': stdin); else LOCKVANE_FTP_PASSWORD; else asked");
    saveCmd->add_flag("--require-tls", save.requireTls,
                      "Refuse a server that does not offer TLS (the password is never sent in clear)");
    saveCmd->add_option("--ca-file", save.caFile, "Trust the CA certificates in this PEM file for this entry");
    CLI::App* deleteCmd = ftpCmd->add_subcommand("delete", "Delete an entry and its TLS settings");
    deleteCmd->add_option("name", deleteName)->required();
    CLI::App* useCmd = ftpCmd->add_subcommand("use", "Make a stored entry the current one");
    useCmd->add_option("name", useName)->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, version or error. Its 0 (help and version) becomes success,
        // and anything else becomes the usage exit code.
        int code = app.exit(e);
        return code == 0 ? kExitSucceeded : kExitUsage;
    }

    // --format is taken as free text, so an unknown name is caught here, before any program is
    // checked or registered.
    if (encrypt->parsed() && !ParseFormat(enc.format)) {
        std::fprintf(stderr, "lockvane-cli: unknown archive format \"%s\": --format takes classic or 2\n",
                     enc.format.c_str());
        return kExitUsage;
    }

    // Built-in components are registered before the installed programs are checked.
    RegisterBuiltInComponents();
    // Stands in for the installer: a missing value is the one beside us, and
    // so is one that is not our stub or merger of this version, or does not
    // read the format this run writes.
    const std::vector<InstalledProgramCheck> programs = CheckAndRegisterInstalledPrograms(
        FindInstalledProgramsFolder(), encrypt->parsed() ? enc.format : std::string(kClassicFormatName));
    SayReplacedPrograms(programs);

    if (encrypt->parsed()) return RunEncrypt(enc, programs);
    // ftp list has no options of its own, so it is detected with got_subcommand on its parent.
    if (ftpCmd->got_subcommand("list")) return RunFtpList();
    if (show->parsed()) return RunFtpShow(showName);
    if (saveCmd->parsed()) return RunFtpSave(save);
    if (deleteCmd->parsed()) return RunFtpDelete(deleteName);
    if (useCmd->parsed()) return RunFtpUse(useName);
    // Reached only if no branch above matched.
    return kExitUsage;
}

}  // namespace lockvane
