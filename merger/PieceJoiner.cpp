// The merger: table, checks, join, and the check of what was joined.
#include "merger/PieceJoiner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <ostream>
#include <utility>

#include "format/ArchiveFile.h"
#include "format/ArchiveReader.h"
#include "format/Format2.h"
#include "format/PieceTable.h"
#include "merger/JoinerSystem.h"
#include "platform/Text.h"

#ifndef LOCKVANE_VERSION
#error "LOCKVANE_VERSION comes from the project's version in CMake"
#endif

namespace lockvane {
namespace {

constexpr const char* kPrefix = "PieceJoiner: ";
// Each read and write moves at most 1 MiB, and a stop is noticed only between such buffers.
constexpr std::size_t kJoinBufferSize = 1 << 20;

const char* kUsage =
    "Usage: PieceJoiner.exe [-o FILE] [--overwrite]\n"
    "Joins the pieces listed at the end of this program, found in its folder,\n"
    "into EncryptionArchive.exe beside it, after checking that every piece is\n"
    "there with the size the split gave it; the joined archive is checked\n"
    "before it is put in place.\n"
    "  -o, --output FILE  write the joined archive to FILE instead\n"
    "      --overwrite    replace an existing output file (never anything but a\n"
    "                     regular file)\n"
    "  -h, --help         show this text\n"
    "      --version      show the version\n"
    "Exit status: 0 done, 2 no or a damaged piece table, pieces of the wrong\n"
    "size, or a joined archive that is damaged (pieces of different sets),\n"
    "3 missing piece, refused or I/O error, 64 usage.\n";

using FileId = JoinFileId;

std::string Shown(const std::string& path) { return PrintableName(path); }

// Every piece but the last holds the same P bytes, P = KB * 1024 + 1, and
// the last fewer (none when the archive filled the others exactly). The
// size most pieces share is taken for P, so the piece named is the odd one.
bool CheckPieceSizes(const std::vector<JoinPiece>& pieces, std::string& error) {
    // A single piece has nothing to compare with and passes at any size.
    if (pieces.size() < 2) return true;
    std::map<uint64_t, std::size_t> counts;
    // Only the pieces before the last are counted, since the last is meant to be shorter.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) ++counts[pieces[i].nSize];
    uint64_t size = pieces[0].nSize;
    // The map is walked by ascending size, and only a strictly larger count takes over, so
    // pieces[0]'s size wins any tie it is part of. For sizes 4097, 4097, 8193 and a last of 100,
    // the counts are {4097: 2, 8193: 1}, P is 4097 and piece 3 is named.
    for (const auto& [candidate, count] : counts)
        if (count > counts[size]) size = candidate;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const JoinPiece& piece = pieces[i];
        // The second test catches pieces that all agree on a size no split gives, such as 4096.
        if (piece.nSize != size || piece.nSize % 1024 != 1) {
            error = "piece " + std::to_string(i + 1) + " (" + Shown(piece.strPath) + ") has " +
                    std::to_string(piece.nSize) + " bytes; " +
                    (piece.nSize == size ? std::string("no split makes pieces of that size")
                                         : "the other pieces have " + std::to_string(size)) +
                    ", so it is truncated, too long or from another split";
            return false;
        }
    }
    const JoinPiece& last = pieces.back();
    // A last piece of P bytes or more cannot end a split whose pieces hold P; one of 0 bytes
    // passes.
    if (last.nSize >= size) {
        error = "the last piece (" + Shown(last.strPath) + ") has " + std::to_string(last.nSize) +
                " bytes, not fewer than the " + std::to_string(size) +
                " of the others, so it is too long or from another split";
        return false;
    }
    return true;
}

// The joined file is an archive: its trailer and every record, walked from
// the end, lie exactly over what follows the program; or, in format 2, its
// footer, header and index checksum are sound and its payload begins where
// the program ends.
bool CheckJoinedArchive(const std::string& path, std::string& error) {
    CArchiveFile file;
    if (!file.Open(path, true)) {
        error = "cannot read the joined archive" + ErrorReason(errno);
        return false;
    }
    // 0 when the program image cannot be measured, and then both position checks below are
    // skipped.
    const uint64_t programEnd = JoinProgramEnd(file);
    std::string problem;
    ArchiveStatus status = ArchiveStatus::Ok;
    // The footer decides the format: with it, the file is read as format 2; without it, as records
    // walked from the trailer.
    if (EndsWithFormat2Footer(file)) {
        // Format 2: the footer, the header and the index's checksum, all
        // checked without a key; the streams are authenticated only by
        // whoever has the passphrase.
        Format2Layout layout;
        status = LocateFormat2(file, layout, problem);
        // With programEnd 100000 and payloadStart 100016, the message counts 16 stray bytes; a
        // payloadStart below programEnd means the payload overlaps the program.
        if (status == ArchiveStatus::Ok && programEnd > 0 && layout.payloadStart != programEnd) {
            status = ArchiveStatus::Damaged;
            problem = layout.payloadStart < programEnd
                          ? "the archive's payload begins inside the program"
                          : std::to_string(layout.payloadStart - programEnd) +
                                " bytes after the program belong to no part of the archive";
        }
    } else {
        ArchiveIndex index;
        // programEnd is passed as the floor below which no record may begin.
        status = ReadArchiveIndex(file, programEnd, index, problem);
        if (status == ArchiveStatus::Ok && programEnd > 0 && index.recordsStart != programEnd) {
            status = ArchiveStatus::Damaged;
            problem = std::to_string(index.recordsStart - programEnd) + " bytes after the program belong to no record";
        }
    }
    // The program alone is no joined archive, so finding none counts as damage.
    if (status == ArchiveStatus::NoArchive) {
        status = ArchiveStatus::Damaged;
        problem = "nothing follows the program";
    }
    if (status == ArchiveStatus::Ok) return true;
    error = (status == ArchiveStatus::IoError ? "cannot read the joined archive: "
                                              : "the joined archive is damaged (are the pieces all of one split?): ") +
            problem;
    return false;
}

}  // namespace

bool ParseJoinArguments(const std::vector<std::string>& args, JoinOptions& options, std::string& error) {
    // Options are reset first, so nothing from an earlier parse survives a failure partway
    // through.
    options = JoinOptions{};
    bool haveOutput = false;
    // Flags may repeat; only the output is limited to one. "-o" takes the next argument whatever
    // it looks like, so "-o --overwrite" names a file "--overwrite".
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string value;
        bool isOutput = false;
        if (a == "-h" || a == "--help") {
            options.bHelp = true;
        } else if (a == "--version") {
            options.bVersion = true;
        } else if (a == "--overwrite") {
            options.bOverwrite = true;
        } else if (a == "-o" || a == "--output") {
            if (i + 1 >= args.size()) {
                error = a + " needs a file name";
                return false;
            }
            value = args[++i];
            isOutput = true;
        } else if (a.rfind("--output=", 0) == 0) {
            // "--output=" is 9 characters long; "--output=" alone leaves an empty value, which is
            // refused below.
            value = a.substr(9);
            isOutput = true;
        } else {
            error = "unknown argument " + PrintableName(a);
            return false;
        }
        if (isOutput) {
            if (value.empty()) {
                error = "the output file name is empty";
                return false;
            }
            // The same name given twice is refused too: "-o a --output=a" fails.
            if (haveOutput) {
                error = "the output is given more than once";
                return false;
            }
            haveOutput = true;
            options.strOutputPath = value;
        }
    }
    return true;
}

int PlanJoin(const std::string& mergerPath, const std::vector<std::string>& names, const JoinOptions& options,
             JoinPlan& plan, std::string& error) {
    plan = JoinPlan{};
    const std::string folder = JoinFolderOf(mergerPath);
    // By default the output sits in the merger's own folder. JoinFolderOf keeps the separator, so
    // joining the two strings gives the path.
    plan.strOutputPath = options.strOutputPath.empty() ? folder + kJoinedArchiveName : options.strOutputPath;

    // Every piece must be there before a byte is written, so a missing one
    // costs the recipient nothing but a second try. Each is opened once,
    // without following a link and without waiting on a pipe, and the same
    // descriptor is read when joining.
    std::vector<FileId> inputs;
    // One slot beyond the pieces holds the merger's own identity.
    inputs.reserve(names.size() + 1);
    plan.pieces.reserve(names.size());
    for (const auto& name : names) {
        // Piece names come from the table inside the program file and are checked before being
        // joined to the folder; an unusable one means the table is damaged.
        if (!IsValidPieceName(name)) {
            error = "the piece table names an unusable file";
            return kJoinDamaged;
        }
        JoinPiece piece;
        piece.strPath = folder + name;
        if (!piece.file.Open(piece.strPath, true)) {
            const int why = errno;
            // The messages read ELOOP as a symbolic link and EINVAL as a file that is not regular,
            // as the open reports them.
            error = why == ENOENT  ? "missing piece " + Shown(piece.strPath)
                    : why == ELOOP ? "piece " + Shown(piece.strPath) + " is a symbolic link; pieces are read only as "
                                                                        "regular files"
                    : why == EINVAL ? "piece " + Shown(piece.strPath) + " is not a regular file"
                                    : "cannot read piece " + Shown(piece.strPath) + ErrorReason(why);
            return kJoinRefused;
        }
        // The size seen now is the size copied later: JoinPieces reads exactly this many bytes
        // from the same open file.
        piece.nSize = piece.file.Size();
        inputs.push_back(FileIdOf(piece.file));
        plan.pieces.push_back(std::move(piece));
    }
    if (!CheckPieceSizes(plan.pieces, error)) return kJoinDamaged;

    const JoinPathInfo self = LookAtPath(mergerPath);
    // When the merger's path is a link, the identity of the file it reaches is the one recorded.
    if (self.bExists) inputs.push_back(self.bReaches ? self.targetId : self.id);

    const JoinPathInfo out = LookAtPath(plan.strOutputPath);
    if (out.bExists) {
        for (const auto& id : inputs) {
            // What sits at the output path and, for a link, what it reaches are both compared with
            // every input, so writing through a link onto a piece is refused.
            if (id == out.id || (out.bReaches && id == out.targetId)) {
                error = "refusing to write over " + Shown(plan.strOutputPath) + ": it is one of the pieces or this program";
                return kJoinRefused;
            }
        }
        // The identity check comes first, so a link to a piece is reported as such and not as a
        // non-regular file.
        if (out.bFolder) {
            error = Shown(plan.strOutputPath) + " is a folder";
            return kJoinRefused;
        }
        // A device, a pipe or a link is never replaced, --overwrite or not.
        if (!out.bRegular) {
            error = Shown(plan.strOutputPath) + " is not a regular file; it is never replaced";
            return kJoinRefused;
        }
        if (!options.bOverwrite) {
            error = Shown(plan.strOutputPath) + " already exists; use --overwrite to replace it";
            return kJoinRefused;
        }
    }
    return kJoinDone;
}

int JoinPieces(const JoinPlan& plan, bool overwrite, const StopFlag* stop, std::string& error) {
    // `stop` may be null, and then the join cannot be interrupted.
    const auto stopped = [stop] { return stop && stop->load() != 0; };
    CJoinOutput out;
    if (!out.Open(plan.strOutputPath)) {
        error = "cannot write " + Shown(plan.strOutputPath) + ErrorReason(errno);
        return kJoinRefused;
    }
    std::vector<uint8_t> buffer(kJoinBufferSize);
    for (const auto& piece : plan.pieces) {
        uint64_t offset = 0;
        while (offset < piece.nSize) {
            // Returning here destroys `out` uncommitted, which removes its temporary file, so the
            // output path is never touched.
            if (stopped()) {
                error = "stopped; nothing was written";
                return kJoinRefused;
            }
            // For a piece of 2,621,441 bytes (2560 KB + 1), the reads are 1,048,576, 1,048,576 and
            // 524,289 bytes.
            const std::size_t n = std::size_t(std::min<uint64_t>(buffer.size(), piece.nSize - offset));
            if (!piece.file.ReadAt(offset, buffer.data(), n)) {
                // Fewer bytes than it had when checked: it changed.
                error = piece.file.Size() != piece.nSize || errno == 0
                            ? "piece " + Shown(piece.strPath) + " changed while it was read"
                            : "cannot read piece " + Shown(piece.strPath) + ErrorReason(errno);
                return errno == 0 ? kJoinDamaged : kJoinRefused;
            }
            if (!out.Write(buffer.data(), n)) {
                error = "cannot write " + Shown(plan.strOutputPath) + ErrorReason(errno);
                return kJoinRefused;
            }
            offset += n;
        }
    }
    // Flushed before the check, so that reading the temporary file by its path sees every byte
    // written.
    if (!out.Flush()) {
        error = "cannot write " + Shown(plan.strOutputPath) + ErrorReason(errno);
        return kJoinRefused;
    }
    // The check reads the temporary file, so a bad join is found before anything reaches the
    // output path, and returning removes it.
    if (!CheckJoinedArchive(out.TemporaryPath(), error)) return kJoinDamaged;
    // A stop that came during the check still prevents the commit.
    if (stopped()) {
        error = "stopped; nothing was written";
        return kJoinRefused;
    }
    // Another file may have taken the output's place since it was checked.
    const JoinPathInfo now = LookAtPath(plan.strOutputPath);
    if (now.bExists && !now.bRegular) {
        error = Shown(plan.strOutputPath) + " is not a regular file; it is never replaced";
        return kJoinRefused;
    }
    // Without overwrite, an output that appeared after planning makes the commit fail with EEXIST,
    // and the user gets the same advice as in PlanJoin.
    if (!out.Commit(overwrite)) {
        error = errno == EEXIST && !overwrite
                    ? Shown(plan.strOutputPath) + " already exists; use --overwrite to replace it"
                    : "cannot write " + Shown(plan.strOutputPath) + ErrorReason(errno);
        return kJoinRefused;
    }
    return kJoinDone;
}

int RunJoinerOn(const std::string& mergerPath, const JoinOptions& options, std::ostream& out, std::ostream& err,
                const StopFlag* stop) {
    CArchiveFile self;
    if (!self.Open(mergerPath)) {
        err << kPrefix << "cannot read " << Shown(mergerPath) << ErrorReason(errno) << "\n";
        return kJoinRefused;
    }
    // The piece table is looked for after the merger's own program image.
    PieceTableResult table = ReadPieceTable(self, JoinProgramEnd(self));
    switch (table.status) {
    case PieceTableStatus::Ok:
        break;
    case PieceTableStatus::NoTable:
        err << kPrefix << Shown(mergerPath)
            << " holds no piece table, so there is nothing to join; run the PieceJoiner.exe"
               " that was written beside the pieces\n";
        return kJoinDamaged;
    case PieceTableStatus::ReadFailed:
        err << kPrefix << "cannot read " << Shown(mergerPath) << ": " << table.strDetail << "\n";
        return kJoinRefused;
    case PieceTableStatus::Damaged:
        err << kPrefix << "the piece table at the end of " << Shown(mergerPath)
            << " is damaged: " << PrintableName(table.strDetail) << "\n";
        return kJoinDamaged;
    }

    JoinPlan plan;
    std::string error;
    int status = PlanJoin(mergerPath, table.names, options, plan, error);
    // The join runs only on a plan that found every piece and a usable output.
    if (status == kJoinDone) status = JoinPieces(plan, options.bOverwrite, stop, error);
    if (status != kJoinDone) {
        err << kPrefix << error << "\n";
        return status;
    }
    out << "Joined " << plan.pieces.size() << (plan.pieces.size() == 1 ? " piece" : " pieces") << " into "
        << Shown(plan.strOutputPath) << "\n";
    return kJoinDone;
}

int RunJoiner(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    JoinOptions options;
    std::string error;
    if (!ParseJoinArguments(args, options, error)) {
        // A parse error prints the usage text after its message.
        err << kPrefix << error << "\n" << kUsage;
        return kJoinUsage;
    }
    // Help is checked before version, so both together show only the help.
    if (options.bHelp) {
        out << kUsage;
        return kJoinDone;
    }
    if (options.bVersion) {
        out << "PieceJoiner.exe (Lockvane) " << LOCKVANE_VERSION << "\n";
        return kJoinDone;
    }
    std::string self = JoinerOwnPath();
    if (self.empty()) {
        err << kPrefix << "cannot find this program's own file" << ErrorReason(errno) << "\n";
        return kJoinRefused;
    }

    // Interrupted, the join stops between buffers, its temporary file is
    // removed, and the program ends by the same signal where it has them.
    const StopFlag* stop = CatchJoinerStops();
    // Stays kJoinRefused when RunJoinerOn throws, so an exception ends as a refusal after its
    // message.
    int status = kJoinRefused;
    try {
        status = RunJoinerOn(self, options, out, err, stop);
    } catch (const std::bad_alloc&) {
        err << kPrefix << "out of memory; nothing was written\n";
    } catch (const std::exception& e) {
        err << kPrefix << "stopped: " << e.what() << "; nothing was written\n";
    }
    // The streams are flushed first because ending by a signal may not flush them, and the
    // messages already written would be lost.
    if (stop->load()) {
        out.flush();
        err.flush();
        EndByCaughtStop();
    }
    return status;
}

}  // namespace lockvane
