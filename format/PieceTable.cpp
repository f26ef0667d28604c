// Writing and reading the piece table at the end of the merger.
#include "format/PieceTable.h"

#include <cstring>
#include <unordered_set>

#include "platform/ByteOrder.h"

namespace lockvane {

// The number, an underscore, the base name and ".exe": 3 and "setup" give "3_setup.exe". Nothing
// here checks the result against IsValidPieceName.
std::string MakePieceName(int64_t number, std::string_view baseName) {
    std::string name = std::to_string(number);
    name += '_';
    name += baseName;
    name += ".exe";
    return name;
}

// ReadPieceTable calls this on every entry, so an entry of length 0 is reported as an unusable
// name rather than as a count mismatch.
bool IsValidPieceName(std::string_view name) noexcept {
    if (name.empty() || name.size() > kMaxPieceNameLength) return false;
    if (name.find('/') != std::string_view::npos) return false;
    if (name.find('\0') != std::string_view::npos) return false;
    // Rules out "." and ".." too ("." alone is caught below).
    if (name.find("..") != std::string_view::npos) return false;
    return name != ".";
}

// Four length bytes, then the name: "1_a.exe" becomes 11 bytes, 07 00 00 00 followed by the seven
// characters.
std::vector<uint8_t> EncodePieceEntry(std::string_view name) {
    std::vector<uint8_t> entry(4 + name.size());
    StoreLe32(entry.data(), uint32_t(name.size()));
    std::memcpy(entry.data() + 4, name.data(), name.size());
    return entry;
}

std::array<uint8_t, kPieceFooterSize> EncodePieceFooter(uint32_t entriesLength, uint32_t count) {
    std::array<uint8_t, kPieceFooterSize> footer{};
    StoreLe32(footer.data(), entriesLength);
    StoreLe32(footer.data() + 4, count);
    StoreLe32(footer.data() + 8, kPieceTableMarker);
    return footer;
}

// T counts the entry bytes only, not the footer. Two 7-byte names give two 11-byte entries, so T =
// 22, N = 2 and the table is 34 bytes. The names are written as given and are not checked.
std::vector<uint8_t> BuildPieceTable(const std::vector<std::string>& names) {
    std::vector<uint8_t> table;
    for (const auto& name : names) {
        auto entry = EncodePieceEntry(name);
        table.insert(table.end(), entry.begin(), entry.end());
    }
    auto footer = EncodePieceFooter(uint32_t(table.size()), uint32_t(names.size()));
    table.insert(table.end(), footer.begin(), footer.end());
    return table;
}

namespace {

// Leaves names empty and nTableStart at 0.
PieceTableResult Fail(PieceTableStatus status, std::string detail) {
    PieceTableResult r;
    r.status = status;
    r.strDetail = std::move(detail);
    return r;
}

}  // namespace

PieceTableResult ReadPieceTable(const CPositionalReader& file, uint64_t minimumOffset) {
    const uint64_t fileSize = file.Size();
    // minimumOffset is compared with the size before it is subtracted, so the unsigned difference
    // cannot wrap.
    if (minimumOffset > fileSize || fileSize - minimumOffset < kPieceFooterSize)
        return Fail(PieceTableStatus::NoTable, "the file is too short to end with a piece table");
    const uint64_t available = fileSize - minimumOffset - kPieceFooterSize;

    uint8_t footer[kPieceFooterSize];
    if (!file.ReadAt(fileSize - kPieceFooterSize, footer, sizeof footer))
        return Fail(PieceTableStatus::ReadFailed, "its last bytes cannot be read");
    const uint32_t entriesLength = LoadLe32(footer);
    const uint32_t count = LoadLe32(footer + 4);
    // Only a wrong closing constant yields NoTable. Once the constant matches, the footer is taken
    // to be there and every later problem is Damaged.
    if (LoadLe32(footer + 8) != kPieceTableMarker)
        return Fail(PieceTableStatus::NoTable, "it does not end with a piece table");

    if (count == 0) return Fail(PieceTableStatus::Damaged, "the piece count is 0");
    if (count > kMaxPieceCount)
        return Fail(PieceTableStatus::Damaged, "the piece count " + std::to_string(count) + " is impossible");
    // Every entry holds a 4-byte length and at least one name byte, and no
    // more than the longest name.
    if (entriesLength > kMaxPieceTableLength || uint64_t(count) * 5 > entriesLength ||
        uint64_t(count) * (4 + kMaxPieceNameLength) < entriesLength)
        return Fail(PieceTableStatus::Damaged, "the table length " + std::to_string(entriesLength) +
                                                   " does not fit " + std::to_string(count) + " pieces");
    // Keeps the table at or after minimumOffset. With a 100-byte file and a minimumOffset of 60,
    // 28 bytes are available, so a T of 30 fails.
    if (entriesLength > available)
        return Fail(PieceTableStatus::Damaged, "the table would begin before the start of the file");

    const uint64_t tableStart = fileSize - kPieceFooterSize - entriesLength;
    // Allocated only after T has been held to kMaxPieceTableLength and to what the file holds.
    std::vector<uint8_t> entries(entriesLength);
    if (!file.ReadAt(tableStart, entries.data(), entries.size()))
        return Fail(PieceTableStatus::ReadFailed, "the table cannot be read");

    PieceTableResult r;
    r.names.reserve(count);
    // The views point into entries, which outlives the loop. Each name is copied into r.names as a
    // string, so the result keeps nothing that points into entries.
    std::unordered_set<std::string_view> seen;
    std::size_t pos = 0;
    while (pos < entries.size()) {
        if (entries.size() - pos < 4)
            return Fail(PieceTableStatus::Damaged, "an entry runs past the table's end");
        const uint32_t length = LoadLe32(entries.data() + pos);
        pos += 4;
        // Compared against the remaining bytes rather than as pos + length, so a huge length
        // cannot overflow.
        if (length > entries.size() - pos)
            return Fail(PieceTableStatus::Damaged, "an entry runs past the table's end");
        std::string_view name(reinterpret_cast<const char*>(entries.data() + pos), length);
        pos += length;
        // Tested before the name is added, so an entry beyond the declared count fails even when
        // the byte total matched.
        if (r.names.size() == count)
            return Fail(PieceTableStatus::Damaged, "the table holds more than " + std::to_string(count) + " pieces");
        if (!IsValidPieceName(name))
            return Fail(PieceTableStatus::Damaged,
                        "piece " + std::to_string(r.names.size() + 1) + " has an unusable name");
        if (!seen.insert(name).second)
            return Fail(PieceTableStatus::Damaged, "piece " + std::to_string(r.names.size() + 1) +
                                                       " repeats the name " + std::string(name));
        r.names.emplace_back(name);
    }
    // Catches a table whose bytes were used up by fewer, longer entries than N says.
    if (r.names.size() != count)
        return Fail(PieceTableStatus::Damaged, "the table holds " + std::to_string(r.names.size()) +
                                                   " pieces, not " + std::to_string(count));
    r.status = PieceTableStatus::Ok;
    r.nTableStart = tableStart;
    return r;
}

PieceTableResult ReadPieceTableFromBytes(const uint8_t* data, std::size_t size, uint64_t minimumOffset) {
    // The temporary reader lives only for the call; the result keeps copied names and no reference
    // to the data.
    return ReadPieceTable(CMemoryReader(data, size), minimumOffset);
}

}  // namespace lockvane
