// The flat functions targetd exports for plug-ins, bound by name inside the
// shipped program itself: a library preloaded into targetd looks them up
// with dlsym and calls them (a static library's copy would not show that the
// linker kept them in the executable).
#include "support/run_bounded.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

using test_support::TempDir;

TEST(TargetdExports, PlugInsBindTheImageFileFunctionsFromTheProgram)
{
    TempDir dir{"targetd-exports"};
    {
        std::ofstream image(dir.file("image.img"), std::ios::binary);
        image << std::string(1 << 20, '\x5a');
    }
    // The preloaded probe is not built with the sanitizer runtime; it need
    // not come first.
    std::string asan = "verify_asan_link_order=0";
    if (const char* options = std::getenv("ASAN_OPTIONS")) asan = std::string(options) + ":" + asan;
    const std::string command = "env -u QUARVELL_ALLOWED_PATHS ASAN_OPTIONS='" + asan + "' LD_PRELOAD='" +
                                EXPORT_PROBE_PATH + "' EXPORT_PROBE_DIR='" + dir.path() + "' '" +
                                TARGETD_PATH + "'";
    const RunResult run = RunBounded(command, 60);
    ASSERT_EQ(0, run.status) << run.output;

    std::ifstream probe(dir.file("probe.txt"));
    std::stringstream text;
    text << probe.rdbuf();
    EXPECT_EQ("bound 1 1 1\n"
              "getfilesize 0 2048 512\n"
              "createimagefile 0\n"
              "blkdev_get_size 0 1048576\n",
              text.str());
    struct stat st {};
    ASSERT_EQ(0, ::stat(dir.file("new.img").c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

}  // namespace
