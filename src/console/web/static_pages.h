// The console's static pages: files of the web home, with server-side
// include directives expanded as they are sent. Every path, requested or
// included, stays inside the web home.
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

constexpr const char* kDefaultDocument = "dashboard.shtml";
// "<!--#include file=" and the opening double quote.
constexpr const char* kIncludeDirective = "<!--#include file=\"";
// Nesting deeper than this is cut off: includes may nest, but never forever.
constexpr int kMaxIncludeDepth = 16;

// The extension of a file name: from its last "." after the last "/", with
// the ".", or empty.
std::string FileExtension(const std::string& name);

// "Content-Type" of a file with that extension.
std::string ContentTypeFor(const std::string& extension);

// True for the extensions whose files are sent with no-cache headers.
bool WantsNoCache(const std::string& extension);

class StaticPages {
public:
    // home is the web home folder, ending in "/".
    explicit StaticPages(std::string home);

    // The route handler of every path no other route takes.
    void fhandle(const httplib::Request& request, httplib::Response& response) const;

    // The page for a request path, includes expanded; status 403 for a path
    // that leads outside the web home, 200 otherwise (an unreadable file
    // gives an empty body).
    void handleFile(const std::string& path, httplib::Response& response, const std::string& indent) const;

private:
    struct Located {
        std::string file;
        bool inside = false;
    };
    // The file a request or include path names, and whether it lies inside
    // the web home as text.
    Located Locate(const std::string& path) const;
    // The content of a file inside the web home (links resolved inside it
    // too); false when it cannot be read or leads outside.
    bool ReadInside(const std::string& file, std::string& realFile, std::string& content,
                    const std::string& indent) const;
    // Writes content to out with every include directive replaced by the
    // included file; stack holds the files being expanded.
    void Expand(const std::string& content, std::string& out, const std::string& indent,
                std::vector<std::string>& stack) const;
    void Include(const std::string& name, std::string& out, const std::string& indent,
                 std::vector<std::string>& stack) const;

    std::string home_;
};
