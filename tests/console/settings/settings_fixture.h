// A settings database in a private folder for each test, closed and
// forgotten afterwards, and raw statements for setting up older files.
#pragma once

#include "configdb/pagecipher.h"
#include "configdb/serverconfig.h"
#include "console/settings/settings_call.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace settings_test {

using namespace console_settings;

class SettingsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv(kRemoteControlUserEnv);
        ::unsetenv(kRemoteControlPasswordEnv);
        terminate_database();
        SetSettingsFolder(dir.path().c_str());
    }
    void TearDown() override
    {
        terminate_database();
        SetSettingsFolder(nullptr);
        PageCipherResetKey();
    }

    // Runs one statement on the open settings connection; its result code.
    int Raw(const char* sql, CppSQLite3Params params = {})
    {
        return SettingsCall([&]() -> int {
            g_db.execDML(sql, params);
            return 0;
        });
    }

    std::string FileBytes() const
    {
        std::ifstream in(dir.file(kSettingsFileName), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    test_support::TempDir dir{"console-settings"};
};

}  // namespace settings_test
