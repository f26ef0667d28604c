// Fuzz target: the archive walk over arbitrary bytes, the stub's name
// checks and extraction plan over whatever entries it accepts, the ELF end
// computation, and, for archives made under the corpus passphrase, the
// decryption and zstd frame checks of every record. The seed corpus was made
// with the record writer (passphrase "fuzz passphrase", no stub in front)
// and then damaged by hand: truncated, counts, lengths, mode, ciphertext;
// the plan_* seeds (deep folders, many duplicates) come from
// make_archive_plan_seeds.py. Every input must stay within 256 MB.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "format/ArchiveReader.h"
#include "format/ElfExtent.h"
#include "format/ProgramMarker.h"
#include "stub/ExtractPlan.h"
#include "stub/RecordData.h"

using namespace lockvane;

namespace {

constexpr const char* kCorpusPassphrase = "fuzz passphrase";
constexpr std::size_t kMaxOutput = 16 << 20;  // a small frame may claim a huge size

void CheckPlan(const ArchiveIndex& index) {
    ExtractionPlan plan;
    std::vector<std::string> refusals;
    PlanStatus status = PlanExtraction(index.entries, {}, plan, refusals);
    if (status == PlanStatus::Refused) {
        if (refusals.empty()) __builtin_trap();
        return;
    }
    if (status != PlanStatus::Ok) __builtin_trap();  // nothing a 64 KB input holds is too large
    if (plan.files.size() + plan.skipped.size() != index.entries.size()) __builtin_trap();
    // Every planned part is a plain name, the folders form a tree, and no
    // file lands on another file or on a folder that some file needs. (In
    // (folder, name) pairs, so the check costs no more than the plan.)
    auto plain = [](const std::string& p) {
        return !p.empty() && p != "." && p != ".." && p.find('/') == std::string::npos &&
               p.find('\0') == std::string::npos && p.size() <= kMaxNamePart;
    };
    auto key = [](uint32_t folder, const std::string& name) { return std::to_string(folder) + "/" + name; };
    std::set<std::string> folders, files;
    if (plan.folders.empty()) __builtin_trap();
    for (uint32_t i = 1; i < plan.folders.size(); ++i) {
        const FolderNode& node = plan.folders[i];
        if (node.nParent >= i || !plain(node.strPart)) __builtin_trap();
        if (!folders.insert(key(node.nParent, node.strPart)).second) __builtin_trap();
    }
    for (const auto& f : plan.files) {
        if (f.nFolder >= plan.folders.size() || !plain(f.strFileName)) __builtin_trap();
        std::string k = key(f.nFolder, f.strFileName);
        if (folders.count(k) || !files.insert(k).second) __builtin_trap();
    }
}

void CheckData(const uint8_t* data, std::size_t size, const ArchiveIndex& index) {
    if (index.entries.empty() || !TokenMatches(index.token, kCorpusPassphrase)) return;
    CMemoryReader file(data, size);
    CArchiveKey key(kCorpusPassphrase);
    for (const auto& entry : index.entries) {
        std::size_t produced = 0;
        std::string problem;
        DataStatus status = ReadEntryData(
            file, entry, index.storageMode, key.key,
            [&](const uint8_t*, std::size_t n) { return (produced += n) <= kMaxOutput; }, nullptr, nullptr,
            problem);
        if (status == DataStatus::Damaged && problem.empty()) __builtin_trap();
        if (status == DataStatus::Ok && index.storageMode == kStorageStored && produced != entry.DataLength())
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input as a program file: its ELF end, if any, bounds the records.
    uint64_t elfEnd = ElfFileEnd(CMemoryReader(data, size));
    if (elfEnd > 0 && elfEnd < 52) __builtin_trap();  // at least the ELF header
    // The front ends read the marker note of any file registered as the stub.
    if (auto marker = ReadProgramMarker(CMemoryReader(data, size)))
        if (marker->kind.empty() || marker->version.empty()) __builtin_trap();

    for (uint64_t minStart : {uint64_t(0), elfEnd}) {
        ArchiveIndex index;
        std::string error;
        ArchiveStatus status = ReadArchiveIndex(data, size, minStart, index, error);
        if (status != ArchiveStatus::Ok) {
            if (error.empty()) __builtin_trap();
            continue;
        }
        if (index.recordsStart < minStart || index.recordsStart > size) __builtin_trap();
        for (const auto& e : index.entries)
            if (e.cipherOffset + e.cipherLength > size || e.cipherOffset < index.recordsStart) __builtin_trap();
        CheckPlan(index);
        CheckData(data, size, index);
        if (elfEnd == 0) break;
    }

    // The whole input as one archive name.
    std::vector<std::string> parts;
    std::string reason;
    std::string_view name(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4096));
    NameVerdict verdict = SplitArchiveName(name, parts, reason);
    if ((verdict == NameVerdict::Usable) != reason.empty() || (verdict == NameVerdict::Usable) == parts.empty())
        __builtin_trap();
    return 0;
}
