// Helpers of the store's tests: a private temporary folder under the build
// tree, whole-file reads and writes, hex text and running a command-line peer.
#pragma once

#include "support/temp_dir.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace configdb_test {

using TempDir = test_support::TempDir;

inline std::vector<unsigned char> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

inline std::string Hex(const unsigned char* data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; i++) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

inline std::vector<unsigned char> RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) b = (unsigned char)gen();
    return bytes;
}

// Runs a shell command line built from the test's own fixed text and
// temporary paths; answers its standard output and sets *status.
inline std::string RunCommand(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    int rc = pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// The default key of the page cipher as openssl's -K argument.
constexpr const char* kDefaultKeyHex = "5e17a0c39b2d48f6e1073ca95db8264f0c9e3a71b5d2846fa03e9c1785b26d4e";

// Deciphers (or enciphers) a whole file with the openssl command line.
inline int OpensslEcb(const char* direction, const std::string& in, const std::string& out,
                      const char* keyHex = kDefaultKeyHex)
{
    int status = -1;
    RunCommand(std::string("openssl enc ") + direction + " -aes-256-ecb -nopad -K " + keyHex + " -in '" + in +
            "' -out '" + out + "' 2>&1",
        &status);
    return status;
}

}  // namespace configdb_test
