// Listing, testing and the staged extraction of format-2 archives.
#include "stub/Format2Unsealer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sodium.h>
#include <thread>
#include <cstring>

#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "platform/ThreadStart.h"
#include "stub/TargetFolder.h"
#include "stub/Unsealer.h"

namespace lockvane {
namespace {

// Wraps the escaped, printable form of a name in double quotes for messages; PrintableName does
// the escaping.
std::string Quoted(std::string_view text) { return "\"" + PrintableName(text) + "\""; }

// An empty selection means every entry is wanted; otherwise the flag at index i decides, so a
// non-empty selection must hold one flag per entry.
bool Wanted(const std::vector<bool>& selected, std::size_t i) { return selected.empty() || selected[i]; }

// "1 file", "3 links".
std::string Counted(std::size_t count, const char* word) {
    // The plural only appends an "s": a count of 0 gives "0 files" and a count of 1 gives "1
    // file".
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// "3 files, 1 folder and 2 links", leaving out what there is none of
// (files are always named).
std::string CountedEntries(std::size_t files, std::size_t folders, std::size_t links) {
    // Files come first even when there are none: the counts (0, 2, 0) give "0 files and 2
    // folders".
    std::vector<std::string> parts = {Counted(files, "file")};
    if (folders) parts.push_back(Counted(folders, "folder"));
    if (links) parts.push_back(Counted(links, "link"));
    std::string out = parts[0];
    // The last part is joined with " and " and earlier parts with ", ". With three parts, i=1
    // takes ", " and i=2 takes " and ", so (3, 1, 2) yields "3 files, 1 folder and 2 links".
    for (std::size_t i = 1; i < parts.size(); ++i) out += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return out;
}

// The decompressor OpenFormat2File keeps for the next file holds the last
// file's window: wiped when a test or an extraction ends, however it ends.
struct CReleaseDecompressor {
    // As a local declared first in Test and Extract, it is destroyed last, on every return path.
    ~CReleaseDecompressor() { ReleaseFormat2Decompressor(); }
};

// The counts 1 and 3 with "were skipped" give "1 entry were skipped" and "3 entries were skipped".
std::string SkippedSummary(std::size_t count, const char* what) {
    return std::to_string(count) + (count == 1 ? " entry " : " entries ") + what;
}

// Packs the entry's modification seconds and nanoseconds into the StoredTime that the file and
// folder calls take.
StoredTime EntryTime(const Format2Entry& entry) { return StoredTime{entry.mtimeSeconds, entry.mtimeNanoseconds}; }

// Each byte equals the next and the first is zero (memcmp is the fast way).
bool AllZero(const uint8_t* data, std::size_t size) noexcept {
    // If the first byte is zero and each byte equals its successor (the buffer compared with
    // itself shifted by one), every byte is zero. Size 0 also counts as all zero, so the
    // extraction sink writes nothing for it.
    return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0);
}

// Opens the streams of `entries`, one after the other, on a thread of its
// own (authentication, decryption and decompression) while the caller
// writes the data out: the two halves of an extraction's work run side by
// side. The data waits in pieces of kPieceSize, at most kMaxPieces of them
// (a few MiB of plaintext, wiped when freed). Nothing changes for the
// caller: each file's data comes to its sink in order, then the file's
// outcome, as OpenFormat2File gives them.
class CStreamReadAhead {
public:
    // Keeps references to the file and the master key, so both must outlive the object. The entry
    // pointers must stay valid until the destructor has joined the thread.
    CStreamReadAhead(const CPositionalReader& file, const CFormat2Key& master, std::vector<const Format2Entry*> entries,
                     const StopFlag* stop)
        : m_file(file), m_master(master), m_entries(std::move(entries)), m_pStop(stop) {}
    // The abort flag is raised before the join, which wakes Run if it is waiting in Take for room,
    // so the join cannot wait forever. Pieces still queued or free are wiped before they are
    // freed.
    ~CStreamReadAhead() {
        {
            std::lock_guard lock(m_mutex);
            m_bAbort = true;
        }
        m_cvSpace.notify_all();
        if (m_thread.joinable()) m_thread.join();
        for (auto& piece : m_queue) Wipe(*piece);
        for (auto& piece : m_free) Wipe(*piece);
    }
    CStreamReadAhead(const CStreamReadAhead&) = delete;
    CStreamReadAhead& operator=(const CStreamReadAhead&) = delete;

    // False when no thread could be started: the caller opens each stream itself.
    bool Start() { return StartThread(m_thread, [this] { Run(); }); }

    // The next file's data to `sink`, and its outcome. A sink that refuses
    // stops the reading ahead (the run is ending).
    ArchiveStatus Next(const Format2Sink& sink, std::string& problem) {
        // Each call consumes one file's data pieces and then its end piece, so calls must follow
        // the order of the entries given to the constructor. The wait has no limit: the reader
        // ends every file with an end piece unless the run is aborting.
        for (;;) {
            std::unique_ptr<Piece> piece;
            {
                std::unique_lock lock(m_mutex);
                m_cvData.wait(lock, [&] { return !m_queue.empty(); });
                piece = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // An end piece carries the file's outcome instead of data. It is recycled like any
            // other piece, so the pool never grows past kMaxPieces.
            if (piece->bEnd) {
                problem = std::move(piece->problem);
                const ArchiveStatus status = piece->status;
                Recycle(std::move(piece));
                return status;
            }
            // The sink runs outside the lock, so the reader thread keeps filling other pieces
            // while this one is written out.
            const bool taken = sink(piece->bytes.data(), piece->nFill);
            Recycle(std::move(piece));
            // A refusing sink raises the abort flag. The next time the reader needs a piece, Take
            // returns null, its sink returns false and the current OpenFormat2File ends. Run then
            // stops without queueing more.
            if (!taken) {
                {
                    std::lock_guard lock(m_mutex);
                    m_bAbort = true;
                }
                m_cvSpace.notify_all();
                problem = "stopped";
                return ArchiveStatus::Cancelled;
            }
        }
    }

private:
    // Sixteen pieces of 256 KiB cap the plaintext waiting between the threads at 4 MiB.
    static constexpr std::size_t kPieceSize = 256 * 1024;
    static constexpr std::size_t kMaxPieces = 16;

    // A piece holds either nFill bytes of data in bytes or, when bEnd is set, a file's end with
    // its status and problem.
    struct Piece {
        std::vector<uint8_t> bytes;
        std::size_t nFill = 0;
        bool bEnd = false;
        ArchiveStatus status = ArchiveStatus::Ok;
        std::string problem;
    };

    // The whole buffer is cleared, not just its first nFill bytes, so no plaintext stays in memory
    // that is reused or freed.
    static void Wipe(Piece& piece) noexcept {
        if (!piece.bytes.empty()) sodium_memzero(piece.bytes.data(), piece.bytes.size());
    }

    // Clears a piece for reuse and wakes a reader waiting in Take for room.
    void Recycle(std::unique_ptr<Piece> piece) {
        Wipe(*piece);
        piece->nFill = 0;
        piece->bEnd = false;
        piece->problem.clear();
        {
            std::lock_guard lock(m_mutex);
            m_free.push_back(std::move(piece));
        }
        m_cvSpace.notify_one();
    }

    // A piece to fill, once the queue has room; null when the run is ending.
    std::unique_ptr<Piece> Take() {
        std::unique_lock lock(m_mutex);
        // Waits until the run is ending, until a new piece may still be made (fewer than
        // kMaxPieces exist) or until a used piece has come back.
        m_cvSpace.wait(lock, [&] { return m_bAbort || m_nPieces < kMaxPieces || !m_free.empty(); });
        // Abort is checked before free pieces, so no more data is read once the consumer has gone.
        if (m_bAbort) return nullptr;
        if (!m_free.empty()) {
            auto piece = std::move(m_free.back());
            m_free.pop_back();
            return piece;
        }
        // m_nPieces counts pieces ever made, which bounds memory; reusing a recycled piece leaves
        // it unchanged.
        ++m_nPieces;
        auto piece = std::make_unique<Piece>();
        piece->bytes.resize(kPieceSize);
        return piece;
    }

    void Put(std::unique_ptr<Piece> piece) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(piece));
        }
        m_cvData.notify_one();
    }

    // The flag is read under the lock because Next and the destructor set it from the other
    // thread.
    bool Aborted() {
        std::lock_guard lock(m_mutex);
        return m_bAbort;
    }

    // This is the reader thread. For each entry in order, it authenticates, decrypts and
    // decompresses the stream, cuts the plaintext into queued pieces and then queues one end piece
    // with the outcome.
    void Run() {
        for (const Format2Entry* entry : m_entries) {
            std::unique_ptr<Piece> piece;
            // The sink fills the current piece and queues it the moment it is full, taking a new
            // piece only when more bytes arrive. A file whose size is an exact multiple of
            // kPieceSize therefore leaves no empty data piece. It returns false when no piece can
            // be had or the stop flag is raised, which ends OpenFormat2File early.
            const Format2Sink sink = [&](const uint8_t* data, std::size_t size) {
                while (size > 0) {
                    if (!piece && !(piece = Take())) return false;
                    const std::size_t take = std::min(size, piece->bytes.size() - piece->nFill);
                    std::memcpy(piece->bytes.data() + piece->nFill, data, take);
                    piece->nFill += take;
                    data += take;
                    size -= take;
                    if (piece->nFill == piece->bytes.size()) Put(std::move(piece));
                }
                return !(m_pStop && m_pStop->load() != 0);
            };
            std::string problem;
            // The partly filled last piece is queued after the call returns and before the end
            // piece, so the consumer sees all data before the outcome.
            const ArchiveStatus status = OpenFormat2File(m_file, *entry, m_master, sink, problem);
            if (piece && piece->nFill > 0) Put(std::move(piece));
            // The end piece reuses a leftover empty piece when there is one. A null piece from
            // Take means the run is ending, and nothing more is queued.
            if (!piece && !(piece = Take())) return;
            piece->bEnd = true;
            piece->status = status;
            piece->problem = std::move(problem);
            Put(std::move(piece));
            // After an abort, the loop stops here even if this file finished, so no further
            // streams are opened.
            if (Aborted()) return;
        }
    }

    const CPositionalReader& m_file;
    const CFormat2Key& m_master;
    const std::vector<const Format2Entry*> m_entries;
    const StopFlag* m_pStop;
    std::mutex m_mutex;
    std::condition_variable m_cvData;
    std::condition_variable m_cvSpace;
    // m_queue carries filled pieces in order from reader to consumer, and m_free holds recycled
    // pieces awaiting reuse. Both, like m_nPieces and m_bAbort, are guarded by m_mutex.
    std::deque<std::unique_ptr<Piece>> m_queue;
    std::vector<std::unique_ptr<Piece>> m_free;
    std::size_t m_nPieces = 0;
    bool m_bAbort = false;
    std::thread m_thread;
};

}  // namespace

// The names are views into entries, valid only while SelectNames runs. Each selector that matches
// nothing comes back in unmatched.
std::vector<bool> SelectFormat2Entries(const std::vector<Format2Entry>& entries,
                                       const std::vector<std::string>& selection, std::vector<std::string>& unmatched) {
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    for (const Format2Entry& entry : entries) names.push_back(entry.name);
    // A '\\' in a format-2 name is an ordinary character, so only '/' separates.
    return SelectNames(names, selection, '/', unmatched);
}

// Walks the target's parts with a depth that starts at the link's own folder depth. Each ".."
// climbs one level and must not go above the target folder, and no ".." may follow a named part.
// For a link in ["a","b"], "../../x" goes from depth 2 to 1 to 0 and then names x, so it stays
// inside. "../../../x" fails at the third "..", and "x/../y" fails because ".." follows x.
bool Format2LinkStaysInside(const std::vector<std::string>& linkFolder, std::string_view target, std::string& why) {
    if (target.empty()) {
        why = "it points nowhere";
        return false;
    }
    if (target[0] == '/') {
        why = "its target is an absolute path";
        return false;
    }
    std::size_t depth = linkFolder.size();
    bool descended = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = target.find('/', start);
        // When end is npos, substr takes the rest of the target. Empty parts (from "//" or a
        // trailing '/') and "." parts neither climb nor count as naming a folder.
        const std::string_view part = target.substr(start, end == std::string_view::npos ? end : end - start);
        if (part == "..") {
            if (descended) {
                why = "its target goes back up after naming a folder, which may itself be a link";
                return false;
            }
            if (depth == 0) {
                why = "its target leaves the target folder";
                return false;
            }
            --depth;
        } else if (!part.empty() && part != ".") {
            descended = true;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

// Keeps references to the file and the host, so both must outlive the unsealer; stop may be null.
CFormat2Unsealer::CFormat2Unsealer(const CPositionalReader& file, IUnsealHost& host, const StopFlag* stop)
    : m_file(file), m_host(host), m_pStop(stop) {}

std::string CFormat2Unsealer::Shown(const Format2Entry& entry) const { return Quoted(entry.name); }

// Fills m_layout, which Unlock needs, so Locate must run first. A read failure gives
// kUnsealRefused and any other failure gives kUnsealDamaged. A nonzero programEnd must equal the
// payload's start exactly.
int CFormat2Unsealer::Locate(uint64_t programEnd) {
    std::string problem;
    switch (LocateFormat2(m_file, m_layout, problem)) {
        case ArchiveStatus::Ok:
            break;
        case ArchiveStatus::IoError:
            m_host.Say("cannot read the archive: " + problem);
            return kUnsealRefused;
        default:
            m_host.Say("the archive is damaged: " + problem);
            return kUnsealDamaged;
    }
    // The archive begins where the program's own bytes end: anything else
    // means bytes were cut out or slipped in between.
    if (programEnd > 0 && m_layout.payloadStart != programEnd) {
        m_host.Say("the archive is damaged: it does not begin where the program ends");
        return kUnsealDamaged;
    }
    return kUnsealDone;
}

// Derives the master key from the passphrase and the header's cost settings, then opens the index
// into m_entries. Opening the index is what tells a wrong passphrase from a right one, and nothing
// is written on any outcome.
int CFormat2Unsealer::Unlock(std::string_view passphrase) {
    if (!DeriveFormat2Master(passphrase, m_layout.header, m_master)) {
        m_host.Say("cannot derive the key: the archive's key derivation needs " +
                   std::to_string(m_layout.header.cost.memlimit >> 20) + " MiB of memory, which is not available");
        return kUnsealRefused;
    }
    std::string problem;
    switch (OpenFormat2Index(m_file, m_layout, m_master, m_entries, problem)) {
        case Format2IndexStatus::Ok:
            return kUnsealDone;
        case Format2IndexStatus::WrongPassphrase:
            m_host.Say("the passphrase is not correct; nothing was written");
            return kUnsealWrongPassphrase;
        case Format2IndexStatus::Damaged:
            m_host.Say("the archive is damaged: " + problem);
            return kUnsealDamaged;
        // An I/O failure leaves the switch and gets the shared message below.
        case Format2IndexStatus::IoError:
            break;
    }
    m_host.Say("cannot read the archive: " + problem);
    return kUnsealRefused;
}

// Every selector must match some entry, or nothing is listed. A matching selection prints a count
// line, then one line per wanted entry in archive order.
int CFormat2Unsealer::List(const Format2RunOptions& options) {
    std::vector<std::string> unmatched;
    const std::vector<bool> selected = SelectFormat2Entries(m_entries, options.selection, unmatched);
    if (!unmatched.empty()) {
        for (const auto& selector : unmatched) m_host.Say("nothing in the archive is named " + Quoted(selector));
        m_host.Say("nothing was done");
        return kUnsealRefused;
    }
    std::size_t files = 0, folders = 0, links = 0;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (!Wanted(selected, i)) continue;
        switch (m_entries[i].type) {
            case Format2EntryType::File: ++files; break;
            case Format2EntryType::Folder: ++folders; break;
            case Format2EntryType::Link: ++links; break;
        }
    }
    m_host.Print(CountedEntries(files, folders, links) + " (sizes are the original sizes)");
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (!Wanted(selected, i)) continue;
        const Format2Entry& e = m_entries[i];
        char line[64];
        switch (e.type) {
            case Format2EntryType::File:
                // The size is right-aligned in 12 columns. Folders and links get 12 spaces
                // instead, so every name starts in the same column.
                std::snprintf(line, sizeof line, "file   %12llu  ", static_cast<unsigned long long>(e.size));
                m_host.Print(line + PrintableName(e.name));
                break;
            case Format2EntryType::Folder:
                m_host.Print("folder " + std::string(12, ' ') + "  " + PrintableName(e.name) + "/");
                break;
            case Format2EntryType::Link:
                m_host.Print("link   " + std::string(12, ' ') + "  " + PrintableName(e.name) + " -> " +
                             PrintableName(e.target));
                break;
        }
    }
    return kUnsealDone;
}

// Shared by Test and Extract: it selects entries, plans their names under the '/' rules with
// "entry" in notes, and decides which links are made. On false, status holds the exit code and the
// host has been told why, except when planning was stopped, which adds no message here.
bool CFormat2Unsealer::Prepare(const Format2RunOptions& options, bool makesLinks, PreparedRun& run, int& status) {
    std::vector<bool>& selected = run.selected;
    std::vector<std::string> unmatched;
    selected = SelectFormat2Entries(m_entries, options.selection, unmatched);
    if (!unmatched.empty()) {
        for (const auto& selector : unmatched) m_host.Say("nothing in the archive is named " + Quoted(selector));
        m_host.Say("nothing was done");
        status = kUnsealRefused;
        return false;
    }
    std::vector<PlanItem> items;
    items.reserve(m_entries.size());
    for (const auto& entry : m_entries) items.push_back(PlanItem{entry.name, entry.type == Format2EntryType::Folder});
    std::vector<std::string> refusals;
    // bWindows keeps its default of kWritesForWindows, so Windows' naming rules apply only when
    // this program writes on Windows.
    switch (PlanNames(items, NamingRules{'/', "entry"}, selected, run.plan, refusals, m_pStop)) {
        case PlanStatus::Ok:
            // run.makeLink gets one flag per planned file, indexed like run.plan.files.
            run.skipped = SkippedNames(run.plan, makesLinks, run.makeLink);
            return true;
        case PlanStatus::Refused:
            for (const auto& line : refusals) m_host.Say(line);
            m_host.Say("nothing was written: the archive holds names that would reach outside the target folder");
            break;
        case PlanStatus::TooLarge:
            m_host.Say("nothing was written: the archive's names need more than " +
                       std::to_string(kMaxPlanBytes >> 20) + " MiB to be planned");
            break;
        case PlanStatus::Stopped:
            break;
    }
    status = kUnsealRefused;
    return false;
}

// Starts from the plan's unusable names and adds one line per link that will not be made. A
// makeLink flag is true only for a link that is made; files and folders are never flagged.
std::vector<std::string> CFormat2Unsealer::SkippedNames(const ExtractionPlan& plan, bool makesLinks,
                                                       std::vector<bool>& makeLink) const {
    // Links that would lead out of the target are not made; the rest is,
    // where this system makes links at all.
    std::vector<std::string> skipped = plan.skipped;
    makeLink.assign(plan.files.size(), false);
    for (std::size_t k = 0; k < plan.files.size(); ++k) {
        const Format2Entry& entry = m_entries[plan.files[k].nEntry];
        if (entry.type != Format2EntryType::Link) continue;
        std::string why;
        // The link's folder parts, from the target down, set how far its ".." parts may climb.
        makeLink[k] = makesLinks && Format2LinkStaysInside(plan.FolderParts(plan.files[k].nFolder), entry.target, why);
        // When no links are made at all, the reason is replaced, so the message does not speak of
        // the target.
        if (!makesLinks) why = "links are not made on this system";
        if (!makeLink[k]) skipped.push_back("skipped link " + Shown(entry) + " -> " + Quoted(entry.target) + ": " + why);
    }
    return skipped;
}

int CFormat2Unsealer::Test(const Format2RunOptions& options) {
    const CReleaseDecompressor releaseDecompressor;
    PreparedRun run;
    int status = kUnsealDone;
    // A test tells of the links that would lead out of the target, wherever it runs.
    if (!Prepare(options, true, run, status)) return status;
    const std::vector<bool>& selected = run.selected;
    const std::vector<std::string>& skipped = run.skipped;

    uint64_t total = 0, base = 0;
    std::size_t count = 0, damaged = 0;
    // total sums the original sizes of wanted files only, for progress; folders and links have no
    // data to test.
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        if (Wanted(selected, i) && m_entries[i].type == Format2EntryType::File) {
            total += m_entries[i].size;
            ++count;
        }
    m_host.StartProgress(total);
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const Format2Entry& entry = m_entries[i];
        if (!Wanted(selected, i) || entry.type != Format2EntryType::File) continue;
        const std::string name = PrintableName(entry.name);
        uint64_t done = 0;
        // The data is discarded and only its size drives progress. Returning false on stop ends
        // OpenFormat2File early.
        const Format2Sink discard = [&](const uint8_t*, std::size_t size) {
            if (Stopped()) return false;
            done += size;
            m_host.Progress(base + done, name);
            return true;
        };
        std::string problem;
        const ArchiveStatus result = OpenFormat2File(m_file, entry, m_master, discard, problem);
        // base advances by the stored original size, whatever was read, so the next file's
        // progress starts in the right place even after damage.
        base += entry.size;
        if (Stopped()) {
            m_host.ClearProgress();
            return kUnsealRefused;
        }
        // A read failure ends the test at once, while a damaged file is counted and the test goes
        // on.
        if (result == ArchiveStatus::IoError) {
            m_host.Say("cannot read the archive: " + problem);
            return kUnsealRefused;
        }
        if (result != ArchiveStatus::Ok) {
            m_host.Say(Shown(entry) + " is damaged: " + problem);
            ++damaged;
            continue;
        }
        if (options.bQuiet) continue;
        m_host.ClearProgress();
        m_host.Print("OK  " + name);
    }
    m_host.ClearProgress();
    // Damage decides the exit code first with kUnsealDamaged. Skipped names follow with
    // kUnsealRefused.
    if (damaged) {
        m_host.Say(std::to_string(damaged) + " of " + std::to_string(count) + " files are damaged");
        return kUnsealDamaged;
    }
    if (!skipped.empty()) {
        for (const auto& line : skipped) m_host.Say(line);
        m_host.Say(SkippedSummary(skipped.size(), "would be skipped when unsealing"));
        return kUnsealRefused;
    }
    m_host.Print(Counted(count, "file") + " checked, all intact");
    return kUnsealDone;
}

// Works in two phases. Every file is first written into a staging folder and checked to its end.
// Only then are folders made, files moved into place, links made and folder modes and times set.
// Anything wrong before the move leaves nothing behind.
int CFormat2Unsealer::Extract(const Format2RunOptions& options) {
    // Declared before readAhead, so readAhead's destructor joins the reader thread before the
    // decompressor is released.
    const CReleaseDecompressor releaseDecompressor;
    PreparedRun run;
    int status = kUnsealDone;
    if (!Prepare(options, kStubMakesLinks, run, status)) return status;
    const ExtractionPlan& plan = run.plan;
    const std::vector<bool>& makeLink = run.makeLink;
    const std::vector<std::string>& skipped = run.skipped;

    // What is in the way is found before anything is written.
    std::string error;
    {
        // Checking looks at the target only as it already stands; nothing is created yet. All
        // problems with planned folders, files and links to be made are gathered and reported
        // together.
        CTargetFolder existing;
        bool exists = false;
        if (!existing.OpenExisting(options.strDirectory, exists, error)) {
            m_host.Say(error);
            return kUnsealRefused;
        }
        std::vector<std::string> problems;
        for (const PlannedFolder& folder : plan.folderEntries)
            existing.CheckPlannedFolder(plan.FolderParts(folder.nFolder), problems);
        // Links that will not be made are left out, so something in the way of a skipped link does
        // not stop the run.
        for (std::size_t k = 0; k < plan.files.size(); ++k)
            if (m_entries[plan.files[k].nEntry].type == Format2EntryType::File || makeLink[k])
                existing.CheckPlannedFile(plan.FolderParts(plan.files[k].nFolder), plan.files[k].strFileName,
                                          options.bOverwrite, problems);
        if (!problems.empty()) {
            for (const auto& line : problems) m_host.Say(line);
            m_host.Say("nothing was written");
            return kUnsealRefused;
        }
    }
    for (const auto& note : plan.notes) m_host.Say("note: " + note);

    CTargetFolder target;
    if (!target.OpenOrCreate(options.strDirectory, error)) {
        m_host.Say(error);
        return kUnsealRefused;
    }
    // Each stale temporary removed from the target is reported, shown relative to the target.
    for (const auto& name : RemoveStaleTemporaries(target.Folder()))
        m_host.Say("removed \"" + target.Shown({name}, 1) + "\", left by an interrupted run");
    CStagingFolder staging;
    // Until something is put in place, leaving means leaving nothing: the
    // staging folder goes, and so does a target this run made.
    struct CLeaveNothing {
        CStagingFolder& staging;
        CTargetFolder& target;
        bool bArmed = true;
        // Disarmed once staging has succeeded. Until then, every early return removes the staging
        // folder and any target this run made that stayed empty.
        ~CLeaveNothing() {
            if (!bArmed) return;
            staging.Remove();
            target.RemoveCreatedIfEmpty();
        }
    } leaveNothing{staging, target};
    if (!staging.Create(target.Folder(), error)) {
        m_host.Say("cannot write into " + Quoted(options.strDirectory) + ": " + error);
        return kUnsealRefused;
    }

    // First every file into the staging folder, each checked to its end.
    uint64_t total = 0, base = 0;
    for (const PlannedFile& planned : plan.files)
        if (m_entries[planned.nEntry].type == Format2EntryType::File) total += m_entries[planned.nEntry].size;
    m_host.StartProgress(total);
    // staged[k] receives the staging name for plan.files[k], and good[k] marks a file that was
    // fully written and checked.
    std::vector<std::string> staged(plan.files.size());
    std::vector<bool> good(plan.files.size(), false);
    // The streams are opened ahead on another thread while this one writes.
    std::vector<const Format2Entry*> streams;
    // streams follows plan.files restricted to files, the same order the loop below visits, so
    // each Next call matches the entry at hand.
    for (const PlannedFile& planned : plan.files)
        if (m_entries[planned.nEntry].type == Format2EntryType::File) streams.push_back(&m_entries[planned.nEntry]);
    std::unique_ptr<CStreamReadAhead> readAhead;
    if (streams.size() > 0) {
        readAhead = std::make_unique<CStreamReadAhead>(m_file, m_master, std::move(streams), m_pStop);
        // When no thread starts, readAhead stays null and each file is opened on this thread
        // instead.
        if (!readAhead->Start()) readAhead.reset();
    }
    std::size_t damaged = 0, fileCount = 0;
    for (std::size_t k = 0; k < plan.files.size(); ++k) {
        const PlannedFile& planned = plan.files[k];
        const Format2Entry& entry = m_entries[planned.nEntry];
        if (entry.type != Format2EntryType::File) continue;
        ++fileCount;
        const std::string relative = plan.RelativePath(planned);
        // Each file gets its own staging file before its data is read; a failure to make one ends
        // the run.
        CStagedFile file = staging.CreateFile(staged[k], error);
        if (!file.Valid()) {
            m_host.Say("cannot write " + Quoted(relative) + ": " + error + "; nothing was written");
            return kUnsealRefused;
        }
        int writeError = 0;
        uint64_t done = 0;
        // Runs of zeros become holes (the length is set at the end), so a
        // sparse file comes back sparse and costs no disk for its holes.
        const Format2Sink sink = [&](const uint8_t* data, std::size_t size) {
            if (Stopped()) return false;
            // done is this chunk's offset and advances even over skipped zeros, so later writes
            // land in place. A failed write with no errno is reported as ENOSPC.
            if (!AllZero(data, size) && !file.WriteAt(data, size, done, writeError)) {
                if (!writeError) writeError = ENOSPC;
                return false;
            }
            done += size;
            m_host.Progress(base + done, relative);
            return true;
        };
        std::string problem;
        const ArchiveStatus result = readAhead ? readAhead->Next(sink, problem)
                                               : OpenFormat2File(m_file, entry, m_master, sink, problem);
        // As in Test, base advances by the entry's original size.
        base += entry.size;
        if (Stopped()) {
            m_host.ClearProgress();
            m_host.Say("stopped; nothing was written");
            return kUnsealRefused;
        }
        // A stop and then a write error are reported before the read outcome. Either one makes the
        // sink refuse, and the outcome then reflects only that refusal.
        if (writeError) {
            m_host.Say("cannot write " + Quoted(relative) + " (" + std::strerror(writeError) + "); nothing was written");
            return kUnsealRefused;
        }
        if (result == ArchiveStatus::IoError) {
            m_host.Say("cannot read the archive: " + problem + "; nothing was written");
            return kUnsealRefused;
        }
        // The damaged file's staged copy is removed. With salvage, the run goes on without that
        // file; without it, the run ends and leaveNothing clears the staging folder.
        if (result != ArchiveStatus::Ok) {
            m_host.Say(Shown(entry) + " is damaged: " + (problem.empty() ? "its data cannot be read" : problem));
            ++damaged;
            file.Close();
            staging.RemoveFile(staged[k]);
            if (options.bSalvage) continue;
            m_host.ClearProgress();
            m_host.Say("nothing was written: the archive is damaged (--salvage puts in place the files that are intact)");
            return kUnsealDamaged;
        }
        // Mode and time now, on the open file; putting it in place keeps both.
        if (!file.Finish(done, entry.mode, EntryTime(entry), options.bOverwrite, error)) {
            m_host.Say("cannot write " + Quoted(relative) + error + "; nothing was written");
            return kUnsealRefused;
        }
        good[k] = true;
    }
    m_host.ClearProgress();
    // With salvage and every file damaged, nothing at all is put in place.
    if (damaged == fileCount && fileCount > 0 && plan.folderEntries.empty() &&
        std::find(makeLink.begin(), makeLink.end(), true) == makeLink.end()) {
        for (const auto& line : skipped) m_host.Say(line);
        m_host.Say(std::to_string(damaged) + " of " + std::to_string(fileCount) +
                   " files are damaged and were not written; nothing was written");
        return kUnsealDamaged;
    }
    // From here on the target is changed, and an early return keeps what was already put in place.
    leaveNothing.bArmed = false;

    // Everything wanted has been checked: now the folders, the files in
    // their places and the links.
    const auto failed = [&](const std::string& what) {
        m_host.Say(what);
        m_host.Say("stopped; what was put in place before stays");
        return kUnsealRefused;
    };
    // Every listed folder is opened through the target before any file is placed, so even empty
    // ones are there. The first failure ends the run.
    for (const PlannedFolder& folder : plan.folderEntries)
        if (!target.OpenFolder(plan.FolderParts(folder.nFolder), error).Valid()) return failed(error);
    std::size_t written = 0, links = 0;
    CFolder folder;
    uint32_t folderId = 0;
    for (std::size_t k = 0; k < plan.files.size(); ++k) {
        const PlannedFile& planned = plan.files[k];
        const Format2Entry& entry = m_entries[planned.nEntry];
        if (!good[k] && !makeLink[k]) continue;
        // The folder handle is reused while consecutive files share a folder, so it is opened only
        // when the folder changes.
        if (!folder.Valid() || folderId != planned.nFolder) {
            folder = target.OpenFolder(plan.FolderParts(planned.nFolder), error);
            if (!folder.Valid()) return failed(error);
            folderId = planned.nFolder;
        }
        const std::string relative = plan.RelativePath(planned);
        // A good staged copy is placed; otherwise the entry is a link to make. Damaged files and
        // skipped links were passed over above.
        if (good[k]) {
            if (!staging.Place(staged[k], folder, planned.strFileName, entry.mode, EntryTime(entry),
                               options.bOverwrite, error))
                return failed("cannot write " + Quoted(relative) + ": " + error);
            ++written;
        } else {
            if (!CreateLinkAt(folder, planned.strFileName, entry.target, options.bOverwrite, EntryTime(entry), error))
                return failed("cannot make the link " + Quoted(relative) + ": " + error);
            ++links;
        }
    }
    // The last folder handle is released before the folder pass changes modes and times.
    folder.Reset();
    // Folders last, the deepest first: putting things into a folder changes
    // its time, and a folder without write or search permission for us
    // must not stop what goes below it.
    std::vector<std::pair<std::size_t, const PlannedFolder*>> byDepth;
    for (const PlannedFolder& entry : plan.folderEntries)
        byDepth.emplace_back(plan.FolderParts(entry.nFolder).size(), &entry);
    // The stable sort by descending depth keeps archive order among folders of equal depth: a
    // (depth 1), a/b (2) and c (1) become a/b, a, c.
    std::stable_sort(byDepth.begin(), byDepth.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // A folder that is not ours to change (another owner's, already there)
    // keeps its mode or time; that is said, and the run ends with 3.
    std::size_t unchanged = 0;
    for (const auto& [depth, planned] : byDepth) {
        const Format2Entry& entry = m_entries[planned->nEntry];
        CFolder opened = target.OpenFolder(plan.FolderParts(planned->nFolder), error);
        if (!opened.Valid()) return failed(error);
        // A folder whose mode or time cannot be set is counted rather than fatal, so the remaining
        // folders still get theirs.
        if (!SetFolderModeAndTime(opened, entry.mode, EntryTime(entry), error)) {
            m_host.Say("cannot set the mode or time of the folder " + Shown(entry) + error);
            ++unchanged;
        }
    }
    // The staging folder is removed once everything has been put in place.
    staging.Remove();

    const std::string summary = CountedEntries(written, plan.folderEntries.size(), links) + " unsealed into " +
                                PrintableName(options.strDirectory);
    for (const auto& line : skipped) m_host.Say(line);
    // Exit codes in order: damage gives kUnsealDamaged, then skipped names or unchanged folders
    // give kUnsealRefused. Otherwise the summary is printed and the run returns kUnsealDone.
    if (damaged) {
        m_host.Say(std::to_string(damaged) + " of " + std::to_string(fileCount) +
                   " files are damaged and were not written; " + summary);
        return kUnsealDamaged;
    }
    if (!skipped.empty()) {
        m_host.Say(summary + "; " + SkippedSummary(skipped.size(), "were skipped"));
        return kUnsealRefused;
    }
    if (unchanged) {
        m_host.Say(summary + "; " + std::to_string(unchanged) + (unchanged == 1 ? " folder" : " folders") +
                   " kept an earlier mode or time");
        return kUnsealRefused;
    }
    m_host.Print(summary);
    return kUnsealDone;
}

}  // namespace lockvane
