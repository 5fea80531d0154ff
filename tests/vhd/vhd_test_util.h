// Temporary folders under the build tree, file helpers and a runner for
// the qemu tools used as independent peers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh, empty folder under the build tree, removed at destruction.
class TempDir {
public:
    explicit TempDir(const std::string& name);
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

uint64_t FileSize(const std::string& path);
std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t length);
void WriteBytes(const std::string& path, uint64_t offset, const void* data, size_t length);
// Runs a command without a shell; its exit status and joined output.
int RunTool(const std::vector<std::string>& argv, std::string* output);
bool ToolAvailable(const std::string& name);
// A recognisable pattern: byte i of the buffer depends on seed and offset.
std::vector<uint8_t> Pattern(uint64_t offset, size_t length, uint8_t seed);
