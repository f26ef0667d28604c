// Choosing each recipient system's programs, and the Windows name warnings.
#include "archive/RecipientPrograms.h"

#include <map>

#include "format/ProgramMarker.h"
#include "format/WindowsNames.h"
#include "platform/InstallLayout.h"
#include "platform/Text.h"
#include "platform/Texts.h"
#include "settings/SettingsStore.h"

namespace lockvane {
namespace {

// Collects the archive names the walk will give, with the parts of each as
// the sender's file system holds them (a '\' inside a Linux name stays in
// its part, where the archive's own separators would hide it).
class CNameCollector final : public CItemVisitor {
public:
    struct Name {
        std::string archiveName;
        std::vector<std::string> parts;
    };
    // Only files are kept. Messages and notices are dropped, and the collector never stops, so the
    // walk meets every name the run would.
    void VisitFile(const WalkedFile& file) override { m_names.push_back({file.archiveName, Parts(file)}); }
    void VisitMessage(const std::string&, const std::string&, MessageIcon, bool) override {}
    void VisitNotice(const std::string&) override {}
    bool Stopped() const override { return false; }
    const std::vector<Name>& Names() const { return m_names; }

private:
    // The trailing parts of the path that make up the archive name.
    static std::vector<std::string> Parts(const WalkedFile& file) {
        // Path components are taken from the end and joined with '\' until the join is as long as
        // the archive name. For "/home/u/docs/a.txt" with "docs\a.txt": "a.txt" (5 < 10), then
        // "docs\a.txt" (10), equal, giving {docs, a.txt}.
        std::vector<std::string> parts;
        std::string_view path = file.path;
        std::string joined;
        while (!path.empty()) {
            while (!path.empty() && path.back() == '/') path.remove_suffix(1);
            const std::size_t slash = path.rfind('/');
            std::string part(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
            parts.insert(parts.begin(), part);
            joined = joined.empty() ? part : part + "\\" + joined;
            // The loop stops once the length is reached even if the text differs. A mismatch then
            // falls through to the archive's own parts.
            if (joined.size() >= file.archiveName.size()) break;
            path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        }
        if (joined == file.archiveName) return parts;
        // Not a suffix of the path (never expected): the archive's parts.
        parts.clear();
        // The name is split at every '\'. A name with none gives a single part.
        std::string_view name = file.archiveName;
        while (true) {
            const std::size_t sep = name.find('\\');
            parts.emplace_back(name.substr(0, sep));
            if (sep == std::string_view::npos) break;
            name.remove_prefix(sep + 1);
        }
        return parts;
    }

    std::vector<Name> m_names;
};

// The name as the sender's file system has it, '/' between its parts.
std::string ShownName(const std::vector<std::string>& parts) {
    std::string shown;
    // Each part passes through PrintableName on its own, and the whole name is quoted.
    for (const std::string& part : parts) shown += (shown.empty() ? "" : "/") + PrintableName(part);
    return "\"" + shown + "\"";
}

}  // namespace

RecipientPrograms FindRecipientPrograms(const std::string& system, bool split, const std::string& format) {
    RecipientPrograms programs;
    // This is read for every system, because another system's programs are found beside the
    // registered stub.
    const std::string registeredStub = ReadInstalledPath(kExePathValueName);
    // For the native system `needsMerger` keeps its default of true and no check is made.
    if (system.empty() || system == NativeRecipientSystem()) {
        programs.stubPath = registeredStub;
        programs.mergerPath = ReadInstalledPath(kMergePathValueName);
        return programs;
    }
    programs.stubPath = RecipientProgramPath(registeredStub, system, kStubProgramName);
    programs.needsMerger = split;
    if (split) programs.mergerPath = RecipientProgramPath(registeredStub, system, kMergerProgramName);
    struct Check {
        const std::string& path;
        const char* kind;
        const char* what;
    };
    // The checks refer to the strings inside `programs`, which stays in place until the return.
    std::vector<Check> checks = {{programs.stubPath, kStubKind, "decryption program"}};
    if (split) checks.push_back({programs.mergerPath, kMergerKind, "merge program"});
    for (const Check& check : checks) {
        // The stub is checked first, and the first unusable program alone is reported.
        std::string reason = ProgramUnusableReason(check.path, check.kind, LOCKVANE_VERSION, format);
        if (reason.empty()) continue;
        programs.problem = "The " + std::string(check.what) + " for " + system + " recipients cannot be used" +
                           (check.path.empty() ? std::string() : " (" + check.path + ")") + ": " + reason +
                           ". Install this system's programs, or choose another recipient system";
        break;
    }
    return programs;
}

std::size_t WarnAboutWindowsNames(CMessageHost& host, const std::vector<std::string>& items,
                                  const WalkOptions& options) {
    CNameCollector collector;
    // The walk uses the same items and options as the run, so the names match what the archive
    // will hold.
    WalkListedItems(items, options, collector);
    std::vector<std::string> lines;
    CCaseCollisionFinder cases;
    // emplace keeps the first entry, so an archive name met twice keeps its first shown form.
    std::map<std::string, std::string> shownNames;  // archive name -> as shown
    for (const auto& name : collector.Names()) {
        cases.Add(name.archiveName);
        shownNames.emplace(name.archiveName, ShownName(name.parts));
        std::string problem;
        // A name that is not UTF-8 never reaches WindowsNameProblem.
        for (const std::string& part : name.parts)
            if (!IsValidUtf8(part)) problem = "not UTF-8, so it has no Windows form";
        if (problem.empty()) problem = WindowsNameProblem(name.parts);
        // operator[] finds the entry emplaced just above; it creates nothing.
        if (!problem.empty()) lines.push_back(shownNames[name.archiveName] + ": " + problem);
    }
    // Each group of names that differ only in case becomes a single line naming every member.
    for (const auto& group : cases.Collisions()) {
        std::string line;
        for (const std::string& name : group) line += (line.empty() ? "" : ", ") + shownNames[name];
        lines.push_back(line + ": differ only in letter case, which Windows does not tell apart (all are kept "
                               "under numbered names)");
    }
    // When nothing was found, no message is shown.
    if (lines.empty()) return 0;
    std::string details;
    for (const std::string& line : lines) details += (details.empty() ? "" : "\n") + line;
    host.ShowMessageWithDetails(std::to_string(lines.size()) +
                                    (lines.size() == 1 ? " name is" : " names are") +
                                    " not fit for a Windows recipient: its decryption program skips a name Windows "
                                    "cannot hold and numbers names that differ only in case. Rename them to send "
                                    "them as they are",
                                details, kEncryptionCaption, MessageIcon::Warning);
    // The count is of warning lines: one per named problem and one per case group, so a name can
    // count twice.
    return lines.size();
}

}  // namespace lockvane
