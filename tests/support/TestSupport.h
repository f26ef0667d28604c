// Shared test fixtures: temporary folders, a host that records messages,
// whole-file helpers and running the real programs as processes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/MessageHost.h"

namespace lockvane::test {

// A fresh folder under the system's temporary directory, removed (with
// everything in it) when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    // Path() + "/" + relative
    std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

private:
    std::string m_path;
};

struct RecordedMessage {
    std::string text;
    std::string caption;
    MessageIcon icon;
    bool operator==(const RecordedMessage&) const = default;
};

// How a failed expectation shows a message.
inline void PrintTo(const RecordedMessage& m, std::ostream* os) {
    *os << '"' << m.text << "\" (" << m.caption << ", icon " << int(m.icon) << ")";
}

class CRecordingHost : public CMessageHost {
public:
    void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override {
        messages.push_back({text, caption, icon});
    }
    void ShowMessageWithDetails(const std::string& text, const std::string& details, const std::string& caption,
                                MessageIcon icon) override {
        ShowMessage(text, caption, icon);
        lastDetails = details;
    }
    std::vector<RecordedMessage> messages;
    std::string lastDetails;  // of the last message shown with details
};

using Bytes = std::vector<uint8_t>;

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);
void WriteFileText(const std::string& path, const std::string& text);
// Creates the folders leading to `path` and writes `size` deterministic bytes.
void WriteSampleFile(const std::string& path, std::size_t size, uint32_t seed = 1);
Bytes SampleBytes(std::size_t size, uint32_t seed = 1);

// Relative path -> contents of every regular file under `root`.
std::map<std::string, Bytes> ReadTree(const std::string& root);

struct ProcessResult {
    int exitCode = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string workingDirectory;
    std::optional<std::string> stdinText;  // standard input; /dev/null when absent
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::vector<std::string> unsetEnv;
    int timeoutSeconds = 120;  // then the program's group is killed and the test fails, naming it
};

// Runs `argv` (argv[0] a path) and waits for it to end; its output is what
// it wrote by then (helpers it leaves running are not waited for).
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Path of a program built into build/bin.
std::string BuiltProgram(const std::string& name);

// The recipient's programs under test (the stub and the merger). The
// end-to-end tests of the stub and the merger run the native build's unless
// LOCKVANE_TEST_RECIPIENT names another system (linux-aarch64,
// windows-x86_64): then that system's programs from build/bin/<system>/ run
// through that system's runner: LOCKVANE_TEST_RUNNER when set (a command and
// its words), else qemu-aarch64-static for linux-aarch64 and wine for
// windows-x86_64, named on the command line (no binfmt handler is assumed).
// The runner may also be ".../lockvane-cli open", which opens the archive
// instead of running it: LOCKVANE_TEST_OPEN=<system> (or "native") asks for
// that with the given system's stub in front of the archives. When that system's programs or its runner are
// missing, every test of the program is skipped with the reason.
std::string RecipientProgram(const std::string& name);  // "Unsealer.exe", "Joiner.exe"
// The system under test ("" for the native one) and the runner's words.
std::string RecipientSystem();
std::vector<std::string> RecipientRunner();
// True when the runner is `lockvane-cli open`: the archive is read, not run,
// so messages carry lockvane-cli's name.
bool RecipientRunnerOpens();
// True when the Windows stub itself runs (under Wine): an archive made for
// Windows but opened by lockvane-cli is unpacked by this system's code.
bool WindowsStubRuns();
// Runs a recipient program (argv[0]: the stub, an archive, a merger) through
// the runner, if any.
ProcessResult RunRecipient(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace lockvane::test
