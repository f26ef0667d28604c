// A fixture that points the settings store at a fresh registry file in a
// temporary folder and starts every test with empty settings.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "platform/RegistryFile.h"
#include "settings/SettingsStore.h"

namespace lockvane::test {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("LOCKVANE_REGISTRY")) m_oldRegistry = old;
        // A folder that does not exist yet: the store makes it.
        m_strRegistry = m_dir / "config/lockvane/registry";
        ::setenv("LOCKVANE_REGISTRY", m_strRegistry.c_str(), 1);
        ForgetRegistryLoadProblem();
        ResetProcessSettings();
    }
    void TearDown() override {
        if (m_oldRegistry)
            ::setenv("LOCKVANE_REGISTRY", m_oldRegistry->c_str(), 1);
        else
            ::unsetenv("LOCKVANE_REGISTRY");
        ForgetRegistryLoadProblem();
    }

    std::string RegistryText() const {
        Bytes bytes = ReadFileBytes(m_strRegistry);
        return std::string(bytes.begin(), bytes.end());
    }
    void WriteRegistry(const std::string& text) const { WriteFileText(m_strRegistry, text); }

    TempDir m_dir;
    std::string m_strRegistry;
    std::optional<std::string> m_oldRegistry;
};

}  // namespace lockvane::test
