// Every file targetd creates or writes is opened through the locked opener
// (platform/locked_open.h), so it is locked from the moment it exists: an
// open(2), creat, fopen for writing, CreateFile or guarded open that writes,
// anywhere in src, fails here unless it is the opener's own machinery or a
// file on the short list below, which serves no data.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The layers the opener stands on: they open what it asks for.
const char* const kBeneathTheOpener[] = {
    "platform/locked_open.cpp",  // the opener
    "platform/path_guard.cpp",   // the guarded open it calls for client paths
    "platform/beneath_open.cpp", // the service's confined open, one component at a time
    "service/path_confinement.cpp",
    "platform/winfile.cpp",      // the handle layer's CreateFile and OpenFileHandle themselves
    "platform/pal_file.cpp",     // PAL_CreateFile over CreateFile (its callers are scanned)
};

// Files that are not served data, each with its reason.
struct Allowed {
    const char* file;
    const char* reason;
};
const Allowed kAllowed[] = {
    {"eventlog/log_file.cpp", "the text logs (appended under flock, rotated)"},
    {"common/xml_settings.cpp", "the XML settings file, written whole to a temporary and renamed"},
    {"configdb/pagecipher_vfs.cpp", "the settings database's files, opened by SQLite's own locking"},
    {"replication/partner_claim_records.cpp", "the record of partner claims, written whole and renamed"},
    {"replication/partner_source.cpp", "the list of former partners to release, written whole and renamed"},
    {"platform/hostdisks.cpp", "a host block device probed for its partitions (held by its own flock)"},
    {"platform/pmmap.cpp", "a mapping's own scratch file, made and removed by the mapping"},
    {"platform/copyfile.cpp", "CopyFile: copies of settings and exports, never a served file"},
    {"vhd/vhd_image.cpp", "a VHD opened only to be read (a parent, a probe): no lock stands in another's way; a "
                          "served image's parents are read-locked with the target's files"},
    {"console/", "webconsole: its settings, certificates and logs; it serves no data"},
};

bool Listed(const std::string& relative, const char* entry)
{
    const std::string e(entry);
    return e.back() == '/' ? relative.rfind(e, 0) == 0 : relative == e;
}

// The source with comments and string contents blanked (a string's quotes
// stay, so an fopen mode is still read from the raw text).
std::string WithoutComments(const std::string& text)
{
    std::string out = text;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out.compare(i, 2, "//") == 0) {
            while (i < out.size() && out[i] != '\n') out[i++] = ' ';
        } else if (out.compare(i, 2, "/*") == 0) {
            const size_t end = out.find("*/", i + 2);
            const size_t stop = end == std::string::npos ? out.size() : end + 2;
            for (; i < stop; ++i)
                if (out[i] != '\n') out[i] = ' ';
        } else if (out[i] == '"') {
            for (++i; i < out.size() && out[i] != '"'; ++i)
                if (out[i] == '\\') ++i;
        } else if (out[i] == '\'' && i + 2 < out.size()) {
            i += out[i + 1] == '\\' ? 3 : 2;
        }
    }
    return out;
}

// The argument text of the call whose '(' is at open.
std::string Arguments(const std::string& code, size_t open)
{
    int depth = 0;
    for (size_t i = open; i < code.size(); ++i) {
        if (code[i] == '(') ++depth;
        if (code[i] == ')' && --depth == 0) return code.substr(open + 1, i - open - 1);
    }
    return code.substr(open + 1);
}

// Whether a call opens for writing, from its arguments: write flags named,
// a writing fopen mode, a Win32 create, or flags it cannot see (a variable),
// which may write.
bool Writes(const std::string& call, const std::string& args)
{
    static const std::regex kWriteFlags(R"(\b(O_CREAT|O_RDWR|O_WRONLY|O_TRUNC|O_APPEND|O_TMPFILE)\b)");
    if (std::regex_search(args, kWriteFlags)) return true;
    if (call == "fopen" || call == "fdopen" || call == "freopen") {
        static const std::regex kWriteMode(R"(,\s*"[^"]*[wa+][^"]*")");
        return std::regex_search(args, kWriteMode) || args.find('"') == std::string::npos;
    }
    if (call == "CreateFile" || call == "PAL_CreateFile" || call == "creat" || call == "mkstemp" ||
        call == "mkostemp" || call == "CopyFile" || call == "ofstream" || call == "fstream")
        return true;
    // open(2) style: read-only when the flags say so plainly.
    return args.find("O_RDONLY") == std::string::npos && args.find("O_PATH") == std::string::npos;
}

// The openings for writing that do not go through the opener, as
// "name:line: text".
std::vector<std::string> Bypasses(const std::string& name, const std::string& text)
{
    static const std::regex kCall(
        R"((^|[^A-Za-z0-9_.>:])(?:::|std::)?(open|open64|openat|openat2|creat|fopen|fdopen|freopen|mkstemp|mkostemp|)"
        R"(OpenFileHandle|OpenGuardedFileHandle|PAL_OpenGuardedFile|CreateFile|PAL_CreateFile|CopyFile|ofstream|)"
        R"(fstream)\s*(\(|\s+[A-Za-z_]\w*\s*\())");
    const std::string code = WithoutComments(text);
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), kCall); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const std::string call = m[2].str();
        const size_t paren = code.find('(', static_cast<size_t>(m.position(2)));
        // A declaration or definition of the name, not a call.
        const std::string before = code.substr(0, static_cast<size_t>(m.position(2)));
        const size_t lineStart = before.rfind('\n') + 1;
        const std::string head = before.substr(lineStart);
        if (std::regex_search(head, std::regex(R"(\b(int|HANDLE|BOOL|void|FILE\*|bool|auto)\s*[&*]?\s*$)")) &&
            call != "ofstream" && call != "fstream")
            continue;
        const std::string args = Arguments(text, paren);
        // open(2) takes a path and flags: one argument is a variable of that name.
        if (call.rfind("open", 0) == 0 && args.find(',') == std::string::npos) continue;
        if (!Writes(call, args)) continue;
        const size_t line = static_cast<size_t>(std::count(code.begin(), code.begin() + m.position(2), '\n')) + 1;
        const size_t end = text.find('\n', lineStart);
        found.push_back(name + ":" + std::to_string(line) + ": " + text.substr(lineStart, end - lineStart));
    }
    return found;
}

std::string Read(const fs::path& file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(FileOpenerGuard, EveryWritingOpenInTheTreeGoesThroughTheLockedOpener)
{
    const fs::path root = fs::path(SOURCE_ROOT) / "src";
    ASSERT_TRUE(fs::is_directory(root)) << "the sources are not at " << root;
    size_t read = 0;
    std::vector<std::string> found;
    std::vector<std::string> unusedAllowances;
    for (const Allowed& allowed : kAllowed) unusedAllowances.push_back(allowed.file);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const fs::path& file = entry.path();
        if (file.extension() != ".cpp" && file.extension() != ".h") continue;
        ++read;
        const std::string relative = fs::relative(file, root).generic_string();
        bool skip = false;
        for (const char* beneath : kBeneathTheOpener) skip = skip || Listed(relative, beneath);
        if (skip) continue;
        const std::vector<std::string> hits = Bypasses(relative, Read(file));
        bool allowed = false;
        for (const Allowed& a : kAllowed)
            if (Listed(relative, a.file)) {
                allowed = true;
                if (!hits.empty()) std::erase(unusedAllowances, std::string(a.file));
            }
        if (!allowed) found.insert(found.end(), hits.begin(), hits.end());
    }
    EXPECT_GT(read, 300u) << "too few sources read to judge";
    std::ostringstream list;
    for (const std::string& hit : found) list << hit << "\n";
    EXPECT_TRUE(found.empty()) << "files opened for writing without the lock; open them through OpenLockedFile "
                                  "(platform/locked_open.h):\n"
                               << list.str();
    std::ostringstream stale;
    for (const std::string& file : unusedAllowances) stale << file << "\n";
    EXPECT_TRUE(unusedAllowances.empty()) << "allowances that no longer open anything; drop them:\n" << stale.str();
}

// The scanner itself: each bypass is found, each look or locked open is not.
TEST(FileOpenerGuard, TheScannerFindsADeliberateBypass)
{
    struct Case {
        const char* snippet;
        bool bypass;
    };
    const Case cases[] = {
        {"int fd = ::open(path, O_RDWR | O_CREAT, 0600);", true},
        {"int fd = open(path.c_str(),\n    O_WRONLY | O_TRUNC);", true},
        {"FILE* f = std::fopen(p, \"w\");", true},
        {"FILE* f = fopen(p, \"r+\");", true},
        {"int fd = creat(p, 0600);", true},
        {"HANDLE h = OpenGuardedFileHandle(p, flags, 0600);", true},
        {"int fd = PAL_OpenGuardedFile(p, O_RDWR | O_CLOEXEC, 0);", true},
        {"HANDLE h = CreateFile(p, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);", true},
        {"std::ofstream out(p);", true},
        {"int fd = openat(dir, name, O_RDWR);", true},
        {"int fd = ::open(path, O_RDONLY | O_CLOEXEC);", false},
        {"FILE* f = fopen(p, \"re\");", false},
        {"int fd = OpenLockedFile(p, O_RDWR | O_CREAT, 0600);", false},
        {"HANDLE h = OpenLockedFileHandle(p, O_RDWR, 0600);", false},
        {"// int fd = ::open(path, O_RDWR);", false},
        {"m_file.open(O_RDWR);", false},
        {"int PAL_OpenGuardedFile(const char* path, int flags, unsigned int mode);", false},
        {"int CWinFile::CreateFile(DWORD disposition, DWORD flags, DWORD* created)", false},
        {"std::shared_lock<std::shared_mutex> open(m_gate->lock);", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(!Bypasses("snippet.cpp", c.snippet).empty(), c.bypass) << c.snippet;
}
