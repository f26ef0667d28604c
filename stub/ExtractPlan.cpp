// Name checks and the extraction plan.
#include "stub/ExtractPlan.h"

#include <unordered_map>
#include <unordered_set>

#include "format/WindowsNames.h"
#include "platform/Text.h"

namespace lockvane {
namespace {

// What one kept string costs besides its bytes (node, hash entry).
constexpr uint64_t kEntryOverhead = 64;
// How often planning looks at the stop flag.
constexpr std::size_t kStopCheckEvery = 1024;

// "report.doc" -> "report (2).doc"; a leading dot is part of the stem.
std::string NumberedName(const std::string& name, unsigned number) {
    std::string suffix = " (" + std::to_string(number) + ")";
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

// A name in a folder, as one hash key: the folder's number, then the name.
std::string Key(uint32_t folder, std::string_view name) {
    std::string key(4 + name.size(), '\0');
    for (int i = 0; i < 4; ++i) key[std::size_t(i)] = char(folder >> (8 * i));
    key.replace(4, name.size(), name);
    return key;
}

}  // namespace

NameVerdict SplitArchiveName(std::string_view name, std::vector<std::string>& parts, std::string& reason,
                             char separator, bool windows) {
    parts.clear();
    reason.clear();
    const bool classic = separator != '/';
    if (name.empty()) {
        reason = "the name is empty";
        return NameVerdict::Unusable;
    }
    if (name[0] == separator || name[0] == '/' || (windows && name[0] == '\\')) {
        reason = "the name is an absolute path";
        return NameVerdict::Hostile;
    }
    if ((classic || windows) && name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        reason = "the name starts with a drive";
        return NameVerdict::Hostile;
    }
    // Every part is looked at for what would reach outside before the first
    // merely unusable part is reported, so that the worse verdict wins.
    std::string unusable;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find(separator, start);
        std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "." || part == "..") {
            reason = "the name has a \"" + std::string(part) + "\" part";
            parts.clear();
            return NameVerdict::Hostile;
        }
        if (classic && part.find('/') != std::string_view::npos) {
            reason = "a part of the name contains '/'";
            parts.clear();
            return NameVerdict::Hostile;
        }
        // Windows reads a '\' inside a format-2 part as a separator, so
        // what lies between backslashes must not climb either.
        if (windows && !classic) {
            for (std::size_t from = 0; from <= part.size();) {
                std::size_t to = part.find('\\', from);
                if (to == std::string_view::npos) to = part.size();
                const std::string_view piece = part.substr(from, to - from);
                if ((piece == "." || piece == "..") && to - from < part.size()) {
                    reason = "the name has a \"" + std::string(piece) + "\" part between backslashes";
                    parts.clear();
                    return NameVerdict::Hostile;
                }
                from = to + 1;
            }
        }
        if (unusable.empty()) {
            if (part.empty())
                unusable = "the name has an empty part";
            else if (part.find('\0') != std::string_view::npos)
                unusable = "the name contains a NUL byte";
            else if (part.size() > kMaxNamePart)
                unusable = "a part of the name is longer than " + std::to_string(kMaxNamePart) + " bytes";
            else if (windows) {
                const std::string problem = WindowsNamePartProblem(part);
                if (!problem.empty()) unusable = "Windows cannot hold the name \"" + PrintableName(part) + "\": " + problem;
            }
        }
        parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!unusable.empty()) {
        reason = std::move(unusable);
        parts.clear();
        return NameVerdict::Unusable;
    }
    return NameVerdict::Usable;
}

std::vector<std::string> ExtractionPlan::FolderParts(uint32_t folder) const {
    std::vector<std::string> parts;
    for (uint32_t at = folder; at != 0; at = folders[at].nParent) parts.push_back(folders[at].strPart);
    return std::vector<std::string>(parts.rbegin(), parts.rend());
}

std::string ExtractionPlan::RelativePath(const PlannedFile& file) const {
    std::string out;
    for (const auto& part : FolderParts(file.nFolder)) out += part + "/";
    return out + file.strFileName;
}

std::string ShownArchiveName(std::string_view name, char separator) {
    std::string slashes(name);
    for (char& c : slashes)
        if (c == separator) c = '/';
    return PrintableName(slashes);
}

PlanStatus PlanExtraction(const std::vector<ArchiveEntry>& entries, const std::vector<bool>& selected,
                          ExtractionPlan& plan, std::vector<std::string>& refusals, const StopFlag* stop) {
    std::vector<PlanItem> items;
    items.reserve(entries.size());
    for (const auto& entry : entries) items.push_back(PlanItem{entry.name, false});
    return PlanNames(items, NamingRules{}, selected, plan, refusals, stop);
}

PlanStatus PlanNames(const std::vector<PlanItem>& entries, const NamingRules& rules, const std::vector<bool>& selected,
                     ExtractionPlan& plan, std::vector<std::string>& refusals, const StopFlag* stop) {
    // On Windows "Read.me" and "READ.ME" are one name.
    const auto Key = [&rules](uint32_t folder, std::string_view name) {
        return rules.bWindows ? lockvane::Key(folder, WindowsCaseKey(name)) : lockvane::Key(folder, name);
    };
    plan = ExtractionPlan{};
    const auto shown = [&](std::string_view name) { return ShownArchiveName(name, rules.separator); };
    refusals.clear();
    plan.folders.push_back(FolderNode{});
    const auto stopped = [&](std::size_t i) { return i % kStopCheckEvery == 0 && stop && stop->load() != 0; };
    const auto wanted = [&](std::size_t i) { return selected.empty() || selected[i]; };

    // Every name is checked; the folders of the wanted usable ones join the
    // tree. A file may not take a name that is a folder there.
    std::unordered_map<std::string, uint32_t> folderIds;
    std::vector<uint32_t> folderOf(entries.size(), 0);
    std::vector<std::string> fileNames(entries.size());
    std::vector<bool> usable(entries.size(), false);
    uint64_t budget = 0;
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (stopped(i)) return PlanStatus::Stopped;
        std::string reason;
        NameVerdict verdict = SplitArchiveName(entries[i].name, parts, reason, rules.separator, rules.bWindows);
        if (verdict == NameVerdict::Hostile) {
            refusals.push_back("refused name \"" + shown(entries[i].name) + "\": " + reason);
            continue;
        }
        if (!wanted(i)) continue;
        if (verdict == NameVerdict::Unusable) {
            plan.skipped.push_back("skipped \"" + shown(entries[i].name) + "\": " + reason);
            continue;
        }
        // A folder entry is a folder down to its last part; anything else
        // lives in the folder of all its parts but the last.
        const std::size_t folderParts = entries[i].bFolder ? parts.size() : parts.size() - 1;
        uint32_t folder = 0;
        for (std::size_t p = 0; p < folderParts; ++p) {
            std::string key = Key(folder, parts[p]);
            auto found = folderIds.find(key);
            if (found != folderIds.end()) {
                folder = found->second;
                continue;
            }
            budget += 2 * parts[p].size() + kEntryOverhead;
            if (budget > kMaxPlanBytes) return PlanStatus::TooLarge;
            const auto id = uint32_t(plan.folders.size());
            plan.folders.push_back(FolderNode{folder, parts[p]});
            folderIds.emplace(std::move(key), id);
            folder = id;
        }
        if (entries[i].bFolder) {
            plan.folderEntries.push_back(PlannedFolder{i, folder});
            continue;
        }
        budget += 2 * parts.back().size() + kEntryOverhead;
        if (budget > kMaxPlanBytes) return PlanStatus::TooLarge;
        folderOf[i] = folder;
        fileNames[i] = std::move(parts.back());
        usable[i] = true;
    }
    if (!refusals.empty()) return PlanStatus::Refused;

    // First pass: each record keeps its own name when it is free, so a
    // rename never takes the name of a record that comes later.
    std::unordered_set<std::string> taken;
    std::vector<bool> placed(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (stopped(i)) return PlanStatus::Stopped;
        if (!usable[i]) continue;
        std::string key = Key(folderOf[i], fileNames[i]);
        if (folderIds.count(key) || taken.count(key)) continue;
        taken.insert(std::move(key));
        placed[i] = true;
    }

    // Second pass: the others take the next free number of their name; each
    // name remembers where its numbers go on, so a thousand copies of one
    // name cost a thousand lookups, not half a million.
    std::unordered_map<std::string, unsigned> nextNumber;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (stopped(i)) return PlanStatus::Stopped;
        if (!usable[i]) continue;
        PlannedFile file;
        file.nEntry = i;
        file.nFolder = folderOf[i];
        file.strFileName = std::move(fileNames[i]);
        if (!placed[i]) {
            const std::string original = plan.RelativePath(file);
            const std::string baseKey = Key(file.nFolder, file.strFileName);
            const bool isFolder = folderIds.count(baseKey) > 0;
            unsigned& number = nextNumber.emplace(baseKey, 2).first->second;
            std::string candidate, key;
            for (;; ++number) {
                candidate = NumberedName(file.strFileName, number);
                key = Key(file.nFolder, candidate);
                if (!folderIds.count(key) && !taken.count(key)) break;
            }
            ++number;
            if (candidate.size() > kMaxNamePart) {
                plan.skipped.push_back("skipped \"" + shown(entries[i].name) +
                                       "\": no free name for it fits the file system");
                continue;
            }
            budget += 2 * candidate.size() + kEntryOverhead;
            if (budget > kMaxPlanBytes) return PlanStatus::TooLarge;
            taken.insert(std::move(key));
            file.strFileName = std::move(candidate);
            file.bRenamed = true;
            plan.notes.push_back(std::string(isFolder ? "\"" + PrintableName(original) +
                                                            "\" is also a folder of other files"
                                                      : "more than one file is named \"" +
                                                            PrintableName(original) + "\"") +
                                 "; " + rules.itemWord + " " + std::to_string(i + 1) + " is written as \"" +
                                 PrintableName(plan.RelativePath(file)) + "\"");
        }
        plan.files.push_back(std::move(file));
    }
    return PlanStatus::Ok;
}

}  // namespace lockvane
