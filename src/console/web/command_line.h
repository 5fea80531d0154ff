// The console's command line: one boolean option "f", which has no effect.
#pragma once

#include <string>
#include <vector>

struct CommandLine {
    bool f = false;
    // -1 to go on; otherwise the process ends with this status (0 after
    // help, 2 after an error; the usage has been printed).
    int exitStatus = -1;
};

// Options take one or two dashes, a boolean optionally "=true" or "=false";
// parsing stops at the first argument that is not an option or after "--".
CommandLine ParseCommandLine(const std::vector<std::string>& arguments, const std::string& program);
