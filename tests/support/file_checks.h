// What a test reads back from the file system: a name present (a link
// itself counts, dangling or not) and a file's whole contents.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace test_support {

inline bool NamePresent(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// "" when the file cannot be read.
inline std::string FileContents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace test_support
