// The archive's manual page against the real programs' --help: every option
// the archive or PieceJoiner.exe lists, long or short, is named in the page.
#include <gtest/gtest.h>

#include <regex>

#include "TestSupport.h"

namespace lockvane {
namespace {

TEST(ArchiveManualPage, NamesEveryOptionOfTheHelp) {
    test::Bytes page = test::ReadFileBytes(std::string(LOCKVANE_SOURCE_DIR) + "/stub/lockvane-archive.1");
    std::string text(page.begin(), page.end());
    // troff writes "-" as "\-".
    for (std::size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) text.erase(at, 1);
    // "--long-name", or "-x" standing on its own.
    const std::regex option(R"(--[a-z][a-z-]*|(^|[\s\[|(,])-[A-Za-z](?=[\s\]|),]))");
    std::size_t found = 0;
    for (const char* program : {"Unsealer.exe", "Joiner.exe"}) {
        test::ProcessResult r = test::RunRecipient({test::RecipientProgram(program), "--help"});
        ASSERT_EQ(r.exitCode, 0) << program;
        for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), option); it != std::sregex_iterator(); ++it) {
            std::string name = it->str();
            name.erase(0, name.find('-'));
            ++found;
            EXPECT_NE(text.find(name), std::string::npos) << name << " (" << program << ") is not in lockvane-archive.1";
        }
    }
    // -l -t -q -C --overwrite --passphrase-file -h --help --version, -o --output ...
    EXPECT_GE(found, 15u);
    for (const char* word : {"LOCKVANE_PASSPHRASE", "EXIT STATUS", "PieceJoiner.exe"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace lockvane
