/*
 * Answers requests with files from the web home and fills in their include directives. handleFile
 * passes the path to Locate, which checks it as text, then to ReadInside, which checks it again
 * with links resolved, and then to Expand. Expand calls Include for a directive, and Include goes
 * through the same two checks before calling Expand on the file it found. The stack of resolved
 * paths handed along holds the files now open, which is how loops and excessive depth are noticed.
 * The methods are const and change no member, so a request's state lives in its arguments.
 */
#include "console/web/static_pages.h"

#include "console/web/front_log.h"
#include "console/web/path_text.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr const char* kIncludeEnd = "-->";

// Extensions are kept in lower case, because ContentTypeFor lowers the name's extension before
// comparing.
struct MediaType {
    const char* extension;
    const char* type;
};

// The usual extension-to-type table; ".shtml" is deliberately absent.
const MediaType kMediaTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

// Compares text only, so path must already be clean. The slash after the root matters: with root
// "/web", "/web/a" is inside but "/webs/a" is not.
bool InsideFolder(const std::string& path, const std::string& folder)
{
    std::string root = CleanPath(folder);
    // Appending a slash to "/" would give "//", which no clean path starts with.
    if (root == "/")
        return true;
    return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

void SetPageHeaders(httplib::Response& response, const std::string& file)
{
    std::string extension = FileExtension(file);
    response.set_header("Content-Type", ContentTypeFor(extension));
    if (WantsNoCache(extension)) {
        response.set_header("Cache-Control", "no-store, no-cache, must-revalidate");
        response.set_header("Pragma", "no-cache");
    }
}

}  // namespace

std::string FileExtension(const std::string& name)
{
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    return name.substr(dot);
}

std::string ContentTypeFor(const std::string& extension)
{
    // Only the exact ".css" gets the type without a charset; ".CSS" goes on to the table and gets
    // one.
    if (extension == ".css")
        return "text/css";
    std::string lower = extension;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const MediaType& entry : kMediaTypes)
        if (lower == entry.extension)
            return entry.type;
    // Reached by ".shtml", by names without an extension and by anything else the table lacks.
    return "text/html";
}

// Case counts here, unlike in ContentTypeFor: ".HTML" is sent as HTML but without the no-cache
// headers.
bool WantsNoCache(const std::string& extension)
{
    return extension.empty() || extension == ".shtml" || extension == ".html" || extension == ".js";
}

StaticPages::StaticPages(std::string home) : home_(std::move(home)) {}

void StaticPages::fhandle(const httplib::Request& request, httplib::Response& response) const
{
    handleFile(request.path, response, "\t");
}

// Drops one leading slash and joins the rest to the home, so include names also start from the
// home, not from the including file's folder.
StaticPages::Located StaticPages::Locate(const std::string& path) const
{
    std::string relative = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    Located located;
    located.file = JoinPath(home_, relative);
    // A zero byte would end the name at the system call: never inside.
    located.inside = InsideFolder(located.file, home_) && relative.find('\0') == std::string::npos;
    // An empty path and any folder below the home both give the home's own default document. A
    // path outside is never looked up on disk here.
    if (located.inside && (relative.empty() || isDir(located.file)))
        located.file = JoinPath(home_, kDefaultDocument);
    return located;
}

// Locate has seen only the text, and a symbolic link inside the home can still lead elsewhere, so
// both sides are resolved before they are compared. realFile is handed back because the include
// stack identifies files by it.
bool StaticPages::ReadInside(const std::string& file, std::string& realFile, std::string& content,
                             const std::string& indent) const
{
    realFile = RealPath(file);
    std::string realHome = RealPath(home_);
    if (!realFile.empty() && !realHome.empty() && !InsideFolder(realFile, realHome)) {
        FrontLog(indent + "ERROR: Refused a link out of the web home: " + LogSafe(file));
        return false;
    }
    if (realFile.empty() || !ReadWholeFile(realFile, content)) {
        FrontLog(indent + "ERROR: Could not read " + LogSafe(file));
        return false;
    }
    return true;
}

void StaticPages::handleFile(const std::string& path, httplib::Response& response, const std::string& indent) const
{
    Located located = Locate(path);
    if (!located.inside) {
        FrontLog(indent + "ERROR: Refused a path out of the web home: " + LogSafe(path));
        response.status = 403;
        response.set_content("403 Forbidden\n", "text/plain");
        return;
    }
    // Set before the read, so the 404 for a missing page keeps its no-cache headers.
    SetPageHeaders(response, located.file);
    std::string realFile;
    std::string content;
    std::string body;
    // A page that is not there is not an empty page: a link that went
    // wrong must show as one.
    if (!ReadInside(located.file, realFile, content, indent)) {
        response.status = 404;
        response.set_content("404 page not found\n", "text/plain");
        return;
    }
    // The page itself is the first entry, so a page that includes itself is caught as a loop.
    std::vector<std::string> stack = {realFile};
    Expand(content, body, indent, stack);
    response.status = 200;
    response.body = std::move(body);
}

// Copies the text before the first directive, then handles one piece per directive. For
// a<!--#include file="x" -->b it writes "a", the piece is x" -->b with the quote at 1 and the end
// at 3, Include gets "x", and copying resumes at 3 + 3 = 6 with "b".
void StaticPages::Expand(const std::string& content, std::string& out, const std::string& indent,
                         std::vector<std::string>& stack) const
{
    const std::string directive = kIncludeDirective;
    size_t start = content.find(directive);
    out.append(content, 0, start);
    while (start != std::string::npos) {
        size_t pieceStart = start + directive.size();
        size_t next = content.find(directive, pieceStart);
        // The piece stops at the next directive, so one that lacks its end cannot swallow the one
        // after it.
        std::string piece = content.substr(pieceStart, next == std::string::npos ? std::string::npos : next - pieceStart);
        size_t end = piece.find(kIncludeEnd);
        if (end == std::string::npos) {
            // An unterminated directive is sent as it stands.
            out += directive + piece;
        } else {
            size_t quote = piece.find('"');
            // Without a closing quote before the end mark there is no name to include, and the
            // directive is dropped.
            if (quote != std::string::npos && quote < end)
                Include(piece.substr(0, quote), out, indent + "\t", stack);
            out.append(piece, end + std::char_traits<char>::length(kIncludeEnd), std::string::npos);
        }
        start = next;
    }
}

// A refused or unreadable include adds a log line and no text; the rest of the page is still sent
// with status 200.
void StaticPages::Include(const std::string& name, std::string& out, const std::string& indent,
                          std::vector<std::string>& stack) const
{
    Located located = Locate(name);
    if (!located.inside) {
        FrontLog(indent + "ERROR: Refused a path out of the web home: " + LogSafe(name));
        return;
    }
    // The stack also counts the page, so 16 levels of includes are allowed below it and the 17th
    // is refused.
    if (static_cast<int>(stack.size()) > kMaxIncludeDepth) {
        FrontLog(indent + "ERROR: Includes nested too deep at " + LogSafe(located.file));
        return;
    }
    std::string realFile;
    std::string content;
    if (!ReadInside(located.file, realFile, content, indent))
        return;
    // Resolved paths are compared, so a loop through a link under another name is found too.
    // Including one file twice in a row is allowed, as it has left the stack by then.
    if (std::find(stack.begin(), stack.end(), realFile) != stack.end()) {
        FrontLog(indent + "ERROR: Include loop at " + LogSafe(located.file));
        return;
    }
    stack.push_back(realFile);
    Expand(content, out, indent, stack);
    // Restores the stack for the next directive of the including file.
    stack.pop_back();
}
