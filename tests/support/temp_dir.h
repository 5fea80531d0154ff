// A folder of a test's own under the build tree, removed with its files when
// the test is done; every suite uses this one.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

namespace test_support {

class TempDir {
public:
    explicit TempDir(const std::string& area = "tests")
    {
        std::string base = std::string(TEST_BINARY_DIR) + "/tmp-" + area;
        ::mkdir(base.c_str(), 0700);
        std::string pattern = base + "/t-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + base);
        path_ = buffer.data();
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace test_support
