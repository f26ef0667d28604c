// The one passphrase reader the CLI and the stub share: a file's first line
// up to the cap, line ends dropped, and anything longer refused whole.
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestSupport.h"
#include "platform/PassphraseInput.h"

namespace lockvane::test {
namespace {

// One hand-written file and what reading it must give: the status, and what the output string
// holds afterwards; `what` names the case in failure messages.
struct LineCase {
    const char* what;
    std::string fileText;
    PassphraseReadStatus status;
    std::string passphrase;
};

TEST(PassphraseInput, FirstLineOfAFileUpToTheCap) {
    // Exactly kMaxSecretInputLength bytes, so the cases can sit right at the cap, one byte past
    // it, or with a lone CR between the cap and more text.
    const std::string cap(kMaxSecretInputLength, 'p');
    const LineCase cases[] = {
        {"plain line", "secret words\nsecond\n", PassphraseReadStatus::Ok, "secret words"},
        {"crlf", "secret\r\nsecond\r\n", PassphraseReadStatus::Ok, "secret"},
        {"no line end", "secret", PassphraseReadStatus::Ok, "secret"},
        {"blanks kept for the caller to trim", "  secret  \n", PassphraseReadStatus::Ok, "  secret  "},
        {"empty first line", "\nsecond\n", PassphraseReadStatus::Ok, ""},
        {"empty file", "", PassphraseReadStatus::FileUnreadable, ""},
        {"exactly the cap", cap + "\n", PassphraseReadStatus::Ok, cap},
        {"the cap and crlf", cap + "\r\n", PassphraseReadStatus::Ok, cap},
        {"the cap without a line end", cap, PassphraseReadStatus::Ok, cap},
        {"one past the cap", cap + "p\n", PassphraseReadStatus::TooLong, ""},
        {"the cap, a CR and more", cap + "\rx\n", PassphraseReadStatus::TooLong, ""},
        {"far past the cap", std::string(100000, 'z'), PassphraseReadStatus::TooLong, ""},
    };
    TempDir dir;
    for (const LineCase& c : cases) {
        const std::string path = dir / "pass";
        WriteFileText(path, c.fileText);
        PassphraseSource source;
        source.file = path;
        // Filled in beforehand so each case shows what ReadPassphrase leaves behind: the line on
        // Ok, and an empty string on TooLong or FileUnreadable, never the earlier contents.
        std::string passphrase = "left over";
        EXPECT_EQ(ReadPassphrase(source, passphrase), c.status) << c.what;
        EXPECT_EQ(passphrase, c.passphrase) << c.what;
    }
}

TEST(PassphraseInput, EndlessFileEndsAtTheCap) {
    PassphraseSource source;
    // /dev/zero never ends and holds no line end, so the read has to stop once the cap is passed
    // instead of reading on; it then reports TooLong and empties the output.
    source.file = "/dev/zero";
    std::string passphrase;
    EXPECT_EQ(ReadPassphrase(source, passphrase), PassphraseReadStatus::TooLong);
    EXPECT_TRUE(passphrase.empty());
}

// An environment variable gets the same cap as a file: exactly kMaxSecretInputLength bytes pass,
// and one more byte is refused.
TEST(PassphraseInput, EnvironmentVariableUpToTheCap) {
    const char* name = "LOCKVANE_TEST_SECRET";
    PassphraseSource source;
    source.environmentVariable = name;
    std::string passphrase;
    ::setenv(name, std::string(kMaxSecretInputLength, 'e').c_str(), 1);
    EXPECT_EQ(ReadPassphrase(source, passphrase), PassphraseReadStatus::Ok);
    EXPECT_EQ(passphrase.size(), kMaxSecretInputLength);
    ::setenv(name, std::string(kMaxSecretInputLength + 1, 'e').c_str(), 1);
    EXPECT_EQ(ReadPassphrase(source, passphrase), PassphraseReadStatus::TooLong);
    // The output still held the cap-length value from the first read, so finding it empty shows
    // that a refusal clears it.
    EXPECT_TRUE(passphrase.empty());
    ::unsetenv(name);
}

}  // namespace
}  // namespace lockvane::test
