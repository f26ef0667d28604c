// The whole-archive reader of the sealing side's tests.
#include "Format2Reading.h"

#include "format/ArchiveFile.h"

namespace lockvane::test {

// Lets the test framework print entries: mode is shown in octal after a literal 0, then std::dec
// puts the stream back so later numbers print in decimal.
void PrintTo(const Format2ReadEntry& e, std::ostream* os) {
    *os << "{type " << int(e.type) << " \"" << e.name << "\" mode 0" << std::oct << e.mode << std::dec << " mtime "
        << e.mtimeSeconds << "." << e.mtimeNanoseconds << " size " << e.size << " target \"" << e.target << "\" "
        << e.content.size() << " bytes}";
}

// Each step that fails writes a reason into problem and returns at once; only a result with an
// empty problem has every entry read.
Format2ReadBack ReadFormat2Archive(const std::string& path, const std::string& passphrase) {
    Format2ReadBack r;
    CArchiveFile file;
    if (!file.Open(path)) {
        r.problem = "cannot open " + path;
        return r;
    }
    if (!InitFormat2Crypto()) {
        r.problem = "libsodium did not start";
        return r;
    }
    // The footer is checked before LocateFormat2, so a file without one gets its own reason.
    if (!EndsWithFormat2Footer(file)) {
        r.problem = "no format-2 footer";
        return r;
    }
    Format2Layout layout;
    std::string problem;
    if (LocateFormat2(file, layout, problem) != ArchiveStatus::Ok) {
        r.problem = "locate: " + problem;
        return r;
    }
    r.payloadStart = layout.payloadStart;
    r.cost = layout.header.cost;
    CFormat2Key master;
    if (!DeriveFormat2Master(passphrase, layout.header, master)) {
        r.problem = "derivation failed";
        return r;
    }
    std::vector<Format2Entry> entries;
    const Format2IndexStatus status = OpenFormat2Index(file, layout, master, entries, problem);
    if (status != Format2IndexStatus::Ok) {
        // The numeric index status is put in the text so a test failure shows which status came
        // back.
        r.problem = "index " + std::to_string(int(status)) + ": " + problem;
        return r;
    }
    for (const Format2Entry& entry : entries) {
        Format2ReadEntry e;
        e.type = entry.type;
        e.name = entry.name;
        e.mode = entry.mode;
        e.mtimeSeconds = entry.mtimeSeconds;
        e.mtimeNanoseconds = entry.mtimeNanoseconds;
        e.size = entry.size;
        e.target = entry.target;
        if (entry.type == Format2EntryType::File) {
            // Every piece that is opened is appended to the entry, so content ends up as the whole
            // file in order.
            const Format2Sink sink = [&e](const uint8_t* data, std::size_t size) {
                e.content.insert(e.content.end(), data, data + size);
                return true;
            };
            // Reading stops at the first file that fails; entries read before it stay in
            // r.entries.
            if (OpenFormat2File(file, entry, master, sink, problem) != ArchiveStatus::Ok) {
                r.problem = "file " + entry.name + ": " + problem;
                return r;
            }
        }
        r.entries.push_back(std::move(e));
    }
    return r;
}

}  // namespace lockvane::test
