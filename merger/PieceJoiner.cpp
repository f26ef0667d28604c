// The merger: table, checks, join.
#include "merger/PieceJoiner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "format/ArchiveFile.h"
#include "format/PieceTable.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

namespace lockvane {
namespace {

constexpr const char* kPrefix = "PieceJoiner: ";
constexpr std::size_t kJoinBufferSize = 1 << 20;

const char* kUsage =
    "Usage: PieceJoiner.exe [-o FILE] [--overwrite]\n"
    "Joins the pieces listed at the end of this program, found in its folder,\n"
    "into EncryptionArchive.exe beside it.\n"
    "  -o, --output FILE  write the joined archive to FILE instead\n"
    "      --overwrite    replace an existing output file\n"
    "  -h, --help         show this text\n"
    "Exit status: 0 done, 2 no or damaged piece table, 3 missing piece,\n"
    "refused or I/O error, 64 usage.\n";

struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

}  // namespace

bool ParseJoinArguments(const std::vector<std::string>& args, JoinOptions& options, std::string& error) {
    options = JoinOptions{};
    bool haveOutput = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string value;
        bool isOutput = false;
        if (a == "-h" || a == "--help") {
            options.bHelp = true;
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
            value = a.substr(9);
            isOutput = true;
        } else {
            error = "unknown argument " + a;
            return false;
        }
        if (isOutput) {
            if (value.empty()) {
                error = "the output file name is empty";
                return false;
            }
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
    const std::string folder = ParentFolderOf(mergerPath);
    plan.strOutputPath = options.strOutputPath.empty() ? folder + kJoinedArchiveName : options.strOutputPath;

    // Every piece must be there before a byte is written, so a missing one
    // costs the recipient nothing but a second try.
    std::vector<FileId> inputs;
    inputs.reserve(names.size() + 1);
    for (const auto& name : names) {
        if (!IsValidPieceName(name)) {
            error = "the piece table names an unusable file";
            return kJoinDamaged;
        }
        std::string path = folder + name;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = (errno == ENOENT ? "missing piece " : "cannot read piece ") + path + ErrorReason(errno);
            return kJoinRefused;
        }
        struct stat st {};
        int statError = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EISDIR);
        ::close(fd);
        if (statError) {
            error = "cannot read piece " + path + ErrorReason(statError);
            return kJoinRefused;
        }
        inputs.push_back({st.st_dev, st.st_ino});
        plan.piecePaths.push_back(std::move(path));
    }
    struct stat self {};
    if (::stat(mergerPath.c_str(), &self) == 0) inputs.push_back({self.st_dev, self.st_ino});

    struct stat out {};
    if (::stat(plan.strOutputPath.c_str(), &out) == 0) {
        for (const auto& id : inputs) {
            if (id == FileId{out.st_dev, out.st_ino}) {
                error = "refusing to write over " + plan.strOutputPath + ": it is one of the pieces or this program";
                return kJoinRefused;
            }
        }
        if (S_ISDIR(out.st_mode)) {
            error = plan.strOutputPath + " is a folder";
            return kJoinRefused;
        }
        if (!options.bOverwrite) {
            error = plan.strOutputPath + " already exists; use --overwrite to replace it";
            return kJoinRefused;
        }
    }
    return kJoinDone;
}

int JoinPieces(const JoinPlan& plan, bool overwrite, std::string& error) {
    CAtomicFile out;
    if (!out.Open(plan.strOutputPath)) {
        error = "cannot write " + plan.strOutputPath + ErrorReason(errno);
        return kJoinRefused;
    }
    std::vector<uint8_t> buffer(kJoinBufferSize);
    for (const auto& path : plan.piecePaths) {
        FilePtr in = OpenFile(path, "rb");
        if (!in) {
            error = "cannot read piece " + path + ErrorReason(errno);
            return kJoinRefused;
        }
        for (;;) {
            std::size_t n = ReadFully(in.get(), buffer.data(), buffer.size());
            if (n && std::fwrite(buffer.data(), 1, n, out.Stream()) != n) {
                error = "cannot write " + plan.strOutputPath + ErrorReason(errno);
                return kJoinRefused;
            }
            if (n < buffer.size()) break;
        }
        if (std::ferror(in.get())) {
            error = "cannot read piece " + path + ErrorReason(EIO);
            return kJoinRefused;
        }
    }
    // The joined archive is a program the recipient runs next.
    if (!out.Commit(0755, overwrite)) {
        error = errno == EEXIST && !overwrite
                    ? plan.strOutputPath + " already exists; use --overwrite to replace it"
                    : "cannot write " + plan.strOutputPath + ErrorReason(errno);
        return kJoinRefused;
    }
    return kJoinDone;
}

int RunJoinerOn(const std::string& mergerPath, const JoinOptions& options, std::ostream& out, std::ostream& err) {
    CArchiveFile self;
    if (!self.Open(mergerPath)) {
        err << kPrefix << "cannot read " << mergerPath << ErrorReason(errno) << "\n";
        return kJoinRefused;
    }
    PieceTableResult table = ReadPieceTable(self);
    switch (table.status) {
    case PieceTableStatus::Ok:
        break;
    case PieceTableStatus::NoTable:
        err << kPrefix << mergerPath
            << " holds no piece table, so there is nothing to join; run the PieceJoiner.exe"
               " that was written beside the pieces\n";
        return kJoinDamaged;
    case PieceTableStatus::ReadFailed:
        err << kPrefix << "cannot read " << mergerPath << ": " << table.strDetail << "\n";
        return kJoinRefused;
    case PieceTableStatus::Damaged:
        err << kPrefix << "the piece table at the end of " << mergerPath << " is damaged: " << table.strDetail
            << "\n";
        return kJoinDamaged;
    }

    JoinPlan plan;
    std::string error;
    int status = PlanJoin(mergerPath, table.names, options, plan, error);
    if (status == kJoinDone) status = JoinPieces(plan, options.bOverwrite, error);
    if (status != kJoinDone) {
        err << kPrefix << error << "\n";
        return status;
    }
    out << "Joined " << plan.piecePaths.size() << (plan.piecePaths.size() == 1 ? " piece" : " pieces")
        << " into " << plan.strOutputPath << "\n";
    return kJoinDone;
}

int RunJoiner(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    JoinOptions options;
    std::string error;
    if (!ParseJoinArguments(args, options, error)) {
        err << kPrefix << error << "\n" << kUsage;
        return kJoinUsage;
    }
    if (options.bHelp) {
        out << kUsage;
        return kJoinDone;
    }
    std::string self = SelfExecutablePath();
    if (self.empty()) {
        err << kPrefix << "cannot find this program's own file" << ErrorReason(errno) << "\n";
        return kJoinRefused;
    }
    return RunJoinerOn(self, options, out, err);
}

}  // namespace lockvane
