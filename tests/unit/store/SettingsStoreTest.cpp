// FTP entries and installed paths through the settings store, checked
// against the registry file they live in.
#include <gtest/gtest.h>

#include "StoreFixture.h"

namespace lockvane {
namespace {
using test::StoreTest;
using Names = std::vector<std::string>;

// Fields go to FtpEntry in the order name, user name, password, host, directory, so every call
// below lists the entry name first and the four stored fields after it.
FtpEntry Entry(std::string name, std::string user, std::string password, std::string host,
               std::string directory) {
    return {std::move(name), std::move(user), std::move(password), std::move(host), std::move(directory)};
}

// ---- entry text ----

struct ParseCase {
    // Label for the case, used both as the printed parameter and in failure messages.
    const char* what;
    const char* text;
    const char* userName;
    const char* password;
    const char* hostAddress;
    const char* directory;
};

// googletest calls PrintTo to show a parameter value, so a failing case is shown by its label
// instead of a dump of its raw pointers.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }

class ParseFtpEntryTextTest : public ::testing::TestWithParam<ParseCase> {};

// The text is cut at its last three ';' from the right: the last piece is the directory, then the
// host, then the password, and whatever remains is the user name. For "alice;se;cret;h;/d" that
// gives directory "/d", host "h", password "cret" and user "alice;se". Fields with no piece left
// stay empty, so "/incoming" is a directory alone.
TEST_P(ParseFtpEntryTextTest, SplitsFromTheRight) {
    const ParseCase& c = GetParam();
    FtpEntry e = ParseFtpEntryText(c.text);
    EXPECT_EQ(e.userName, c.userName) << c.what;
    EXPECT_EQ(e.password, c.password) << c.what;
    EXPECT_EQ(e.hostAddress, c.hostAddress) << c.what;
    EXPECT_EQ(e.directory, c.directory) << c.what;
    // The entry text never holds the entry's name, so parsing always leaves it empty.
    EXPECT_EQ(e.name, "");
}

// The cases cover each count of ';' from none to more than three, and show that spaces around
// fields are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFtpEntryTextTest,
    ::testing::Values(
        ParseCase{"empty text", "", "", "", "", ""},
        ParseCase{"no ';': the directory alone", "/incoming", "", "", "", "/incoming"},
        ParseCase{"one ';': host and directory", "10.0.0.1;/in", "", "", "10.0.0.1", "/in"},
        ParseCase{"two ';'", "pw;10.0.0.1;/in", "", "pw", "10.0.0.1", "/in"},
        ParseCase{"plain entry", "alice;secret;127.0.0.1:2121;/incoming", "alice", "secret",
                  "127.0.0.1:2121", "/incoming"},
        ParseCase{"user name with ';' read back whole", "al;ice;secret;h;/d", "al;ice", "secret", "h", "/d"},
        ParseCase{"password with ';': its first part joins the user name", "alice;se;cret;h;/d",
                  "alice;se", "cret", "h", "/d"},
        ParseCase{"only separators", ";;;", "", "", "", ""},
        ParseCase{"fields are not trimmed", " a ; b ; c ; d ", " a ", " b ", " c ", " d "}));

// Formatting always writes three ';', even for empty fields, which is why a text of four empty
// fields is ";;;" and still parses back to four empty fields.
TEST(FtpEntryText, FormatJoinsWithSemicolonsAndRoundTrips) {
    EXPECT_EQ(FormatFtpEntryText("alice", "secret", "127.0.0.1", "/in"), "alice;secret;127.0.0.1;/in");
    EXPECT_EQ(FormatFtpEntryText("", "", "", ""), ";;;");
    // Any fields without ';' in password, host or directory survive the trip.
    const FtpEntry samples[] = {
        Entry("", "alice", "secret", "127.0.0.1:2121", "/incoming"),
        Entry("", "", "", "", ""),
        Entry("", "us;er", "p w", "h", "d\\e\"f"),
    };
    // The third sample has ';' in its user name; it still comes back whole because the user name
    // takes everything left after the three right-hand cuts.
    for (const FtpEntry& e : samples) {
        FtpEntry back = ParseFtpEntryText(FormatFtpEntryText(e.userName, e.password, e.hostAddress, e.directory));
        EXPECT_EQ(back.userName, e.userName);
        EXPECT_EQ(back.password, e.password);
        EXPECT_EQ(back.hostAddress, e.hostAddress);
        EXPECT_EQ(back.directory, e.directory);
    }
}

// ---- the file ----

TEST_F(StoreTest, GoldenFileMatchesTheDocumentedExampleByteForByte) {
    // The expected file puts the product key first with the two program paths built from the
    // install folder, a blank line between sections, then the FTP key whose default value "@"
    // names the current entry, followed by one value per entry.
    ASSERT_TRUE(RegisterInstalledProgramsIfMissing("/usr/local/lib/lockvane"));
    ASSERT_TRUE(SaveFtpEntry(Entry("office", "alice", "secret", "127.0.0.1:2121", "/incoming")));
    EXPECT_EQ(RegistryText(),
              "[software\\Tessaly\\Lockvane]\n"
              "\"ExePath\"=\"/usr/local/lib/lockvane/Unsealer.exe\"\n"
              "\"MergePath\"=\"/usr/local/lib/lockvane/Joiner.exe\"\n"
              "\n"
              "[software\\Tessaly\\Lockvane\\FTP]\n"
              "@=\"office\"\n"
              "\"office\"=\"alice;secret;127.0.0.1:2121;/incoming\"\n");
}

// Reads the same text that the previous test writes, so the writer and the reader are checked
// against one format.
TEST_F(StoreTest, ReadsTheDocumentedExample) {
    WriteRegistry(
        "[software\\Tessaly\\Lockvane]\n"
        "\"ExePath\"=\"/usr/local/lib/lockvane/Unsealer.exe\"\n"
        "\"MergePath\"=\"/usr/local/lib/lockvane/Joiner.exe\"\n"
        "\n"
        "[software\\Tessaly\\Lockvane\\FTP]\n"
        "@=\"office\"\n"
        "\"office\"=\"alice;secret;127.0.0.1:2121;/incoming\"\n");
    EXPECT_EQ(LoadFtpEntryNames(), Names{"office"});
    // LoadSettingsAtStart fills the g_ftp globals from the entry that the "@" marker names.
    LoadSettingsAtStart();
    EXPECT_EQ(g_ftpEntryName, "office");
    EXPECT_EQ(g_ftpUserName, "alice");
    EXPECT_EQ(g_ftpPassword, "secret");
    EXPECT_EQ(g_ftpHost, "127.0.0.1:2121");
    EXPECT_EQ(g_ftpDirectory, "/incoming");
    EXPECT_EQ(ReadInstalledPath(kExePathValueName), "/usr/local/lib/lockvane/Unsealer.exe");
    EXPECT_EQ(ReadInstalledPath(kMergePathValueName), "/usr/local/lib/lockvane/Joiner.exe");
    // A well-formed file leaves no load problem behind to report.
    EXPECT_EQ(TakeRegistryLoadProblem(), "");
}

// ---- names ----

TEST_F(StoreTest, NoFileMeansNoNamesAndNoCurrentEntry) {
    // Stale values are set first, so the test shows that loading without a file clears them rather
    // than leaving them as they were.
    g_ftpEntryName = "stale";
    g_ftpHost = "stale";
    EXPECT_EQ(LoadFtpEntryNames(), Names{});
    LoadCurrentFtpEntry();
    EXPECT_EQ(g_ftpEntryName, "");
    EXPECT_EQ(g_ftpHost, "");
    EXPECT_EQ(LookUpFtpEntry("office"), "");
    // A registry file that is simply absent is not counted as a load problem.
    EXPECT_EQ(TakeRegistryLoadProblem(), "");
}

// The names are saved out of alphabetical order, so the check shows the list follows the order in
// the file and is not sorted.
TEST_F(StoreTest, EnumerationOrderIsFileOrderAndStableAcrossSaves) {
    for (const char* name : {"zeta", "alpha", "Mid"})
        ASSERT_TRUE(SaveFtpEntry(Entry(name, "u", "p", "h", name)));
    EXPECT_EQ(LoadFtpEntryNames(), (Names{"zeta", "alpha", "Mid"}));
    // Saving an existing entry again, under any spelling, keeps its place.
    ASSERT_TRUE(SaveFtpEntry(Entry("ZETA", "u2", "p2", "h2", "/new")));
    ASSERT_TRUE(SaveFtpEntry(Entry("alpha", "u3", "p3", "h3", "/a")));
    EXPECT_EQ(LoadFtpEntryNames(), (Names{"zeta", "alpha", "Mid"}));
    // A name not yet stored is appended after the existing entries.
    ASSERT_TRUE(SaveFtpEntry(Entry("omega", "u", "p", "h", "/o")));
    EXPECT_EQ(LoadFtpEntryNames(), (Names{"zeta", "alpha", "Mid", "omega"}));
}

// The file holds the "@" marker, a blank name and a name padded with a space and a tab. Only
// "office" and the trimmed "home" may be listed.
TEST_F(StoreTest, DefaultValueAndBlankNamesAreLeftOutAndNamesTrimmed) {
    WriteRegistry(
        "[software\\Tessaly\\Lockvane\\FTP]\n"
        "@=\"office\"\n"
        "\"office\"=\"a;b;c;d\"\n"
        "\"   \"=\"a;b;c;d\"\n"
        "\" \t home \"=\"a;b;c;d\"\n");
    EXPECT_EQ(LoadFtpEntryNames(), (Names{"office", "home"}));
    // A whitespace-only name saved through the store is stored but not listed.
    ASSERT_TRUE(SaveFtpEntry(Entry("  ", "u", "p", "h", "d")));
    EXPECT_EQ(LoadFtpEntryNames(), (Names{"office", "home"}));
}

// Listing stops at the first name of 100 characters or more: the 99-character name is listed, but
// the 100-character name and "after", though both stored, are not.
TEST_F(StoreTest, NameOfHundredCharactersEndsTheList) {
    const std::string name99(99, 'n');
    const std::string name100(100, 'm');
    ASSERT_TRUE(SaveFtpEntry(Entry("first", "u", "p", "h", "d")));
    ASSERT_TRUE(SaveFtpEntry(Entry(name99, "u", "p", "h", "d")));
    ASSERT_TRUE(SaveFtpEntry(Entry(name100, "u", "p", "h", "d")));
    ASSERT_TRUE(SaveFtpEntry(Entry("after", "u", "p", "h", "d")));
    EXPECT_EQ(LoadFtpEntryNames(), (Names{"first", name99}));
    // The current entry is read by name, not by walking, so a long name still loads.
    LoadCurrentFtpEntry();
    EXPECT_EQ(g_ftpEntryName, "after");
    EXPECT_EQ(g_ftpUserName, "u");
}

// ---- lookup ----

TEST_F(StoreTest, LookUpIgnoresLetterCaseAndNeverMatchesTheDefaultValue) {
    // Stored with a capital letter, then looked up in other cases.
    ASSERT_TRUE(SaveFtpEntry(Entry("Office", "alice", "secret", "10.0.0.1", "/in")));
    EXPECT_EQ(LookUpFtpEntry("office"), "alice;secret;10.0.0.1;/in");
    EXPECT_EQ(LookUpFtpEntry("OFFICE"), "alice;secret;10.0.0.1;/in");
    // A name that was never stored looks up as empty text.
    EXPECT_EQ(LookUpFtpEntry("<New Entry>"), "");
    // Lookup trims nothing, so a leading space makes the name miss.
    EXPECT_EQ(LookUpFtpEntry(" Office"), "");  // the name is compared as given
    // An empty name must not read the "@" default value, which holds the current entry's name
    // rather than entry text.
    EXPECT_EQ(LookUpFtpEntry(""), "");         // not the current-entry marker
}

// Each field is filled to its own limit, so the stored text is as long as the limits allow.
TEST_F(StoreTest, LongestEntryTextAllowedFitsAndLongerTextsComeBackWhole) {
    const std::string user(kMaxFtpUserNameLength, 'u'), password(kMaxFtpPasswordLength, 'p'),
        host(kMaxFtpHostLength, 'h'), directory(kMaxFtpDirectoryLength, 'd');
    ASSERT_TRUE(SaveFtpEntry(Entry("max", user, password, host, directory)));
    std::string text = LookUpFtpEntry("max");
    // The host field takes names with ports and bracketed IPv6 addresses.
    EXPECT_EQ(kMaxFtpHostLength, 255u);
    // 30 + 30 + 255 + 75 characters of fields plus 3 separators gives 393.
    EXPECT_EQ(text.size(), 30u + 30u + 255u + 75u + 3u);
    FtpEntry back = ParseFtpEntryText(text);
    EXPECT_EQ(back.userName, user);
    EXPECT_EQ(back.password, password);
    EXPECT_EQ(back.hostAddress, host);
    EXPECT_EQ(back.directory, directory);

    // Beyond the 200 bytes a lookup set aside: returned whole, not cut.
    const std::string longDirectory(400, 'x');
    ASSERT_TRUE(SaveFtpEntry(Entry("long", user, password, host, longDirectory)));
    EXPECT_EQ(ParseFtpEntryText(LookUpFtpEntry("long")).directory, longDirectory);
}

// ---- saving and the current entry ----

TEST_F(StoreTest, SaveMakesTheEntryCurrentAndFillsTheSettings) {
    // Every successful save makes the saved entry current, so after two saves "home" is current.
    ASSERT_TRUE(SaveFtpEntry(Entry("office", "alice", "secret", "10.0.0.1", "/in")));
    ASSERT_TRUE(SaveFtpEntry(Entry("home", "bob", "pw", "10.0.0.2", "/up")));
    EXPECT_EQ(g_ftpEntryName, "home");
    EXPECT_EQ(g_ftpUserName, "bob");
    // All five globals are overwritten so that LoadCurrentFtpEntry has to read each one back from
    // the file.
    g_ftpEntryName = g_ftpUserName = g_ftpPassword = g_ftpHost = g_ftpDirectory = "stale";
    LoadCurrentFtpEntry();
    EXPECT_EQ(g_ftpEntryName, "home");
    EXPECT_EQ(g_ftpUserName, "bob");
    EXPECT_EQ(g_ftpPassword, "pw");
    EXPECT_EQ(g_ftpHost, "10.0.0.2");
    EXPECT_EQ(g_ftpDirectory, "/up");
}

// The third save differs from the first only in letter case, so it replaces "office" in its place
// rather than adding an entry.
TEST_F(StoreTest, SavingUnderAnExistingNameInOtherCaseReplacesItInPlace) {
    ASSERT_TRUE(SaveFtpEntry(Entry("office", "alice", "old", "10.0.0.1", "/in")));
    ASSERT_TRUE(SaveFtpEntry(Entry("home", "bob", "pw", "10.0.0.2", "/up")));
    ASSERT_TRUE(SaveFtpEntry(Entry("OFFICE", "alice", "new", "10.0.0.9", "/in2")));
    EXPECT_EQ(LoadFtpEntryNames(), (Names{"office", "home"}));
    EXPECT_EQ(LookUpFtpEntry("office"), "alice;new;10.0.0.9;/in2");
    LoadCurrentFtpEntry();
    // The stored value keeps its first spelling, "office", while the marker takes the spelling of
    // the latest save.
    EXPECT_EQ(g_ftpEntryName, "OFFICE");  // the marker keeps the spelling saved
    EXPECT_EQ(g_ftpPassword, "new");
    EXPECT_EQ(g_ftpHost, "10.0.0.9");
    // The file shows both spellings side by side and no third value.
    EXPECT_EQ(RegistryText(),
              "[software\\Tessaly\\Lockvane\\FTP]\n"
              "@=\"OFFICE\"\n"
              "\"office\"=\"alice;new;10.0.0.9;/in2\"\n"
              "\"home\"=\"bob;pw;10.0.0.2;/up\"\n");
}

// The marker is padded with spaces and names an entry that does not exist, while "office" does
// exist.
TEST_F(StoreTest, CurrentNameWithoutEntryKeepsTheNameAndEmptiesTheFields) {
    WriteRegistry(
        "[software\\Tessaly\\Lockvane\\FTP]\n"
        "@=\"  gone  \"\n"
        "\"office\"=\"a;b;c;d\"\n");
    g_ftpUserName = "stale";
    // The marker is trimmed to "gone", and because no such entry exists the four fields are
    // emptied; "office" is not used in its place.
    LoadCurrentFtpEntry();
    EXPECT_EQ(g_ftpEntryName, "gone");
    EXPECT_EQ(g_ftpUserName, "");
    EXPECT_EQ(g_ftpPassword, "");
    EXPECT_EQ(g_ftpHost, "");
    EXPECT_EQ(g_ftpDirectory, "");
}

// Because the folder path runs through a regular file, the store cannot create the folder, and
// SaveFtpEntry returns false. The environment variable is restored by the fixture's TearDown.
TEST_F(StoreTest, FailedSaveStillUpdatesTheSettings) {
    // The registry's folder is a regular file, so nothing can be written.
    test::WriteFileText(m_dir / "blocker", "x");
    ::setenv("LOCKVANE_REGISTRY", (m_dir / "blocker/registry").c_str(), 1);
    EXPECT_FALSE(SaveFtpEntry(Entry("office", "alice", "secret", "10.0.0.1", "/in")));
    // The globals take the new entry even though the file write failed.
    EXPECT_EQ(g_ftpEntryName, "office");
    EXPECT_EQ(g_ftpUserName, "alice");
    EXPECT_EQ(g_ftpPassword, "secret");
    EXPECT_EQ(g_ftpHost, "10.0.0.1");
    EXPECT_EQ(g_ftpDirectory, "/in");
}

// An empty name would clash with the "@" default value that holds the current-entry marker.
TEST_F(StoreTest, EmptyNameIsNotWrittenOverTheCurrentEntryMarker) {
    ASSERT_TRUE(SaveFtpEntry(Entry("office", "alice", "secret", "10.0.0.1", "/in")));
    std::string before = RegistryText();
    // The save is refused and the file stays byte-for-byte the same, but the globals still take
    // the new fields, as "bob" shows.
    EXPECT_FALSE(SaveFtpEntry(Entry("", "bob", "pw", "h", "/d")));
    EXPECT_EQ(RegistryText(), before);
    EXPECT_EQ(g_ftpUserName, "bob");
}

// ---- what may be saved ----

TEST(FtpEntryProblem, SeparatorsAndControlCharactersAreRefusedWhereTheyWouldCorruptTheEntry) {
    // Each case gives an entry and part of the problem text FtpEntryProblem is expected to report
    // for it.
    struct Case {
        const char* what;
        FtpEntry entry;
        const char* problemPart;  // "" when the entry may be saved
    };
    // ';' is allowed in the user name, which parsing takes as everything left over, and in the
    // entry name, which the file format escapes. It is refused in the password, host and
    // directory, where it would move the right-hand cuts. Control characters (tab, line feed,
    // carriage return, 0x7f) are refused in every field. The limits are 255 for the host, 30 for
    // the user name and 75 for the directory.
    const Case cases[] = {
        {"plain", Entry("office", "alice", "secret", "ftp.example.com:2121", "/in"), ""},
        {"semicolon in the user name reads back whole", Entry("office", "dom;alice", "pw", "h", "/d"), ""},
        {"semicolon in the entry name is escaped by the file", Entry("a;b", "u", "pw", "h", "/d"), ""},
        {"IPv6 host with port", Entry("office", "u", "pw", "[2001:db8::10]:21", "/d"), ""},
        {"host at its limit", Entry("office", "u", "pw", std::string(255, 'h'), "/d"), ""},
        {"semicolon in the password", Entry("office", "u", "pa;ss", "h", "/d"), "password may not contain \";\""},
        {"semicolon in the host", Entry("office", "u", "pw", "h;21", "/d"), "host address may not contain \";\""},
        {"semicolon in the directory", Entry("office", "u", "pw", "h", "/a;b"), "directory may not contain \";\""},
        {"line feed in the user name", Entry("office", "u\nx", "pw", "h", "/d"), "user name may not contain control"},
        {"carriage return in the password", Entry("office", "u", "p\rw", "h", "/d"), "password may not contain control"},
        {"delete in the directory", Entry("office", "u", "pw", "h", "/d\x7f"), "directory may not contain control"},
        {"tab in the entry name", Entry("of\tfice", "u", "pw", "h", "/d"), "entry name may not contain control"},
        {"host past its limit", Entry("office", "u", "pw", std::string(256, 'h'), "/d"), "longer than 255"},
        {"user name past its limit", Entry("office", std::string(31, 'u'), "pw", "h", "/d"), "longer than 30"},
        {"directory past its limit", Entry("office", "u", "pw", "h", std::string(76, 'd')), "longer than 75"},
    };
    // The expected part is searched for as a substring, so the full message may add more words
    // around it.
    for (const Case& c : cases) {
        std::string problem = FtpEntryProblem(c.entry);
        // An empty expected part means the entry may be saved, so the problem text must be empty.
        if (*c.problemPart)
            EXPECT_NE(problem.find(c.problemPart), std::string::npos) << c.what << ": " << problem;
        else
            EXPECT_EQ(problem, "") << c.what;
    }
}

// ---- TLS settings, delete and use ----

TEST(FtpSecurityText, RoundTripsAndAnUnknownModeNeverWeakensAnEntry) {
    // The third value has ';' inside its CA file path; it still round-trips, so parsing keeps
    // everything after the mode word whole.
    for (const FtpSecurity& security :
         {FtpSecurity{false, ""}, FtpSecurity{true, ""}, FtpSecurity{true, "/etc/ca;odd.pem"}}) {
        FtpSecurity back = ParseFtpSecurityText(FormatFtpSecurityText(security));
        EXPECT_EQ(back.requireTls, security.requireTls);
        EXPECT_EQ(back.caFile, security.caFile);
    }
    // The mode word comes first and the CA file follows after a ';'.
    EXPECT_EQ(FormatFtpSecurityText({true, "/ca.pem"}), "require-tls;/ca.pem");
    // Unreadable or empty text parses with requireTls set to true.
    EXPECT_TRUE(ParseFtpSecurityText("garbled").requireTls);
    EXPECT_TRUE(ParseFtpSecurityText("").requireTls);
}

// TLS settings live in a separate FTPSecurity key, with one value per entry name.
TEST_F(StoreTest, TlsSettingsLiveInTheirOwnKeyAndSavingAnEntryLeavesThemAlone) {
    ASSERT_TRUE(SaveFtpEntry(Entry("office", "alice", "secret", "h", "/in")));
    // Since "office" is current, saving its TLS settings also updates g_ftpSecurity.
    ASSERT_TRUE(SaveFtpSecurity("office", {true, "/ca.pem"}));
    EXPECT_TRUE(g_ftpSecurity.requireTls);
    // As the settings dialog saves an entry: the TLS settings stay.
    ASSERT_TRUE(SaveFtpEntry(Entry("office", "alice", "changed", "h", "/in")));
    // The process settings are cleared first, so the TLS values checked next can only come from
    // the file.
    ResetProcessSettings();
    LoadCurrentFtpEntry();
    EXPECT_TRUE(g_ftpSecurity.requireTls);
    EXPECT_EQ(g_ftpSecurity.caFile, "/ca.pem");
    // The FTP key still holds only the entry list and each entry's four fields.
    EXPECT_EQ(RegistryText(),
              "[software\\Tessaly\\Lockvane\\FTP]\n"
              "@=\"office\"\n"
              "\"office\"=\"alice;changed;h;/in\"\n"
              "\n"
              "[software\\Tessaly\\Lockvane\\FTPSecurity]\n"
              "\"office\"=\"require-tls;/ca.pem\"\n");
    // The FTPSecurity value named "office" does not add a second name to the entry list.
    EXPECT_EQ(LoadFtpEntryNames(), Names{"office"});
    // Back to the defaults: no value is kept for them.
    ASSERT_TRUE(SaveFtpSecurity("office", {}));
    EXPECT_EQ(RegistryText().find("require-tls"), std::string::npos);
    EXPECT_FALSE(g_ftpSecurity.requireTls);
}

TEST_F(StoreTest, DeleteRemovesTheEntryItsTlsSettingsAndTheCurrentMarker) {
    // Two entries, each with TLS required; "home" is saved last, so it ends up current.
    ASSERT_TRUE(SaveFtpEntry(Entry("office", "alice", "secret", "h", "/in")));
    ASSERT_TRUE(SaveFtpSecurity("office", {true, ""}));
    ASSERT_TRUE(SaveFtpEntry(Entry("home", "bob", "pw", "h2", "/up")));
    ASSERT_TRUE(SaveFtpSecurity("home", {true, ""}));

    // Deletion matches the name regardless of letter case and also removes the entry's TLS value.
    ASSERT_TRUE(DeleteFtpEntry("OFFICE"));  // not current: the marker stays
    EXPECT_EQ(LoadFtpEntryNames(), Names{"home"});
    // Once its value is gone, the name loads default settings with requireTls false. This differs
    // from unreadable text, which parses as requiring TLS.
    EXPECT_EQ(LoadFtpSecurity("office").requireTls, false);
    LoadCurrentFtpEntry();
    EXPECT_EQ(g_ftpEntryName, "home");

    // Deleting the current entry clears the marker, the globals and g_ftpSecurity.
    ASSERT_TRUE(DeleteFtpEntry("home"));  // current: nothing is current after
    EXPECT_EQ(LoadFtpEntryNames(), Names{});
    EXPECT_EQ(g_ftpEntryName, "");
    EXPECT_EQ(g_ftpPassword, "");
    EXPECT_FALSE(g_ftpSecurity.requireTls);
    // Both keys stay in the file as empty sections.
    EXPECT_EQ(RegistryText(), "[software\\Tessaly\\Lockvane\\FTP]\n\n[software\\Tessaly\\Lockvane\\FTPSecurity]\n");
}

TEST_F(StoreTest, UseMakesAStoredEntryCurrentWithItsOwnSpelling) {
    // Stored as "Office" with TLS required; "home" is then saved and becomes current.
    ASSERT_TRUE(SaveFtpEntry(Entry("Office", "alice", "secret", "h", "/in")));
    ASSERT_TRUE(SaveFtpSecurity("Office", {true, "/ca.pem"}));
    ASSERT_TRUE(SaveFtpEntry(Entry("home", "bob", "pw", "h2", "/up")));
    // After "home" is saved, g_ftpSecurity holds home's settings, and none were saved for it.
    EXPECT_FALSE(g_ftpSecurity.requireTls);
    // The name is trimmed and matched regardless of letter case, and the entry becomes current
    // under its stored spelling along with its TLS settings.
    ASSERT_TRUE(UseFtpEntry(" office "));
    EXPECT_EQ(g_ftpEntryName, "Office");
    EXPECT_EQ(g_ftpPassword, "secret");
    EXPECT_TRUE(g_ftpSecurity.requireTls);
    EXPECT_NE(RegistryText().find("@=\"Office\"\n"), std::string::npos);
    // An unknown name returns false and leaves the current entry unchanged.
    EXPECT_FALSE(UseFtpEntry("nowhere"));
    EXPECT_EQ(g_ftpEntryName, "Office");
}

// ---- installed programs ----

TEST_F(StoreTest, RegistersMissingInstalledPathsOnly) {
    // With no file, both paths read back as empty.
    EXPECT_EQ(ReadInstalledPath(kExePathValueName), "");
    EXPECT_EQ(ReadInstalledPath(kMergePathValueName), "");
    // An existing value stays, even when it names a file that is not there.
    WriteRegistry("[software\\Tessaly\\Lockvane]\n\"ExePath\"=\"/nowhere/Unsealer.exe\"\n");
    // The trailing '/' on the folder does not produce a doubled separator. Only the missing
    // MergePath is written, and the existing ExePath is kept without checking that its file
    // exists.
    ASSERT_TRUE(RegisterInstalledProgramsIfMissing("/opt/lv/"));
    EXPECT_EQ(ReadInstalledPath(kExePathValueName), "/nowhere/Unsealer.exe");
    EXPECT_EQ(ReadInstalledPath(kMergePathValueName), "/opt/lv/Joiner.exe");
    // With both values now present, a different folder changes nothing.
    ASSERT_TRUE(RegisterInstalledProgramsIfMissing("/elsewhere"));
    EXPECT_EQ(ReadInstalledPath(kMergePathValueName), "/opt/lv/Joiner.exe");
}

TEST_F(StoreTest, InstalledPathsGoInTheProductKeyBesideTheFtpKey) {
    ASSERT_TRUE(SaveFtpEntry(Entry("office", "a", "b", "c", "d")));
    ASSERT_TRUE(RegisterInstalledProgramsIfMissing("/opt/lv"));
    // The value name is matched regardless of letter case.
    EXPECT_EQ(ReadInstalledPath("exepath"), "/opt/lv/Unsealer.exe");  // names ignore case
    // The product key's values do not appear in the FTP key's listing.
    EXPECT_EQ(LoadFtpEntryNames(), Names{"office"});                   // nothing leaks across keys
}

}  // namespace
}  // namespace lockvane
