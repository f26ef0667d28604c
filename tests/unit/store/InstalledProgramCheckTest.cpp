// The front ends' check of the registered stub and merger: what it writes to
// the settings file, and what the run then reads for the rest of the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "TestSupport.h"
#include "platform/RegistryFile.h"
#include "settings/SettingsStore.h"

namespace lockvane {
namespace {
using Result = InstalledProgramCheck::Result;

class InstalledProgramCheckTest : public ::testing::Test {
protected:
    test::TempDir dir;
    void SetUp() override {
        ::setenv("LOCKVANE_REGISTRY", (dir / "registry").c_str(), 1);
        ForgetRegistryLoadProblem();
        ResetProcessSettings();
        std::filesystem::create_directories(dir / "empty");
        for (const char* name : {"Unsealer.exe", "Joiner.exe"})
            test::WriteFileBytes(dir / ("install/" + std::string(name)),
                                 test::ReadFileBytes(test::BuiltProgram(name)));
        test::WriteFileText(dir / "text.exe", "STUB-PROGRAM");
    }
    void TearDown() override {
        ResetProcessSettings();
        ::unsetenv("LOCKVANE_REGISTRY");
    }
    std::string InFile(const char* valueName) {
        CRegistryKey key;
        if (!key.Open(kProductKeyPath)) return {};
        return key.QueryValue(valueName).value_or("");
    }
};

TEST_F(InstalledProgramCheckTest, TheCheckDecidesWhatTheRunReads) {
    test::WriteFileText(dir / "registry", "[software\\Tessaly\\Lockvane]\n\"ExePath\"=\"" + (dir / "text.exe") + "\"\n");

    // Nothing usable anywhere: the run is told of no stub or merger at all,
    // while the file keeps what the user may mend (and what was looked for).
    auto checks = CheckAndRegisterInstalledPrograms(dir / "empty");
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].result, Result::Unusable);
    EXPECT_EQ(checks[0].registeredProblem, "it is not a Lockvane program");
    EXPECT_EQ(checks[0].installedProblem, "it does not exist");
    EXPECT_EQ(checks[1].result, Result::Unusable);
    EXPECT_EQ(ReadInstalledPath(kExePathValueName), "");
    EXPECT_EQ(ReadInstalledPath(kMergePathValueName), "");
    EXPECT_EQ(InFile(kExePathValueName), dir / "text.exe");
    EXPECT_EQ(InFile(kMergePathValueName), dir / "empty/Joiner.exe");
    // A fresh process reads the file again.
    ResetProcessSettings();
    EXPECT_EQ(ReadInstalledPath(kExePathValueName), dir / "text.exe");

    // With our programs installed beside the front end, both are replaced.
    checks = CheckAndRegisterInstalledPrograms(dir / "install");
    EXPECT_EQ(checks[0].result, Result::Replaced);
    EXPECT_EQ(checks[1].result, Result::Replaced);
    EXPECT_EQ(checks[0].saveProblem, "");
    EXPECT_EQ(InFile(kExePathValueName), dir / "install/Unsealer.exe");
    EXPECT_EQ(InFile(kMergePathValueName), dir / "install/Joiner.exe");
    EXPECT_EQ(ReadInstalledPath(kMergePathValueName), dir / "install/Joiner.exe");

    // The next start finds them usable and says nothing.
    checks = CheckAndRegisterInstalledPrograms(dir / "empty");
    EXPECT_EQ(checks[0].result, Result::Usable);
    EXPECT_EQ(checks[1].result, Result::Usable);
    EXPECT_EQ(ReadInstalledPath(kExePathValueName), dir / "install/Unsealer.exe");
}

TEST_F(InstalledProgramCheckTest, AFirstStartRegistersTheInstalledPrograms) {
    auto checks = CheckAndRegisterInstalledPrograms(dir / "install");
    EXPECT_EQ(checks[0].result, Result::Registered);
    EXPECT_EQ(checks[1].result, Result::Registered);
    EXPECT_EQ(InFile(kExePathValueName), dir / "install/Unsealer.exe");
    EXPECT_EQ(InFile(kMergePathValueName), dir / "install/Joiner.exe");
}

}  // namespace
}  // namespace lockvane
