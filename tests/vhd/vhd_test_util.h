// Temporary folders under the build tree, file helpers and a runner for
// the qemu tools used as independent peers.
#pragma once

#include "support/temp_dir.h"
#include <cstdint>
#include <string>
#include <vector>

// A fresh, empty folder under the build tree, removed at destruction.
using TempDir = test_support::TempDir;

uint64_t FileSize(const std::string& path);
std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t length);
void WriteBytes(const std::string& path, uint64_t offset, const void* data, size_t length);
// Runs a command without a shell; its exit status and joined output.
int RunTool(const std::vector<std::string>& argv, std::string* output);
bool ToolAvailable(const std::string& name);
// A recognisable pattern: byte i of the buffer depends on seed and offset.
std::vector<uint8_t> Pattern(uint64_t offset, size_t length, uint8_t seed);
