// UploadArchive against a real FTP server on loopback, and against fake
// components for the paths a real server can't reach (exceptions, the
// calls made after each result, release on every path).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "FtpServer.h"
#include "TestSupport.h"
#include "archive/UploadArchive.h"
#include "components/BuiltInComponents.h"
#include "platform/ComponentRegistry.h"

namespace lockvane::test {
namespace {

namespace fs = std::filesystem;

// The exact message, title and icon the run shows when it fails at the connect step; tests compare
// the whole record, so a change to any of the three fails them.
const RecordedMessage kConnectFailed{"Encryption completed. FTP Connection failed", "Tessaly Lockvane",
                                     MessageIcon::Error};
// The message for a failure at the store step, once the connection has been made: a missing remote
// folder, a user who may not write, or a PutFile result other than zero.
const RecordedMessage kPutFileFailed{"Encryption completed. FTP PutFile failed", "Tessaly Lockvane",
                                     MessageIcon::Error};

// Names of the files (not folders) in `folder`.
std::set<std::string> NamesIn(const std::string& folder) {
    // A set makes the check independent of the directory iterator's order and still shows any
    // extra name left behind, such as a temporary upload name.
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(folder))
        if (!e.is_directory()) names.insert(e.path().filename().string());
    return names;
}

// A loopback port with nothing listening on it.
int ClosedPort() {
    // Binding to port zero lets the kernel pick a free loopback port; the socket is closed without
    // ever listening, so a connect to that port is refused.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    // getsockname filled in the port the kernel chose, in network byte order, so it is converted
    // before being returned.
    return ntohs(a.sin_port);
}

// Each test gets its own server, started fresh, plus a local temporary folder for archives and a
// host that records every message shown.
class UploadToServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Registering here restores the real FTP component in case an earlier test in the process
        // replaced or removed it.
        RegisterBuiltInComponents();
        // An ASSERT in SetUp skips the test body, and the server log explains why the server did
        // not start.
        ASSERT_TRUE(m_server.Start()) << m_server.Log();
        // Most tests store into /incoming; it must exist beforehand because the upload never
        // creates remote folders.
        fs::create_directories(m_server.Root() + "/incoming");
    }
    // Re-registering undoes MissingComponentFailsAtConnect's UnregisterComponent, so later tests
    // find the component again.
    void TearDown() override { RegisterBuiltInComponents(); }

    // Passes no progress observer, so the upload cannot be cancelled; only Succeeded counts as
    // true, so both Failed and Cancelled give false.
    bool Upload(const std::string& archive, const std::string& directory,
                const std::string& user = CFtpServer::kWriterUser,
                const std::string& password = CFtpServer::kWriterPassword) {
        return UploadArchive(m_host, archive, m_server.HostField(), user, password, directory, FtpSecurity{},
                             nullptr) == UploadResult::Succeeded;
    }

    CFtpServer m_server;
    TempDir m_local;
    CRecordingHost m_host;
};

// One upload case: for example, a directory of "/" and an empty directory both map to "." in the
// server's root.
struct StoreCase {
    const char* name;
    std::size_t size;
    const char* directory;        // as typed in the FTP entry
    const char* serverFolder;     // the same folder under the server's root
};

class StoresArchive : public UploadToServer, public ::testing::WithParamInterface<StoreCase> {};

// Both sides are read back in full, so a truncated or padded transfer fails the byte comparison.
TEST_P(StoresArchive, RemoteBytesEqualLocalAndNoTemporaryNameRemains) {
    const StoreCase& c = GetParam();
    fs::create_directories(m_server.Root() + "/" + c.serverFolder);
    const std::string archive = m_local / c.name;
    WriteSampleFile(archive, c.size, 7);

    ASSERT_TRUE(Upload(archive, c.directory)) << m_server.Log();
    // A successful upload shows no message at all.
    EXPECT_TRUE(m_host.messages.empty());

    const std::string folder = m_server.Root() + "/" + c.serverFolder;
    // Exactly one name in the folder: the archive under its final name, with no temporary file
    // left beside it.
    EXPECT_EQ(NamesIn(folder), std::set<std::string>{c.name});
    EXPECT_EQ(ReadFileBytes(folder + "/" + c.name), ReadFileBytes(archive));
    // The local archive stays where it is.
    EXPECT_EQ(ReadFileBytes(archive), SampleBytes(c.size, 7));
}

// Cases cover a multi-block file (300 KiB plus 17 bytes), a zero-byte file, a name with spaces and
// '#', a directory without a leading slash, a directory with a space, a '%' and a trailing slash,
// and the root given as "/" or as "".
INSTANTIATE_TEST_SUITE_P(
    Cases, StoresArchive,
    ::testing::Values(StoreCase{"EncryptionArchive.exe", 300 * 1024 + 17, "/incoming", "incoming"},
                      StoreCase{"empty.exe", 0, "/incoming", "incoming"},
                      StoreCase{"my archive #1.exe", 4099, "incoming", "incoming"},
                      StoreCase{"a.exe", 1, "/up loads/2024%/", "up loads/2024%"},
                      StoreCase{"root.exe", 1000, "/", "."},
                      StoreCase{"login.exe", 1000, "", "."}));

// The older file (5000 bytes) is larger than the new one (1200), so a store that wrote over it in
// place without truncating would leave trailing bytes and fail the comparison.
TEST_F(UploadToServer, ReplacesAnOlderFileOfTheSameName) {
    WriteSampleFile(m_server.Root() + "/incoming/EncryptionArchive.exe", 5000, 1);
    const std::string archive = m_local / "EncryptionArchive.exe";
    WriteSampleFile(archive, 1200, 2);

    ASSERT_TRUE(Upload(archive, "/incoming")) << m_server.Log();
    EXPECT_EQ(ReadFileBytes(m_server.Root() + "/incoming/EncryptionArchive.exe"), SampleBytes(1200, 2));
    EXPECT_EQ(NamesIn(m_server.Root() + "/incoming"), std::set<std::string>{"EncryptionArchive.exe"});
}

TEST_F(UploadToServer, WrongPasswordFailsAtConnect) {
    const std::string archive = m_local / "EncryptionArchive.exe";
    WriteSampleFile(archive, 100);

    EXPECT_FALSE(Upload(archive, "/incoming", CFtpServer::kWriterUser, "not-the-password"));
    EXPECT_EQ(m_host.messages, std::vector<RecordedMessage>{kConnectFailed});
    EXPECT_TRUE(NamesIn(m_server.Root() + "/incoming").empty());
}

// lastDetails carries the component's own reason: first the server's login refusal, then the
// missing-folder text for "/nowhere".
TEST_F(UploadToServer, TheComponentsReasonComesWithTheMessage) {
    const std::string archive = m_local / "EncryptionArchive.exe";
    WriteSampleFile(archive, 100);
    EXPECT_FALSE(Upload(archive, "/incoming", CFtpServer::kWriterUser, "not-the-password"));
    EXPECT_NE(m_host.lastDetails.find("login refused"), std::string::npos) << m_host.lastDetails;
    EXPECT_FALSE(Upload(archive, "/nowhere"));
    EXPECT_NE(m_host.lastDetails.find("\"/nowhere\" does not exist"), std::string::npos) << m_host.lastDetails;
}

// The run's Cancel, as the job's host reports it.
class CCancelFlag : public CProgressObserver {
public:
    // UploadArchive polls this; it is atomic because the canceller thread sets it while the upload
    // runs on the test thread.
    bool IsCancelRequested() override { return cancelled.load(); }
    std::atomic<bool> cancelled{false};
};

// The first upload is cancelled while the data is being sent; the second call reuses the same,
// already-set flag.
TEST_F(UploadToServer, CancelledUploadShowsNothingAndLeavesNothingOnTheServer) {
    const std::string archive = m_local / "EncryptionArchive.exe";
    { std::ofstream(archive, std::ios::binary); }
    fs::resize_file(archive, std::uintmax_t(4) << 30);  // sparse: still sending when cancelled
    CCancelFlag flag;
    // Waits until a ".part" file appears in /incoming, which shows the transfer has begun, then
    // requests the cancel; it gives up after 2000 polls of 5 ms, about 10 s.
    std::thread canceller([&] {
        for (int i = 0; i < 2000 && !flag.cancelled; ++i) {
            for (auto& e : fs::directory_iterator(m_server.Root() + "/incoming"))
                if (e.path().extension() == ".part") flag.cancelled = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    UploadResult result = UploadArchive(m_host, archive, m_server.HostField(), CFtpServer::kWriterUser,
                                        CFtpServer::kWriterPassword, "/incoming", FtpSecurity{}, &flag);
    // Joined before the checks, so the thread never outlives the flag it refers to.
    canceller.join();
    EXPECT_EQ(result, UploadResult::Cancelled);
    EXPECT_TRUE(m_host.messages.empty());
    // The partial upload is removed from the server as well.
    EXPECT_TRUE(NamesIn(m_server.Root() + "/incoming").empty()) << m_server.Log();

    // Cancelled before it starts: no connection at all.
    std::string before = m_server.Log();
    // The flag is still set, so the call returns Cancelled before connecting; the unchanged server
    // log shows that no connection was made.
    EXPECT_EQ(UploadArchive(m_host, archive, m_server.HostField(), CFtpServer::kWriterUser,
                            CFtpServer::kWriterPassword, "/incoming", FtpSecurity{}, &flag),
              UploadResult::Cancelled);
    EXPECT_EQ(m_server.Log(), before);
}

TEST_F(UploadToServer, NoServerOnThePortFailsAtConnect) {
    const std::string archive = m_local / "EncryptionArchive.exe";
    WriteSampleFile(archive, 100);

    // A refused TCP connection produces the same connect message as a refused login.
    EXPECT_EQ(UploadArchive(m_host, archive, "127.0.0.1:" + std::to_string(ClosedPort()), CFtpServer::kWriterUser,
                            CFtpServer::kWriterPassword, "/incoming", FtpSecurity{}, nullptr),
              UploadResult::Failed);
    EXPECT_EQ(m_host.messages, std::vector<RecordedMessage>{kConnectFailed});
}

TEST_F(UploadToServer, EmptyFieldsFailAtConnect) {
    const std::string archive = m_local / "EncryptionArchive.exe";
    WriteSampleFile(archive, 100);

    // Empty host, user, password and directory are not rejected up front; they fail at the connect
    // step like any other refusal.
    EXPECT_EQ(UploadArchive(m_host, archive, "", "", "", "", FtpSecurity{}, nullptr), UploadResult::Failed);
    EXPECT_EQ(m_host.messages, std::vector<RecordedMessage>{kConnectFailed});
}

TEST_F(UploadToServer, MissingRemoteDirectoryFailsAtPutFileAndIsNotCreated) {
    const std::string archive = m_local / "EncryptionArchive.exe";
    WriteSampleFile(archive, 100);

    // The folder two levels down does not exist, so the store fails, and the check below shows its
    // parent was not created.
    EXPECT_FALSE(Upload(archive, "/nowhere/deeper"));
    EXPECT_EQ(m_host.messages, std::vector<RecordedMessage>{kPutFileFailed});
    EXPECT_FALSE(fs::exists(m_server.Root() + "/nowhere"));
}

TEST_F(UploadToServer, ReadOnlyUserFailsAtPutFileAndLeavesNothing) {
    const std::string archive = m_local / "EncryptionArchive.exe";
    WriteSampleFile(archive, 200 * 1024);

    // The reader account logs in but may not write, so the failure comes at PutFile; the 200 KiB
    // file leaves no partial upload behind.
    EXPECT_FALSE(Upload(archive, "/incoming", CFtpServer::kReaderUser, CFtpServer::kReaderPassword));
    EXPECT_EQ(m_host.messages, std::vector<RecordedMessage>{kPutFileFailed});
    EXPECT_TRUE(NamesIn(m_server.Root() + "/incoming").empty());
}

// With no component registered under the FTP id, the run reports a connect failure and leaves the
// local archive unchanged.
TEST_F(UploadToServer, MissingComponentFailsAtConnect) {
    UnregisterComponent(kFtpProgId);
    const std::string archive = m_local / "EncryptionArchive.exe";
    WriteSampleFile(archive, 100);

    EXPECT_FALSE(Upload(archive, "/incoming"));
    EXPECT_EQ(m_host.messages, std::vector<RecordedMessage>{kConnectFailed});
    EXPECT_TRUE(NamesIn(m_server.Root() + "/incoming").empty());
    EXPECT_EQ(ReadFileBytes(archive), SampleBytes(100));
}

// ---- Fake components ----

enum class Throws { Nothing, Connect, PutFile, Disconnect };

// Scripts a fake component: each call returns its result, except the one named by throws, which
// raises CComponentError instead.
struct FakeScript {
    int32_t connectResult = 0;
    int32_t putFileResult = 0;
    int32_t disconnectResult = 0;
    Throws throws = Throws::Nothing;
};

// Owned by the test, so it outlives the fake; alive goes up on construction and down on
// destruction, so 0 after the run means the component was released.
struct FakeRecord {
    std::vector<std::string> calls;  // "Connect(host,user,password)" ...
    int alive = 0;
    int created = 0;
};

class CFakeFtp : public CFtpComponent {
public:
    CFakeFtp(FakeScript script, FakeRecord& record) : m_script(script), m_record(record) {
        ++m_record.alive;
        ++m_record.created;
    }
    ~CFakeFtp() override { --m_record.alive; }
    // Each call is recorded before it may throw, so the expected call list includes the call that
    // failed.
    int32_t Connect(const std::string& host, const std::string& user, const std::string& password) override {
        m_record.calls.push_back("Connect(" + host + "," + user + "," + password + ")");
        if (m_script.throws == Throws::Connect) throw CComponentError("boom");
        return m_script.connectResult;
    }
    int32_t PutFile(const std::string& local, const std::string& directory, const std::string& name) override {
        m_record.calls.push_back("PutFile(" + local + "," + directory + "," + name + ")");
        if (m_script.throws == Throws::PutFile) throw CComponentError("put went wrong");
        return m_script.putFileResult;
    }
    int32_t Disconnect() override {
        m_record.calls.push_back("Disconnect()");
        if (m_script.throws == Throws::Disconnect) throw CComponentError("bye failed");
        return m_script.disconnectResult;
    }

private:
    FakeScript m_script;
    // A reference to the test's record; the fake must be destroyed before the record goes out of
    // scope.
    FakeRecord& m_record;
};

// One scripted run: the expected success, the exact messages shown and the calls made, in order
// and with their arguments.
struct FakeCase {
    const char* what;
    FakeScript script;
    bool result;
    std::vector<RecordedMessage> messages;
    std::vector<std::string> calls;
};

// Each case registers a fake factory, so TearDown puts the real component back.
class UploadWithFake : public ::testing::TestWithParam<FakeCase> {
protected:
    void TearDown() override { RegisterBuiltInComponents(); }
};

const std::string kConnectCall = "Connect(10.0.0.1:2121,alice,s3cret)";
// The directory is passed on as given, and the remote name is the file-name part of the local
// path, spaces included.
const std::string kPutCall = "PutFile(/data/out dir/Archive 2.exe,/incoming,Archive 2.exe)";

TEST_P(UploadWithFake, CallsInOrderShowsOneMessageAndReleasesTheComponent) {
    const FakeCase& c = GetParam();
    FakeRecord record;
    // The record is captured by reference and the script by copy; each factory call builds a new
    // fake, and the checks below expect exactly one.
    RegisterComponent(kFtpProgId, [&record, script = c.script] {
        return std::make_unique<CFakeFtp>(script, record);
    });
    CRecordingHost host;

    // The local file need not exist, because the fake never reads it.
    bool stored = UploadArchive(host, "/data/out dir/Archive 2.exe", "10.0.0.1:2121", "alice", "s3cret", "/incoming",
                                FtpSecurity{}, nullptr) == UploadResult::Succeeded;

    EXPECT_EQ(stored, c.result);
    EXPECT_EQ(host.messages, c.messages);
    EXPECT_EQ(record.calls, c.calls);
    EXPECT_EQ(record.created, 1);
    EXPECT_EQ(record.alive, 0) << "component not released";
}

// Any non-zero Connect result (1 or -1) fails; a refused PutFile skips Disconnect; Disconnect's
// result is ignored, but a throw from it fails the run; a thrown exception's text becomes the
// message, titled with kApplicationName.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadWithFake,
    ::testing::Values(
        FakeCase{"stored", {0, 0, 0, Throws::Nothing}, true, {}, {kConnectCall, kPutCall, "Disconnect()"}},
        FakeCase{"disconnect result ignored", {0, 0, 5, Throws::Nothing}, true, {},
                 {kConnectCall, kPutCall, "Disconnect()"}},
        FakeCase{"connect refused", {1, 0, 0, Throws::Nothing}, false, {kConnectFailed}, {kConnectCall}},
        FakeCase{"connect negative", {-1, 0, 0, Throws::Nothing}, false, {kConnectFailed}, {kConnectCall}},
        FakeCase{"putfile refused, no disconnect", {0, 3, 0, Throws::Nothing}, false, {kPutFileFailed},
                 {kConnectCall, kPutCall}},
        FakeCase{"connect throws",
                 {0, 0, 0, Throws::Connect},
                 false,
                 {{"boom", kApplicationName, MessageIcon::Error}},
                 {kConnectCall}},
        FakeCase{"putfile throws",
                 {0, 0, 0, Throws::PutFile},
                 false,
                 {{"put went wrong", kApplicationName, MessageIcon::Error}},
                 {kConnectCall, kPutCall}},
        FakeCase{"disconnect throws",
                 {0, 0, 0, Throws::Disconnect},
                 false,
                 {{"bye failed", kApplicationName, MessageIcon::Error}},
                 {kConnectCall, kPutCall, "Disconnect()"}}),
    [](const ::testing::TestParamInfo<FakeCase>& info) {
        std::string name;
        // gtest parameter names may hold only letters, digits and '_', so "putfile refused, no
        // disconnect" becomes "putfile_refused__no_disconnect"; the unsigned char cast keeps
        // isalnum defined for bytes above 127.
        for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// A factory that throws is reported with the standard connect-failure message, not the exception's
// text as a throwing Connect is.
TEST(UploadWithoutComponent, FactoryThatFailsCountsAsConnectionFailure) {
    RegisterComponent(kFtpProgId, []() -> std::unique_ptr<CComponent> { throw std::runtime_error("no server"); });
    CRecordingHost host;
    EXPECT_EQ(UploadArchive(host, "/tmp/x.exe", "127.0.0.1", "u", "p", "/", FtpSecurity{}, nullptr),
              UploadResult::Failed);
    EXPECT_EQ(host.messages, std::vector<RecordedMessage>{kConnectFailed});
    // A plain TEST has no TearDown, so the registry is restored here; failed EXPECTs do not return
    // early, so this line still runs.
    RegisterBuiltInComponents();
}

}  // namespace
}  // namespace lockvane::test
