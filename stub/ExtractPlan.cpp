// Name checks and the extraction plan.
#include "stub/ExtractPlan.h"

#include <cstdio>
#include <set>

namespace lockvane {
namespace {

std::string JoinParts(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// "report.doc" -> "report (2).doc"; a leading dot is part of the stem.
std::string NumberedName(const std::string& name, unsigned number) {
    std::string suffix = " (" + std::to_string(number) + ")";
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace

bool SplitArchiveName(std::string_view name, std::vector<std::string>& parts, std::string& reason) {
    parts.clear();
    if (name.empty()) {
        reason = "the name is empty";
        return false;
    }
    if (name.find('\0') != std::string_view::npos) {
        reason = "the name contains a NUL byte";
        return false;
    }
    if (name[0] == '\\' || name[0] == '/') {
        reason = "the name is an absolute path";
        return false;
    }
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        reason = "the name starts with a drive";
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find('\\', start);
        std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty()) {
            reason = "the name has an empty part";
            return false;
        }
        if (part == "." || part == "..") {
            reason = "the name has a \"" + std::string(part) + "\" part";
            return false;
        }
        if (part.find('/') != std::string_view::npos) {
            reason = "a part of the name contains '/'";
            return false;
        }
        if (part.size() > kMaxNamePart) {
            reason = "a part of the name is longer than " + std::to_string(kMaxNamePart) + " bytes";
            return false;
        }
        parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

std::string PlannedFile::RelativePath() const {
    std::string out;
    for (const auto& f : folders) out += f + "/";
    return out + strFileName;
}

bool PlanExtraction(const std::vector<ArchiveEntry>& entries, ExtractionPlan& plan,
                    std::vector<std::string>& refusals) {
    plan = ExtractionPlan{};
    refusals.clear();
    std::vector<std::vector<std::string>> split(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string reason;
        if (!SplitArchiveName(entries[i].name, split[i], reason))
            refusals.push_back("refused name \"" + PrintableName(entries[i].name) + "\": " + reason);
    }
    if (!refusals.empty()) return false;

    // Every folder that some record needs; a file may not take one of these.
    std::set<std::string> folders;
    for (const auto& parts : split)
        for (std::size_t n = 1; n < parts.size(); ++n) folders.insert(JoinParts(parts, n));

    // First pass: each record keeps its own name when it is free, so a
    // rename never takes the name of a record that comes later.
    std::set<std::string> taken;
    std::vector<bool> placed(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string path = JoinParts(split[i], split[i].size());
        if (folders.count(path) || taken.count(path)) continue;
        taken.insert(path);
        placed[i] = true;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PlannedFile file;
        file.nEntry = i;
        file.folders.assign(split[i].begin(), split[i].end() - 1);
        file.strFileName = split[i].back();
        if (!placed[i]) {
            const std::string original = file.RelativePath();
            const bool isFolder = folders.count(original) > 0;
            for (unsigned number = 2;; ++number) {
                PlannedFile candidate = file;
                candidate.strFileName = NumberedName(file.strFileName, number);
                std::string path = candidate.RelativePath();
                if (!folders.count(path) && !taken.count(path)) {
                    file = std::move(candidate);
                    taken.insert(path);
                    break;
                }
            }
            file.bRenamed = true;
            if (file.strFileName.size() > kMaxNamePart) {
                refusals.push_back("refused name \"" + PrintableName(entries[i].name) +
                                   "\": no free name for it fits the file system");
                continue;
            }
            plan.notes.push_back(std::string(isFolder ? "\"" + PrintableName(original) +
                                                            "\" is also a folder of other files"
                                                      : "more than one file is named \"" +
                                                            PrintableName(original) + "\"") +
                                 "; record " + std::to_string(i + 1) + " is written as \"" +
                                 PrintableName(file.RelativePath()) + "\"");
        }
        plan.files.push_back(std::move(file));
    }
    return refusals.empty();
}

std::string PrintableName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace lockvane
