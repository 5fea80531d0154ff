// The shipped programs and libraries find each other beside themselves
// ($ORIGIN), never in the build folder: a copied or installed service must
// not load the libraries of a build tree that happens to exist. Read from
// each file's dynamic section (readelf -d), and from where the loader
// resolves a copy's libraries (ldd) while the build folder still exists.
#include "support/run_bounded.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kBuilt = std::string(TARGETD_PATH).substr(0, std::string(TARGETD_PATH).rfind('/'));

// What scripts/run puts in place: the programs and every library of the project.
const std::vector<std::string> kShipped = {"targetd", "targetd_seed", "webconsole", "libconfigdb.so",
                                           "libeventlog.so", "libmailnotify.so", "libvhdimage.so",
                                           "libtakeover.so"};

// The folders of the file's RPATH and RUNPATH entries.
std::vector<std::string> SearchPaths(const std::string& file)
{
    const RunResult read = RunBounded("readelf -d '" + file + "'", 30);
    EXPECT_EQ(0, read.status) << read.output;
    std::vector<std::string> paths;
    std::istringstream lines(read.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(RPATH)") == std::string::npos && line.find("(RUNPATH)") == std::string::npos) continue;
        const size_t open = line.find('[');
        const size_t close = line.rfind(']');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream entries(line.substr(open + 1, close - open - 1));
        for (std::string entry; std::getline(entries, entry, ':');) paths.push_back(entry);
    }
    return paths;
}

TEST(ShippedFiles, SearchOnlyBesideThemselves)
{
    for (const std::string& name : kShipped) {
        const std::string file = kBuilt + "/" + name;
        if (name == "webconsole" && !std::filesystem::exists(file)) continue;
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        for (const std::string& path : SearchPaths(file)) {
            EXPECT_EQ(0u, path.rfind("$ORIGIN", 0)) << name << " searches " << path;
            EXPECT_EQ(std::string::npos, path.find(kBuilt)) << name << " searches the build folder";
        }
    }
}

// Copies in another folder load the project's libraries from that folder.
TEST(ShippedFiles, ACopyLoadsTheLibrariesBesideIt)
{
    test_support::TempDir dir{"shipped-copy"};
    for (const std::string& name : kShipped)
        if (std::filesystem::exists(kBuilt + "/" + name))
            std::filesystem::copy_file(kBuilt + "/" + name, dir.file(name));
    for (const std::string& name : kShipped) {
        if (!std::filesystem::exists(dir.file(name))) continue;
        const RunResult listed = RunBounded("ldd '" + dir.file(name) + "'", 30);
        ASSERT_EQ(0, listed.status) << name << ": " << listed.output;
        std::istringstream lines(listed.output);
        for (std::string line; std::getline(lines, line);) {
            const size_t arrow = line.find(" => ");
            if (arrow == std::string::npos) continue;
            std::string library = line.substr(0, arrow);
            library.erase(0, library.find_first_not_of(" \t"));
            bool ours = false;
            for (const std::string& shipped : kShipped) ours = ours || shipped == library;
            if (!ours) continue;
            const std::string found = line.substr(arrow + 4, line.find(" (", arrow) - arrow - 4);
            std::error_code error;
            EXPECT_EQ(std::filesystem::canonical(dir.path()),
                      std::filesystem::canonical(std::filesystem::path(found).parent_path(), error))
                << name << " loads " << library << " from: " << line;
        }
    }
}

}  // namespace
