// Command line, checks and the list, test and extract runs.
#include "stub/Unsealer.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "format/ArchiveFormat.h"
#include "format/ArchiveReader.h"
#include "platform/PassphraseInput.h"
#include "platform/Text.h"
#include "format/Format2.h"
#include "stub/Format2Unsealer.h"
#include "stub/ExtractPlan.h"
#include "stub/RecordData.h"
#include "stub/RecordStream.h"
#include "stub/TargetFolder.h"

#ifndef LOCKVANE_VERSION
#error "LOCKVANE_VERSION comes from the project's version in CMake"
#endif

namespace lockvane {

// Builds the help text shown for --help and after a command-line error. The exit statuses it lists
// are the values the run functions below return: kUnsealDone, kUnsealWrongPassphrase,
// kUnsealDamaged, kUnsealRefused and kUnsealUsage.
std::string UnsealUsageText(const std::string& programName) {
    std::string text = "Usage: " + programName +
                       " [-l | -t [-q]] [-C DIR] [--overwrite] [--salvage]\n"
                       "       [--passphrase-file FILE] [NAME...]\n"
                       "Unpacks the encrypted files held in this program (only the files NAME and the\n"
                       "folders NAME, when names are given: as -l shows them, '/' between folders).\n";
    // The shared option descriptions sit between the usage lines and the notes on temporary names
    // and exit status.
    text += kUnsealOptionsHelp;
    text +=
        "      --version           show the version\n"
        "Names that would reach outside DIR refuse the whole archive; names this system\n"
        "cannot use skip only their file. Files are written as .unsealing-<16 hex digits>\n"
        "and renamed when complete; such files left by an interrupted run are removed by\n"
        "the next run into the same folder. A format-2 archive is extracted all or\n"
        "nothing: its files wait in a .unsealing-<16 hex digits> folder until every one\n"
        "has been checked; it restores modes, times, empty folders and links, except\n"
        "links that lead outside DIR, which are skipped and named.\n"
        "Exit status: 0 done, 1 wrong passphrase, 2 damaged or not an archive,\n"
        "3 refused, names or links skipped or not found, or I/O error, 64 usage.\n";
    return text;
}

namespace {

// Progress is worth showing only when there is a lot to do.
constexpr uint64_t kProgressThreshold = 16ull << 20;

// A passphrase string that wipes itself.
struct CSecretText {
    // Only the bytes up to size() are wiped when the object is destroyed, so the text should be
    // set once and not grown afterwards.
    std::string text;
    ~CSecretText() { SecureWipe(text.data(), text.size()); }
};

// Routes messages, listings and the single progress line through the context's streams. Any
// message first erases a progress line that is showing, so the two never share a line on the
// terminal.
class CReporter {
public:
    explicit CReporter(const UnsealContext& context) : m_context(context) {}

    // Messages carry the program name and go to the error stream. The stream is flushed so they
    // appear at once, even while progress is shown.
    void Say(const std::string& text) const {
        ClearProgress();
        std::fprintf(m_context.err, "%s: %s\n", m_context.strProgramName.c_str(), text.c_str());
        std::fflush(m_context.err);
    }

    // Listing and result lines go to the output stream. The progress line is cleared first because
    // it lives on the error stream, which may be the same terminal.
    void Print(const std::string& line) const {
        ClearProgress();
        std::fprintf(m_context.out, "%s\n", line.c_str());
    }

    // Redraws only when the whole percentage changes. For example, 8 MiB done of 32 MiB gives 25,
    // and further calls stay silent until the value reaches 26.
    void Progress(uint64_t done, uint64_t total, const std::string& name) const {
        if (!m_bShowProgress || total == 0) return;
        int percent = int(done * 100 / total);
        if (percent == m_nLastPercent) return;
        m_nLastPercent = percent;
        std::string shown = PrintableName(name);
        // Keeps the last 47 characters behind "...". The total is 50, which is exactly the field
        // width in the format below.
        if (shown.size() > 50) shown = "..." + shown.substr(shown.size() - 47);
        // The leading carriage return draws over the previous progress line instead of scrolling.
        std::fprintf(m_context.err, "\r%3d%%  %-50s", percent, shown.c_str());
        std::fflush(m_context.err);
        m_bProgressShown = true;
    }

    void ClearProgress() const {
        if (!m_bProgressShown) return;
        // 60 spaces cover the widest progress line, which is 3 digits, the percent sign, two
        // spaces and a 50-character name (56 characters). Resetting the last percentage makes the
        // next Progress call draw again.
        std::fprintf(m_context.err, "\r%60s\r", "");
        m_bProgressShown = false;
        m_nLastPercent = -1;
    }

    // The stop flag is optional, and a null flag means the run is never stopped.
    bool Stopped() const { return m_context.stop && m_context.stop->load(); }

    // Called once per run with the total encrypted size. Progress is drawn only when the context
    // allows it and the total reaches the threshold.
    void EnableProgress(uint64_t total) { m_bShowProgress = m_context.bProgress && total >= kProgressThreshold; }

private:
    const UnsealContext& m_context;
    // Stays false until EnableProgress is called, so a run that never enables progress prints
    // none.
    bool m_bShowProgress = false;
    // Mutable because the const output methods must record whether a line is on screen.
    mutable bool m_bProgressShown = false;
    mutable int m_nLastPercent = -1;
};

// Every file name quoted in messages passes through PrintableName first.
std::string Quoted(const std::string& name) { return "\"" + PrintableName(name) + "\""; }

// An empty selection vector stands for "every entry".
bool Wanted(const std::vector<bool>& selected, std::size_t i) { return selected.empty() || selected[i]; }

// Prints a count line and then one line per selected entry with its data length. No passphrase is
// needed, because the classic index is readable without one.
int ListArchive(const ArchiveIndex& index, const std::vector<bool>& selected, const UnsealContext& context) {
    const bool compressed = index.storageMode == kStorageCompressed;
    std::size_t count = 0;
    // Adding a bool to the count adds 1 for each wanted entry.
    for (std::size_t i = 0; i < index.entries.size(); ++i) count += Wanted(selected, i);
    std::fprintf(context.out, "%zu file%s, %s\n", count, count == 1 ? "" : "s",
                 compressed ? "compressed (sizes are of the compressed data)" : "stored");
    for (std::size_t i = 0; i < index.entries.size(); ++i)
        if (Wanted(selected, i))
            std::fprintf(context.out, "%12llu  %s\n", static_cast<unsigned long long>(index.entries[i].DataLength()),
                         ShownArchiveName(index.entries[i].name).c_str());
    return kUnsealDone;
}

// The passphrase as given, trimmed. kUnsealDone when there is one.
int ReadUserPassphrase(const UnsealOptions& options, const CReporter& report, CSecretText& passphrase) {
    // Only the passphrase file is set here. Any other source, such as a terminal prompt, is chosen
    // by ReadPassphrase.
    PassphraseSource source;
    source.file = options.passphraseFile;
    // The untrimmed input lives in its own wiped object, so neither copy outlives this call
    // unwiped.
    CSecretText raw;
    PassphraseReadStatus status = ReadPassphrase(source, raw.text);
    // A stop request takes precedence over every read status, so an interrupted prompt ends as a
    // refusal.
    if (report.Stopped()) return kUnsealRefused;
    if (status == PassphraseReadStatus::FileUnreadable) {
        // "-" names standard input, so it is described in words rather than quoted as a file.
        report.Say("cannot read the passphrase from " +
                   (*options.passphraseFile == "-" ? std::string("standard input") : Quoted(*options.passphraseFile)));
        return kUnsealRefused;
    }
    if (status == PassphraseReadStatus::NoTerminal) {
        // Having no source at all is a usage problem (64), not a wrong passphrase.
        report.Say("no passphrase given: use --passphrase-file, LOCKVANE_PASSPHRASE or run it on a terminal");
        return kUnsealUsage;
    }
    if (status == PassphraseReadStatus::TooLong) {
        // Input longer than the reader's cap cannot match any token, so it is reported as a wrong
        // passphrase.
        report.Say("the passphrase given is longer than " + std::to_string(kMaxSecretInputLength) +
                   " bytes, so it cannot be this archive's; nothing was written");
        return kUnsealWrongPassphrase;
    }
    passphrase.text = Trim(raw.text);
    return kUnsealDone;
}

// The passphrase, checked against the archive's token. kUnsealDone when it
// matches.
int ObtainPassphrase(const ArchiveIndex& index, const UnsealOptions& options, const CReporter& report,
                     CSecretText& passphrase) {
    // Errors from reading are passed back unchanged, keeping their own exit statuses.
    int status = ReadUserPassphrase(options, report, passphrase);
    if (status != kUnsealDone) return status;
    // Out-of-range lengths are rejected before the token is compared. They get the same message as
    // a mismatch, so the user is not told which check failed.
    if (passphrase.text.size() < kMinPassphraseLength || passphrase.text.size() > kMaxPassphraseLength ||
        !TokenMatches(index.token, passphrase.text)) {
        report.Say("the passphrase is not correct; nothing was written");
        return kUnsealWrongPassphrase;
    }
    return kUnsealDone;
}

// The reporter as the format-2 run's host.
class CReporterHost final : public IUnsealHost {
public:
    // Adapts the reporter to the interface the format-2 unsealer calls.
    explicit CReporterHost(CReporter& report) : m_report(report) {}
    void Say(const std::string& text) override { m_report.Say(text); }
    void Print(const std::string& line) override { m_report.Print(line); }
    void StartProgress(uint64_t total) override {
        // The total is kept here because the format-2 Progress calls pass only the amount done.
        m_nTotal = total;
        m_report.EnableProgress(total);
    }
    void Progress(uint64_t done, const std::string& name) override { m_report.Progress(done, m_nTotal, name); }
    void ClearProgress() override { m_report.ClearProgress(); }

private:
    CReporter& m_report;
    uint64_t m_nTotal = 0;
};

// A format-2 archive: everything about its files is sealed, so the
// passphrase comes first, even for a listing. No passphrase is too long for
// it below the reader's cap; the shortest allowed is as for the classic one.
int RunFormat2(const CArchiveFile& file, uint64_t programEnd, const UnsealOptions& options,
               const UnsealContext& context, CReporter& report) {
    // The library is started before anything is read from the archive. If it cannot start, the run
    // is refused.
    if (!InitFormat2Crypto()) {
        report.Say("cannot start the cryptographic library");
        return kUnsealRefused;
    }
    CReporterHost host(report);
    CFormat2Unsealer archive(file, host, context.stop);
    // Locate runs first and may end the run with its own status before any passphrase is asked
    // for.
    int status = archive.Locate(programEnd);
    if (status != kUnsealDone) return status;
    {
        // The block limits the passphrase's lifetime: it is wiped as soon as Unlock returns,
        // before any file is listed or written.
        CSecretText passphrase;
        status = ReadUserPassphrase(options, report, passphrase);
        if (status != kUnsealDone) return status;
        // Only the lower bound is checked here, and Unlock decides whether the passphrase is
        // right.
        if (passphrase.text.size() < kMinPassphraseLength) {
            report.Say("the passphrase is not correct; nothing was written");
            return kUnsealWrongPassphrase;
        }
        status = archive.Unlock(passphrase.text);
        if (status != kUnsealDone) return status;
    }
    Format2RunOptions run;
    run.strDirectory = options.strDirectory;
    run.bOverwrite = options.bOverwrite;
    run.bSalvage = options.bSalvage;
    run.bQuiet = options.bQuiet;
    run.selection = options.selection;
    // A listing is allowed even for an archive with no entries. Only test and extract print the
    // empty-archive line.
    if (options.action == UnsealAction::List) return archive.List(run);
    if (archive.Entries().empty()) {
        report.Print("the archive holds no files");
        return kUnsealDone;
    }
    if (options.action == UnsealAction::Test) return archive.Test(run);
    return archive.Extract(run);
}

// For example, a count of 3 and "were skipped" give "3 files were skipped: their names cannot be
// used here".
std::string SkippedSummary(std::size_t count, const char* what) {
    return std::to_string(count) + (count == 1 ? " file " : " files ") + what + ": " +
           (count == 1 ? "its name cannot" : "their names cannot") + " be used here";
}

// The last line of a run whose files were all written or checked, saying
// what stored data leaves unchecked.
const char* StoredDataRemark(const ArchiveIndex& index) {
    // Only the stored mode adds the remark. For compressed data the text is empty, so the closing
    // line ends with nothing extra.
    return index.storageMode == kStorageStored ? " (stored data has no checksum: only its length and padding "
                                                 "could be checked)"
                                               : "";
}

// Decrypts every selected entry, in index order, into a sink that discards the data, so nothing
// touches the disk. Damaged entries are counted and the test goes on. A stop or a read error ends
// it at once.
int TestArchive(const CArchiveFile& file, const ArchiveIndex& index, const std::vector<bool>& selected,
                const ExtractionPlan& plan, const CArchiveKey& key, const UnsealOptions& options,
                const UnsealContext& context, CReporter& report) {
    uint64_t base = 0, total = 0;
    std::size_t damaged = 0;
    std::vector<std::size_t> order;
    // The order list and the byte total come from the same pass, so the progress total covers
    // exactly the entries the stream will visit.
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        if (!Wanted(selected, i)) continue;
        order.push_back(i);
        total += index.entries[i].cipherLength;
    }
    report.EnableProgress(total);
    const std::size_t count = order.size();
    // The stream holds the entry order, which must match the order of the loop below, since each
    // Next call takes the following entry.
    CRecordStream stream(file, index, order, key.key, context.stop);
    const OutputSink discard = [](const uint8_t*, std::size_t) { return true; };
    for (std::size_t i : order) {
        const ArchiveEntry& entry = index.entries[i];
        const std::string shown = ShownArchiveName(entry.name);
        std::string problem;
        DataStatus status = stream.Next(
            discard, [&](uint64_t done) { report.Progress(base + done, total, shown); }, problem);
        // Advanced before the status is checked, so a damaged entry still moves the progress base
        // past its bytes.
        base += entry.cipherLength;
        if (status == DataStatus::Stopped) return kUnsealRefused;
        if (status == DataStatus::ReadFailed) {
            // errno is read right after the failed read, before anything else can change it.
            report.Say("cannot read the archive (" + std::string(std::strerror(errno)) + ")");
            return kUnsealRefused;
        }
        if (status != DataStatus::Ok) {
            report.Say("\"" + shown + "\" is damaged: " + problem);
            ++damaged;
            continue;
        }
        // Quiet mode prints nothing for intact files, only damage, skips and the final line.
        if (options.bQuiet) continue;
        report.ClearProgress();
        std::fprintf(context.out, "OK  %s\n", shown.c_str());
    }
    report.ClearProgress();
    // Damage outranks skipped names in the exit status: any damaged file gives 2 even if names
    // were also skipped.
    if (damaged) {
        report.Say(std::to_string(damaged) + " of " + std::to_string(count) + " files are damaged");
        return kUnsealDamaged;
    }
    // Even with all data intact, names this system cannot use mean an extraction would be
    // incomplete, so the test exits with 3.
    if (!plan.skipped.empty()) {
        for (const auto& line : plan.skipped) report.Say(line);
        report.Say(SkippedSummary(plan.skipped.size(), "would be skipped when unsealing"));
        return kUnsealRefused;
    }
    std::fprintf(context.out, "%zu file%s checked, all intact%s\n", count, count == 1 ? "" : "s",
                 StoredDataRemark(index));
    return kUnsealDone;
}

// Writes the planned files into the target folder. Each file is written to a temporary file in its
// own folder and committed under its planned name only after its data decrypted fully. A damaged
// file is discarded and the run continues. Any other failure stops the run.
int ExtractArchive(const CArchiveFile& file, const ArchiveIndex& index, const ExtractionPlan& plan,
                   const CArchiveKey& key, const UnsealOptions& options, const UnsealContext& context,
                   CReporter& report) {
    CTargetFolder target;
    std::string error;
    // Only at this point is the target folder created, after the names, the existing files and the
    // passphrase have been checked.
    if (!target.OpenOrCreate(options.strDirectory, error)) {
        report.Say(error);
        return kUnsealRefused;
    }
    uint64_t base = 0, total = 0;
    // The plan holds only the files that will be written, so skipped entries do not count toward
    // the progress total.
    for (const PlannedFile& planned : plan.files) total += index.entries[planned.nEntry].cipherLength;
    report.EnableProgress(total);
    std::size_t written = 0, damaged = 0;
    std::vector<std::size_t> order;
    order.reserve(plan.files.size());
    for (const PlannedFile& planned : plan.files) order.push_back(planned.nEntry);
    // The stream's order is the plan's order, and the loop below walks plan.files in that same
    // order.
    CRecordStream stream(file, index, std::move(order), key.key, context.stop);
    // Files of one folder usually follow each other: its descriptor is kept
    // for the next file rather than walking down from the target again.
    CFolder folder;
    // The plan's folder index of the open descriptor. It is compared only while the descriptor is
    // valid.
    uint32_t folderId = 0;
    // Each folder is cleared of old temporaries once, on the first file written into it, even if
    // the loop reopens it later.
    std::vector<bool> swept(plan.folders.size(), false);
    for (const PlannedFile& planned : plan.files) {
        const ArchiveEntry& entry = index.entries[planned.nEntry];
        const std::string relative = plan.RelativePath(planned);
        const std::string shown = Quoted(relative);
        // A folder is reopened only when the file changes folder. For example, files planned in
        // folders 2, 2, 3, 2 cause three opens.
        if (!folder.Valid() || folderId != planned.nFolder) {
            const std::vector<std::string> parts = plan.FolderParts(planned.nFolder);
            folder = target.OpenFolder(parts, error);
            if (!folder.Valid()) {
                report.Say(error);
                return kUnsealRefused;
            }
            folderId = planned.nFolder;
            // What a killed run left here goes before anything new arrives.
            if (!swept[folderId]) {
                swept[folderId] = true;
                // Each name removed is reported with its path below the target, so the user sees
                // what was deleted.
                for (const auto& name : RemoveStaleTemporaries(folder)) {
                    std::vector<std::string> path = parts;
                    path.push_back(name);
                    report.Say("removed \"" + target.Shown(path, path.size()) +
                               "\", a partial file left by an interrupted run");
                }
            }
        }
        COutputFile output;
        // The temporary file is created inside the file's folder, so the later Commit into that
        // same folder can happen by rename.
        if (!output.Create(folder, error)) {
            report.Say("cannot write " + shown + ": " + error);
            return kUnsealRefused;
        }
        std::string problem;
        DataStatus status = stream.Next(
            [&output](const uint8_t* data, std::size_t size) { return output.Write(data, size); },
            [&](uint64_t done) { report.Progress(base + done, total, relative); }, problem);
        base += entry.cipherLength;
        switch (status) {
            // Only an Ok status falls through to Commit. Every other case either continues or
            // returns.
            case DataStatus::Ok:
                break;
            case DataStatus::Damaged:
                // The partial output is dropped so no damaged content lands under the file's name.
                // The run goes on with the next file.
                output.Discard();
                report.Say(shown + " is damaged: " + problem + "; it was not written");
                ++damaged;
                continue;
            case DataStatus::Stopped:
                output.Discard();
                report.Say("stopped; " + shown + " was not written");
                return kUnsealRefused;
            case DataStatus::ReadFailed:
                output.Discard();
                report.Say("cannot read the archive (" + std::string(std::strerror(errno)) + ")");
                return kUnsealRefused;
            case DataStatus::WriteFailed:
                // The write error is read from the output before Discard is called.
                report.Say("cannot write " + shown + " (" + std::strerror(output.Error()) + ")");
                output.Discard();
                return kUnsealRefused;
        }
        // Commit places the temporary under the planned name with the context's mode. The
        // overwrite flag decides whether an existing file may be replaced.
        if (!output.Commit(planned.strFileName, context.fileMode, options.bOverwrite, error)) {
            report.Say("cannot write " + shown + ": " + error);
            return kUnsealRefused;
        }
        ++written;
    }
    report.ClearProgress();
    // Skipped names are listed after the progress line is gone and before the closing summary.
    for (const auto& line : plan.skipped) report.Say(line);
    if (damaged) {
        // The denominator counts skipped entries too. For example, 1 damaged out of 4 written plus
        // 1 skipped reads "1 of 5".
        report.Say(std::to_string(damaged) + " of " + std::to_string(plan.files.size() + plan.skipped.size()) +
                   " files are damaged and were not written");
        if (!plan.skipped.empty()) report.Say(SkippedSummary(plan.skipped.size(), "were skipped"));
        return kUnsealDamaged;
    }
    if (!plan.skipped.empty()) {
        // Some files were written, but skipped names keep the exit status at 3, so scripts cannot
        // mistake the result for a complete extraction.
        report.Say(std::to_string(written) + (written == 1 ? " file" : " files") + " unsealed into " +
                   PrintableName(options.strDirectory) + "; " + SkippedSummary(plan.skipped.size(), "were skipped"));
        return kUnsealRefused;
    }
    // Only a run with no damage and no skips prints to the output stream and returns 0.
    std::fprintf(context.out, "%zu file%s unsealed into %s%s\n", written, written == 1 ? "" : "s",
                 PrintableName(options.strDirectory).c_str(), StoredDataRemark(index));
    return kUnsealDone;
}

}  // namespace

// Matches the command-line names against the entry names. Each selector that matches nothing is
// appended to unmatched.
std::vector<bool> SelectEntries(const std::vector<ArchiveEntry>& entries, const std::vector<std::string>& selection,
                                std::vector<std::string>& unmatched) {
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    // The views point into the entries' names, so the entries must outlive the SelectNames call.
    for (const ArchiveEntry& entry : entries) names.push_back(entry.name);
    // Backslash is the separator passed to SelectNames for splitting archive names into folders.
    return SelectNames(names, selection, '\\', unmatched);
}

// Fills options from the arguments and reports the first problem found in error. The mode flags
// are only collected during the pass and are checked against each other at the end.
bool ParseUnsealArguments(const std::vector<std::string>& args, UnsealOptions& options, std::string& error) {
    // Resetting first keeps a failed or repeated parse from leaving options from an earlier call.
    options = UnsealOptions{};
    bool list = false, test = false, help = false, version = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes an option's value either attached to the option or from the next argument. When it
        // uses the next argument, it advances i past that argument.
        auto value = [&](const std::string& option, std::size_t prefix, std::string& into) {
            if (a.size() > prefix) {
                into = a.substr(prefix);
                return true;
            }
            if (i + 1 >= args.size()) {
                error = option + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        if (a == "-h" || a == "--help") {
            help = true;
        } else if (a == "-l" || a == "--list") {
            list = true;
        } else if (a == "-t" || a == "--test") {
            test = true;
        } else if (a == "-q" || a == "--quiet") {
            options.bQuiet = true;
        } else if (a == "--version") {
            version = true;
        } else if (a == "--") {
            // Everything after "--" is a name, even if it begins with a dash.
            options.selection.insert(options.selection.end(), args.begin() + long(i) + 1, args.end());
            break;
        } else if (a == "--overwrite") {
            options.bOverwrite = true;
        } else if (a == "--salvage") {
            options.bSalvage = true;
        } else if (a == "--directory" || a.rfind("--directory=", 0) == 0 || a.rfind("-C", 0) == 0) {
            // The value starts after "-C" (2 characters), after "--directory=" (12 characters),
            // or, for a bare "--directory" of 11 characters, in the next argument. So "-Cout" and
            // "--directory=out" both give "out".
            std::size_t prefix = a[1] == 'C' ? 2 : (a.size() > 11 ? 12 : 11);
            if (!value("--directory", prefix, options.strDirectory)) return false;
            if (options.strDirectory.empty()) {
                error = "--directory needs a folder";
                return false;
            }
        } else if (a == "--passphrase-file" || a.rfind("--passphrase-file=", 0) == 0) {
            std::string file;
            // 17 is the length of "--passphrase-file", and 18 includes the "=".
            if (!value("--passphrase-file", a.size() > 17 ? 18 : 17, file)) return false;
            options.passphraseFile = file;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + Quoted(a);
            return false;
        } else {
            options.selection.push_back(a);
        }
    }
    if (list && test) {
        error = "--list and --test cannot be combined";
        return false;
    }
    // Quiet only changes the test's per-file lines, so it is refused with any other action.
    if (options.bQuiet && !test) {
        error = "--quiet goes with --test";
        return false;
    }
    if (options.bSalvage && (list || test)) {
        error = "--salvage goes with extracting";
        return false;
    }
    // Help outranks version, version outranks list, and list outranks test. Extract is the default
    // when no mode is given.
    options.action = help      ? UnsealAction::Help
                     : version ? UnsealAction::Version
                     : list    ? UnsealAction::List
                     : test    ? UnsealAction::Test
                               : UnsealAction::Extract;
    return true;
}

// Runs the whole command on one archive and returns its exit status. The checks run in a fixed
// order: open, format detection, index, program-end match, selection, names and existing files,
// then the passphrase. Problems an archive's names or the target folder would cause are reported
// before anyone types a passphrase.
int RunUnsealerOn(const std::string& archivePath, const UnsealOptions& options, const UnsealContext& context) {
    CReporter report(context);
    // Help and version need no archive, so they return before the file is opened.
    if (options.action == UnsealAction::Help) {
        std::fputs(UnsealUsageText(context.strProgramName).c_str(), context.out);
        return kUnsealDone;
    }
    if (options.action == UnsealAction::Version) {
        std::fprintf(context.out, "%s (Lockvane) %s\n", context.strProgramName.c_str(), LOCKVANE_VERSION);
        return kUnsealDone;
    }
    CArchiveFile file;
    if (!file.Open(archivePath)) {
        // The message tells apart an unreadable copy of this program from an unreadable named
        // file.
        report.Say((context.bOwnFile ? "cannot read its own file " : "cannot read ") + Quoted(archivePath) + " (" +
                   std::strerror(errno) + ")");
        return kUnsealRefused;
    }
    // A hook in the context, when set, decides where the program's bytes end instead of
    // OwnProgramEnd.
    const uint64_t programEnd = context.programEnd ? context.programEnd(file) : OwnProgramEnd(file);
    // A format-2 archive is found by its footer, the file's last bytes.
    if (EndsWithFormat2Footer(file)) return RunFormat2(file, programEnd, options, context, report);
    // Classic records are read from the end down to the program: without
    // knowing where it ends, a lowered count would go unseen.
    if (!context.bOwnFile && programEnd == 0) {
        // A named file that is neither a program with records nor a format-2 archive is reported
        // as damaged (2), not refused.
        report.Say(Quoted(archivePath) +
                   " is not an archive: it neither begins with a program nor ends like an archive of format 2");
        return kUnsealDamaged;
    }
    ArchiveIndex index;
    std::string error;
    // Only an I/O error gives 3. Every other failure to read the index, including no archive at
    // all, gives 2.
    switch (ReadArchiveIndex(file, programEnd, index, error)) {
        case ArchiveStatus::Ok:
            break;
        case ArchiveStatus::NoArchive:
            report.Say(context.bOwnFile ? std::string("this program holds no archive: nothing is appended to it")
                                        : Quoted(archivePath) + " holds no archive: nothing is appended to its program");
            return kUnsealDamaged;
        case ArchiveStatus::IoError:
            report.Say("cannot read the archive: " + error);
            return kUnsealRefused;
        default:
            report.Say("the archive is damaged or this is not an archive: " + error);
            return kUnsealDamaged;
    }
    // Where the program's own bytes end is where the first record begins:
    // a lowered count or bytes slipped in between would otherwise leave
    // records unseen.
    if (programEnd > 0 && index.recordsStart != programEnd) {
        report.Say("the archive is damaged: " + std::to_string(index.recordsStart - programEnd) +
                   " bytes after the program belong to no record (the record count or a length is wrong)");
        return kUnsealDamaged;
    }
    std::vector<std::string> unmatched;
    const std::vector<bool> selected = SelectEntries(index.entries, options.selection, unmatched);
    // One unmatched name refuses the whole run, even a listing. Every unmatched name is reported
    // before the run stops.
    if (!unmatched.empty()) {
        for (const auto& selector : unmatched) report.Say("nothing in the archive is named " + Quoted(selector));
        report.Say("nothing was done");
        return kUnsealRefused;
    }
    // A listing needs no plan and no passphrase.
    if (options.action == UnsealAction::List) return ListArchive(index, selected, context);
    if (index.entries.empty()) {
        std::fprintf(context.out, "the archive holds no files\n");
        return kUnsealDone;
    }

    // Names first: a hostile archive is refused before anyone types a passphrase.
    ExtractionPlan plan;
    std::vector<std::string> refusals;
    // PlanExtraction decides every file's folder and name, and collects refusals, skips and notes
    // for the steps below.
    switch (PlanExtraction(index.entries, selected, plan, refusals, context.stop)) {
        case PlanStatus::Ok:
            break;
        case PlanStatus::Refused:
            for (const auto& line : refusals) report.Say(line);
            report.Say("nothing was written: the archive holds names that would reach outside the target folder");
            return kUnsealRefused;
        case PlanStatus::TooLarge:
            report.Say("nothing was written: the archive's names need more than " +
                       std::to_string(kMaxPlanBytes >> 20) + " MiB to be planned");
            return kUnsealRefused;
        case PlanStatus::Stopped:
            return kUnsealRefused;
    }

    // Only extraction looks at the target folder. Test and list never touch the disk.
    if (options.action == UnsealAction::Extract) {
        CTargetFolder existing;
        bool exists = false;
        // OpenExisting also reports whether the folder exists, but that flag is not used here.
        if (!existing.OpenExisting(options.strDirectory, exists, error)) {
            report.Say(error);
            return kUnsealRefused;
        }
        std::vector<std::string> problems;
        // Each planned file is checked against what is already on disk. Every clash is collected
        // so all of them are reported together.
        for (const auto& planned : plan.files)
            existing.CheckPlannedFile(plan.FolderParts(planned.nFolder), planned.strFileName, options.bOverwrite,
                                      problems);
        if (!problems.empty()) {
            for (const auto& line : problems) report.Say(line);
            report.Say("nothing was written");
            return kUnsealRefused;
        }
    }

    CSecretText passphrase;
    int status = ObtainPassphrase(index, options, report, passphrase);
    if (status != kUnsealDone) return status;
    // The key is derived once and shared by the test and extract paths.
    CArchiveKey key(passphrase.text);

    if (options.action == UnsealAction::Test)
        return TestArchive(file, index, selected, plan, key, options, context, report);
    // Notes from planning are shown only when extracting, just before the files are written.
    for (const auto& note : plan.notes) report.Say("note: " + note);
    return ExtractArchive(file, index, plan, key, options, context, report);
}

bool ReadUnsealCommandLine(const std::vector<std::string>& args, const std::string& programName,
                           UnsealOptions& options) {
    std::string error;
    if (ParseUnsealArguments(args, options, error)) return true;
    // Parse errors go straight to stderr rather than to the context's stream, followed by the full
    // usage text.
    std::fprintf(stderr, "%s: %s\n", programName.c_str(), error.c_str());
    std::fputs(UnsealUsageText(programName).c_str(), stderr);
    return false;
}

int RunUnsealerGuarded(const std::string& archivePath, const UnsealOptions& options, const UnsealContext& context) {
    // Whatever an archive makes us allocate, running out ends the run with a
    // message; the temporary file at hand is removed on the way out.
    try {
        return RunUnsealerOn(archivePath, options, context);
    } catch (const std::bad_alloc&) {
        std::fprintf(context.err, "%s: out of memory; stopped\n", context.strProgramName.c_str());
    } catch (const std::exception& e) {
        std::fprintf(context.err, "%s: stopped: %s\n", context.strProgramName.c_str(), e.what());
    }
    // Reached only after an exception was caught, so any run that ends by an exception exits with
    // 3.
    return kUnsealRefused;
}

}  // namespace lockvane
