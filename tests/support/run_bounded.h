// Outside programs run by the integration tests, each bounded in time, and
// the reading of an iscsi-test-cu run.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// A shell command bounded by `seconds`: its exit status (124 on time-out)
// and its combined output.
struct RunResult {
    int status = -1;
    std::string output;
};

inline RunResult RunBounded(const std::string& command, int seconds)
{
    RunResult result;
    std::string full = "timeout -k 5 " + std::to_string(seconds) + " " + command + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

inline bool HaveProgram(const char* name)
{
    return RunBounded(std::string("sh -c 'command -v ") + name + "'", 10).status == 0;
}

// The whole number that follows `key` in a tool's output ("KEY:123"); -1 when
// the key or its number is missing. (Parsed by hand: <regex> alone costs
// every test that includes this header seconds of compile time.)
inline long long NumberAfter(const std::string& output, const std::string& key)
{
    size_t at = output.find(key);
    if (at == std::string::npos) return -1;
    size_t begin = at + key.size(), end = begin;
    while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
    return end == begin ? -1 : std::stoll(output.substr(begin, end - begin));
}

// The capacity in bytes that iscsi-readcapacity16 printed; -1 when missing.
inline long long CapacityBytes(const std::string& output)
{
    long long lba = NumberAfter(output, "RETURNED LOGICAL BLOCK ADDRESS:");
    long long block = NumberAfter(output, "LOGICAL BLOCK LENGTH IN BYTES:");
    return lba < 0 || block < 0 ? -1 : (lba + 1) * block;
}

// The failed-test count of iscsi-test-cu's run summary ("tests  total ran
// passed failed inactive"); -1 when the summary is missing.
inline int FailedCuTests(const std::string& output)
{
    for (size_t at = output.find("tests"); at != std::string::npos; at = output.find("tests", at + 1)) {
        bool wordStart = at == 0 || !(std::isalnum(static_cast<unsigned char>(output[at - 1])) || output[at - 1] == '_');
        size_t after = at + 5;
        if (!wordStart || after >= output.size() || !std::isspace(static_cast<unsigned char>(output[after]))) continue;
        std::istringstream counts(output.substr(after, 200));
        long long total, ran, passed, failed;
        if (counts >> total >> ran >> passed >> failed) return static_cast<int>(failed);
    }
    return -1;
}

// Runs each iscsi-test-cu suite against the URL, bounded, and expects it to
// pass. SERVER_TEST_CU_ONLY=<suite> runs just that suite, verbosely.
inline void ExpectCuSuitesPass(const std::string& url, std::vector<std::string> suites, int seconds)
{
    const char* only = std::getenv("SERVER_TEST_CU_ONLY");
    if (only != nullptr) suites = {only};
    for (const std::string& suite : suites) {
        RunResult r = RunBounded("iscsi-test-cu --dataloss " + std::string(only ? "-V " : "") + url + " -t " + suite,
                                 seconds);
        EXPECT_EQ(0, r.status) << suite << "\n" << r.output;
        EXPECT_EQ(0, FailedCuTests(r.output)) << suite << "\n" << r.output;
        if (only != nullptr) std::cout << r.output;
    }
}
