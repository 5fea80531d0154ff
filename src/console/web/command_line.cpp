/*
 * Turns the argument list into a CommandLine, stopping at the first error, help request or
 * non-option. Fail and PrintUsage write to stderr, and Fail also supplies the exit status 2. The
 * process is not ended here: the caller must look at exitStatus before going on.
 */
#include "console/web/command_line.h"

#include <cstdio>

namespace {

void PrintUsage(const std::string& program)
{
    std::fprintf(stderr, "Usage of %s:\n  -f\trun in foreground (do not run as service on Windows)\n",
                 program.c_str());
}

bool ParseBool(const std::string& text, bool& value)
{
    for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"})
        if (text == yes)
            return value = true, true;
    for (const char* no : {"0", "f", "F", "false", "FALSE", "False"})
        if (text == no)
            return value = false, true;
    return false;
}

int Fail(const std::string& message, const std::string& program)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    PrintUsage(program);
    return 2;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments, const std::string& program)
{
    CommandLine line;
    for (const std::string& argument : arguments) {
        // A lone "-" counts as a non-option and ends the parsing too.
        if (argument.size() < 2 || argument[0] != '-')
            break;
        if (argument == "--")
            break;
        std::string option = argument.substr(argument[1] == '-' ? 2 : 1);
        // Catches "---f" and "-=1", where no name follows the dashes.
        if (option.empty() || option[0] == '-' || option[0] == '=') {
            line.exitStatus = Fail("bad flag syntax: " + argument, program);
            return line;
        }
        size_t equals = option.find('=');
        // Without '=' equals is npos, and substr then takes the whole option as the name.
        std::string name = option.substr(0, equals);
        if (name == "h" || name == "help") {
            PrintUsage(program);
            line.exitStatus = 0;
            return line;
        }
        if (name != "f") {
            line.exitStatus = Fail("flag provided but not defined: -" + name, program);
            return line;
        }
        // A bare "-f" means true. The value must be attached: in "-f false" the second word is a
        // non-option, so f stays true.
        bool value = true;
        if (equals != std::string::npos && !ParseBool(option.substr(equals + 1), value)) {
            line.exitStatus =
                Fail("invalid boolean value \"" + option.substr(equals + 1) + "\" for -f: parse error", program);
            return line;
        }
        // When the option is repeated, the last one wins.
        line.f = value;
    }
    return line;
}
