// Reading and judging the marker note of the stub and the merger.
#include "format/ProgramMarker.h"

#include <cerrno>
#include <sys/stat.h>

#include "format/ArchiveFile.h"
#include "format/ElfExtent.h"
#include "format/PeExtent.h"
#include "platform/Text.h"

namespace lockvane {
namespace {

// Splits at each comma and drops empty parts, with no trimming: "classic,,x," gives {"classic",
// "x"}, while "classic, x" keeps the space in " x".
std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        if (!part.empty()) parts.emplace_back(part);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return parts;
}

// The next number of a dotted version, consuming it and its dot.
uint64_t TakeNumber(std::string_view& v) {
    uint64_t n = 0;
    std::size_t i = 0;
    // Reads leading digits only. For "10rc1.2" this yields 10, the suffix up to the dot is
    // skipped, and the dot is consumed, leaving "2".
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = n * 10 + uint64_t(v[i] - '0');
    // Anything else up to the next dot (a suffix such as "rc1") is passed over.
    while (i < v.size() && v[i] != '.') ++i;
    // At the end of the text there is no dot left to remove, so v becomes empty.
    v.remove_prefix(i < v.size() ? i + 1 : i);
    return n;
}

}  // namespace

ProgramMarker ParseProgramMarker(std::string_view text) {
    ProgramMarker marker;
    // The descriptor ends with the NUL of the text it was made from.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    // Each line is split at its first '=', so a value may itself hold '='. A key given twice keeps
    // its last value, and lines with no '=' are skipped.
    while (!text.empty()) {
        auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "kind") marker.kind = value;
        else if (key == "version") marker.version = value;
        else if (key == "formats") marker.formats = SplitList(value);
    }
    return marker;
}

// The descriptor in a Windows program's marker section: the same note as in
// an ELF file (head, owner, descriptor), or the descriptor text alone.
std::optional<std::string> PeMarkerText(const CPositionalReader& file) {
    auto section = FindPeSection(file, kProgramSectionName);
    if (!section) return std::nullopt;
    const std::string_view owner = kProgramNoteOwner;
    // The note head is three 32-bit words. The owner with its NUL is padded to a multiple of 4
    // bytes, so "Lockvane" takes 12.
    const std::size_t head = 12, name = (owner.size() + 1 + 3) / 4 * 4;
    // If the section is too short to hold a head and the owner, the whole section is taken as
    // descriptor text.
    if (section->size() >= head + name) {
        auto le32 = [&](std::size_t at) {
            return uint32_t(uint8_t((*section)[at])) | uint32_t(uint8_t((*section)[at + 1])) << 8 |
                   uint32_t(uint8_t((*section)[at + 2])) << 16 | uint32_t(uint8_t((*section)[at + 3])) << 24;
        };
        const uint32_t nameSize = le32(0), descSize = le32(4), type = le32(8);
        if (nameSize == owner.size() + 1 && type == kProgramNoteType &&
            std::string_view(*section).substr(head, nameSize) == std::string(owner) + '\0') {
            // A matching head whose descriptor size overruns the section gives nothing, with no
            // fallback to the raw text.
            if (descSize > section->size() - head - name) return std::nullopt;
            return section->substr(head + name, descSize);
        }
    }
    // Not a note: the section text as it stands, which ParseProgramMarker cuts at its first NUL.
    return section;
}

std::optional<ProgramMarker> ReadProgramMarker(const CPositionalReader& file) {
    // An ELF note is looked for first; the PE section is tried only when none is found.
    auto desc = FindElfNote(file, kProgramNoteOwner, kProgramNoteType);
    if (!desc) desc = PeMarkerText(file);
    if (!desc) return std::nullopt;
    ProgramMarker marker = ParseProgramMarker(*desc);
    // A marker must name its kind and version. An empty formats list still passes here, but it
    // then fails the format test in ProgramUnusableReason.
    if (marker.kind.empty() || marker.version.empty()) return std::nullopt;
    return marker;
}

int CompareVersions(std::string_view a, std::string_view b) {
    // Runs until both sides are used up, with a missing part counting as 0. "1.10" against "1.9"
    // compares 1 with 1, then 10 with 9, and gives 1; "1.0" against "1" gives 0.
    while (!a.empty() || !b.empty()) {
        uint64_t x = TakeNumber(a), y = TakeNumber(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::string ProgramUnusableReason(const std::string& path, std::string_view kind, std::string_view version,
                                  std::string_view format) {
    if (path.empty()) return "no path is registered";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? "it does not exist" : "it cannot be read" + ErrorReason(errno);
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    CArchiveFile file;
    if (!file.Open(path)) return "it cannot be read" + ErrorReason(errno);
    auto marker = ReadProgramMarker(file);
    if (!marker) return "it is not a Lockvane program";
    if (marker->kind != kind)
        return "it is the Lockvane " + marker->kind + ", not the " + std::string(kind);
    // Only an older program is refused; a newer one passes this test.
    if (CompareVersions(marker->version, version) < 0)
        return "it is version " + marker->version + ", older than this program (" + std::string(version) + ")";
    // The format must match one of the listed names exactly.
    for (const std::string& f : marker->formats)
        if (f == format) return {};
    return "it does not read the " + std::string(format) + " archive format";
}

}  // namespace lockvane
