// Outside programs run by the integration tests, each bounded in time, and
// the reading of an iscsi-test-cu run.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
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

// The failed-test count of iscsi-test-cu's run summary ("tests  total ran
// passed failed inactive"); -1 when the summary is missing.
inline int FailedCuTests(const std::string& output)
{
    std::smatch m;
    if (!std::regex_search(output, m, std::regex(R"(\btests\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+))"))) return -1;
    return std::stoi(m[4]);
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
