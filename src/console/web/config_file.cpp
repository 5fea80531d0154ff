/*
 * Reads the INI-style configuration into a Configure and rewrites single keys in its text.
 * ReadConfigFile loads the whole file and hands it to ParseConfigText, which goes line by line and
 * lets SetKey store each key of [Config]. updateConfField works on the text alone, without a
 * Configure, so that comments and unknown lines survive. Both directions share SplitLines and
 * compare names without regard to case.
 */
#include "console/web/config_file.h"

#include "console/web/path_text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <vector>

namespace {

bool EqualNoCase(const std::string& a, const std::string& b)
{
    // The size test comes first because strncasecmp over a's length alone would accept a longer b
    // that starts with a.
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool ParseBool(const std::string& text, bool& value)
{
    static const char* const yes[] = {"true", "yes", "on", "1"};
    static const char* const no[] = {"false", "no", "off", "0"};
    for (const char* word : yes)
        if (EqualNoCase(text, word))
            return value = true, true;
    for (const char* word : no)
        if (EqualNoCase(text, word))
            return value = false, true;
    return false;
}

bool ParseInt64(const std::string& text, int64_t& value)
{
    if (text.empty())
        return false;
    // strtoll reports overflow through errno but does not reset it on success, so an old error
    // would spoil the result.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    // The end pointer must reach the end of the text, so "80x" is refused rather than read as 80.
    if (errno != 0 || end != text.c_str() + text.size() || !(std::isdigit((unsigned char)text.back())))
        return false;
    value = parsed;
    return true;
}

// A value in double quotes is taken without them; anything else as written.
std::string Unquote(const std::string& value)
{
    // The minimum of two characters keeps a lone quote from being taken as both the opening and
    // the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
}

std::string* TextField(ConfigSection& section, const std::string& key)
{
    // Pairs a key name with a pointer to member, so a new text key needs only a row in the table
    // below.
    struct Entry {
        const char* name;
        std::string ConfigSection::*field;
    };
    static const Entry texts[] = {
        {"BindAddr", &ConfigSection::BindAddr},         {"Home", &ConfigSection::Home},
        {"Token", &ConfigSection::Token},               {"ServerKeyFile", &ConfigSection::ServerKeyFile},
        {"ServerCertFile", &ConfigSection::ServerCertFile},
    };
    for (const Entry& entry : texts)
        if (EqualNoCase(key, entry.name))
            return &(section.*entry.field);
    return nullptr;
}

// The parser stops at BadValue but only remembers Unknown and reads on.
enum class KeyResult { Taken, Unknown, BadValue };

KeyResult SetKey(ConfigSection& section, const std::string& key, bool hasValue,
                 const std::string& value)
{
    if (EqualNoCase(key, "Https")) {
        // "Https" without '=' switches it on; Port and the text keys need a value.
        bool flag = true;
        if (hasValue && !ParseBool(value, flag))
            return KeyResult::BadValue;
        section.Https = flag;
        return KeyResult::Taken;
    }
    if (EqualNoCase(key, "Port")) {
        int64_t port = 0;
        if (!hasValue || !ParseInt64(value, port))
            return KeyResult::BadValue;
        section.Port = port;
        return KeyResult::Taken;
    }
    std::string* text = TextField(section, key);
    if (text == nullptr)
        return KeyResult::Unknown;
    // "Home" alone is refused, but "Home =" has a value, the empty one, and clears the field.
    if (!hasValue)
        return KeyResult::BadValue;
    *text = Unquote(value);
    return KeyResult::Taken;
}

// Gives at least one line, and a text ending in a line feed gives an empty last one: "a\n" becomes
// "a" and "". Joining the lines with "\n" restores the text exactly, which updateConfField relies
// on.
std::vector<std::string> SplitLines(const std::string& content)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t feed = content.find('\n', start);
        if (feed == std::string::npos) {
            lines.push_back(content.substr(start));
            return lines;
        }
        lines.push_back(content.substr(start, feed - start));
        start = feed + 1;
    }
}

}  // namespace

bool ParseConfigText(const std::string& text, const std::string& name, Configure& config,
                     std::string& error)
{
    std::vector<std::string> lines = SplitLines(text);
    bool inConfig = false;
    bool inSection = false;
    // Keeps only the first unknown name, so the message points at the earliest line.
    std::string firstUnknown;
    for (size_t number = 1; number <= lines.size(); ++number) {
        std::string line = TrimBlanks(lines[number - 1]);
        std::string where = name + ":" + std::to_string(number) + ": ";
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // A lone "[" fails here too, so the line holds at least two characters when its
            // brackets are cut off below.
            if (line.back() != ']') {
                error = where + "section header without ']'";
                return false;
            }
            std::string section = TrimBlanks(line.substr(1, line.size() - 2));
            inSection = true;
            inConfig = EqualNoCase(section, "Config");
            if (!inConfig && firstUnknown.empty())
                firstUnknown = where + "invalid section \"" + section + "\"";
            continue;
        }
        if (!inSection) {
            error = where + "key outside a section";
            return false;
        }
        // Only the first '=' separates, so "Token = a=b" gives the value "a=b".
        size_t equals = line.find('=');
        std::string key = TrimBlanks(line.substr(0, equals));
        bool hasValue = equals != std::string::npos;
        std::string value = hasValue ? TrimBlanks(line.substr(equals + 1)) : std::string();
        if (key.empty()) {
            error = where + "line without a key";
            return false;
        }
        // Lines in other sections must still have a key, but their names and values are not looked
        // at.
        if (!inConfig)
            continue;
        // Stored at once: a repeated key takes its last value, and keys read before a syntax error
        // stay in config.
        KeyResult result = SetKey(config.Config, key, hasValue, value);
        if (result == KeyResult::BadValue) {
            error = where + "invalid value for " + key;
            return false;
        }
        if (result == KeyResult::Unknown && firstUnknown.empty())
            firstUnknown = where + "invalid variable \"" + key + "\"";
    }
    // Reaching this point with an unknown name still gives false, although the known keys have
    // been stored.
    error = firstUnknown;
    return firstUnknown.empty();
}

bool ReadConfigFile(const std::string& path, Configure& config, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    // For an empty file this sets the fail bit of text, not of file, so it is read as an empty
    // configuration.
    text << file.rdbuf();
    if (file.bad()) {
        error = "read " + path + ": " + std::strerror(errno);
        return false;
    }
    return ParseConfigText(text.str(), path, config, error);
}

std::string updateConfField(const std::string& content, const std::string& section,
                            const std::string& key, const std::string& value)
{
    const std::string header = "[" + section + "]";
    const std::string newLine = key + " = " + value;
    std::vector<std::string> out;
    bool inside = false;
    bool done = false;
    for (const std::string& line : SplitLines(content)) {
        std::string trimmed = TrimBlanks(line);
        if (!trimmed.empty() && trimmed[0] == '[') {
            // The next header ends the section, so a key not yet seen has to go in before that
            // header is copied.
            if (inside && !done) {
                out.push_back(newLine);
                done = true;
            }
            // A later section of the same name also sets inside, but done keeps the key from being
            // written twice.
            inside = EqualNoCase(trimmed, header);
            out.push_back(line);
            continue;
        }
        if (inside && !done) {
            size_t equals = trimmed.find('=');
            // A line commented out as ";Port = 1" has the key ";Port", so it does not match and
            // stays.
            if (equals != std::string::npos && EqualNoCase(TrimBlanks(trimmed.substr(0, equals)), key)) {
                // Replaces the whole line: Port set to 8 turns "[Config]\nPort = 1\n" into
                // "[Config]\nPort = 8\n".
                out.push_back(newLine);
                done = true;
                continue;
            }
        }
        out.push_back(line);
    }
    if (!done) {
        // If the text ended inside the section its header is already there; otherwise the section
        // is new and needs one.
        if (!inside)
            out.push_back(header);
        out.push_back(newLine);
    }
    std::string joined;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i > 0)
            joined += "\n";
        joined += out[i];
    }
    return joined;
}
