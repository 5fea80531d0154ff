// Loads the binding plug-in the way the service loads its plug-ins and
// checks that it bound the platform layer and CAtom from this executable.
#include "binding_plugin.h"

#include "common/atom.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

class BindingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW: every undefined symbol must resolve at load, or it fails.
        module = dlopen(BINDING_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        std::string tmpl = std::string(TEST_BINARY_DIR) + "/tmp";
        fs::create_directories(tmpl);
        tmpl += "/binding-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        if (module != nullptr)
            dlclose(module);
        if (!dir.empty())
            fs::remove_all(dir);
    }

    void* module = nullptr;
    std::string dir;
};

TEST_F(BindingTest, PluginRunsOnTheExecutablesPlatformLayer)
{
    auto run = (BindingPluginRun)dlsym(module, "binding_plugin_run");
    ASSERT_NE(run, nullptr) << dlerror();

    BindingReport report{};
    std::string path = dir + "/created-by-plugin";
    EXPECT_EQ(run(path.c_str(), &report), 0);
    EXPECT_TRUE(report.fileCreated);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(report.atomValue, 42u);

    EXPECT_EQ(report.enterCriticalSection, (void*)&EnterCriticalSection);
    EXPECT_EQ(report.leaveCriticalSection, (void*)&LeaveCriticalSection);
    EXPECT_EQ(report.createFile, (void*)&CreateFile);
    EXPECT_EQ(report.closeHandle, (void*)&CloseHandle);
}

// The plug-in carries no copy of its own: looking the symbols up in the
// module's own scope finds nothing.
TEST_F(BindingTest, PluginHoldsNoCopyOfTheBoundFunctions)
{
    Dl_info info;
    for (void* fn : {(void*)&EnterCriticalSection, (void*)&CreateFile, (void*)&CloseHandle}) {
        ASSERT_NE(dladdr(fn, &info), 0);
        ASSERT_NE(info.dli_sname, nullptr);
        EXPECT_EQ(dlsym(module, info.dli_sname), nullptr) << info.dli_sname;
    }
}

}  // namespace
