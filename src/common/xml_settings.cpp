/*
 * Keeps one TinyXML document in memory for the object's life: the constructor loads it or falls
 * back to an empty services root, the accessors walk and change that tree, and Save prints it
 * whole to disk. Changes stay in memory until Save is called. The int results do not signal a
 * missing attribute, an index past the end or a failed write, so callers preset their outputs and
 * check returned pointers for null.
 */
#include "common/xml_settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

namespace {

constexpr const char* kDefaultDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><services/>";
// Longest integer text looked at; longer text is cut before scanning.
constexpr size_t kLongTextMax = 31;

// write may take only part of the data, so the loop moves on by what was taken; an interrupted
// call is repeated, and a zero result counts as failure rather than looping for ever.
bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Writes beside the target and renames over it, so a crash mid-write never
// leaves a truncated settings file behind.
void WriteFileReplacing(const char* path, const std::string& text, mode_t mode) {
    // The same directory as the target, so the rename stays within one file system.
    std::string temp = std::string(path) + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return;
    // An older temp file may carry looser bits than asked for; only ever
    // tighten, so the default mode still honours the umask.
    struct stat st {};
    // The mode given to open counts only for a file it creates. A leftover temp file at 0644 with
    // mode 0600 has the extra bits 044 and becomes 0600; a new one at 0644 with mode 0666 has none
    // and is left alone. The rename carries these bits to the target.
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~mode) != 0) fchmod(fd, st.st_mode & mode & 07777);
    // Flushed before the rename, so the target's name is not switched to data still unwritten.
    bool ok = WriteAll(fd, text.data(), text.size()) && fdatasync(fd) == 0;
    close(fd);
    if (!ok || rename(temp.c_str(), path) != 0) unlink(temp.c_str());
}

}  // namespace

CXml::CXml(char* path, char* /*defaultDocument*/)
    : path_{}, document_(new TiXmlDocument()), root_(nullptr), ready_(0) {
    if (path != nullptr) {
        strncpy(path_, path, sizeof(path_) - 1);
    }
    // Loads from the caller's full path; path_ holds a copy cut to its field. A missing file and a
    // malformed one end alike, in the default document.
    bool loaded = path != nullptr && document_->LoadFile(path, TIXML_DEFAULT_ENCODING);
    if (!loaded) {
        // Drops nodes read before a parse error, which would otherwise stay ahead of the default
        // root.
        document_->Clear();
        document_->ClearError();
        document_->Parse(kDefaultDocument, nullptr, TIXML_DEFAULT_ENCODING);
        loaded = !document_->Error();
    }
    ready_ = loaded ? 1 : 0;
    root_ = document_->FirstChildElement();
}

CXml::~CXml() { delete document_; }

BOOL CXml::GetReady() { return ready_; }

int CXml::GetRoot(TiXmlElement** out) {
    *out = root_;
    return 0;
}

// Counts nodes of every kind, comments and text included, to match GetChildNode's index: an
// element, a comment and an element give 3, and index 1 yields null.
uint32_t CXml::GetChildCount(TiXmlElement* parent) {
    uint32_t count = 0;
    for (TiXmlNode* node = parent->FirstChild(); node != nullptr; node = node->NextSibling()) {
        ++count;
    }
    return count;
}

int CXml::GetChildNode(TiXmlElement* parent, uint32_t index, TiXmlElement** out) {
    TiXmlNode* node = parent->FirstChild();
    for (uint32_t i = 0; i < index && node != nullptr; ++i) node = node->NextSibling();
    *out = node != nullptr ? node->ToElement() : nullptr;
    return 0;
}

int CXml::AppendChild(TiXmlElement* parent, char* name, TiXmlElement** out) {
    TiXmlElement element(name != nullptr ? name : "");
    // InsertEndChild adds a copy that the parent owns, so the pointer handed out outlives the
    // local element.
    TiXmlNode* added = parent->InsertEndChild(element);
    *out = added != nullptr ? added->ToElement() : nullptr;
    return 0;
}

int CXml::RemoveChild(TiXmlElement* parent, TiXmlElement* child) {
    // TinyXML deletes the removed child, so the caller's pointer to it is dead afterwards.
    parent->RemoveChild(child);
    return 0;
}

int CXml::SetAttribute(TiXmlElement* element, const char* name, const char* value) {
    element->SetAttribute(name, value != nullptr ? value : "");
    return 0;
}

int CXml::GetAttribute(TiXmlElement* element, const char* name, char* out) {
    return GetAttribute(element, name, out, CXML_TEXT_LENGTH);
}

int CXml::GetAttribute(TiXmlElement* element, const char* name, char* out, size_t outSize) {
    const char* value = element->Attribute(name);
    // A zero size must stop here, since outSize - 1 would wrap round to a huge length.
    if (value == nullptr || outSize == 0) return 0;
    size_t length = strnlen(value, outSize - 1);
    memcpy(out, value, length);
    out[length] = '\0';
    return 0;
}

int CXml::SetAttributeLong(TiXmlElement* element, const char* name, int value) {
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    element->SetAttribute(name, text);
    return 0;
}

int CXml::GetAttributeLong(TiXmlElement* element, const char* name, int* out) {
    char text[kLongTextMax + 1] = {};
    const char* value = element->Attribute(name);
    if (value == nullptr) return 0;
    strncpy(text, value, kLongTextMax);
    // strtol rather than sscanf: an out-of-range number is refused instead
    // of being undefined.
    char* end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 10);
    // Where long has 64 bits, 3000000000 passes strtol and is refused only by the INT_MAX test.
    // Trailing text is accepted: "12abc" gives 12. A refusal leaves *out untouched.
    if (end == text || errno == ERANGE || number < INT_MIN || number > INT_MAX) return 0;
    *out = static_cast<int>(number);
    return 0;
}

int CXml::Save(const char* path) { return Save(path, 0666); }

int CXml::Save(const char* path, mode_t mode) {
    if (path == nullptr) return 0;
    TiXmlPrinter printer;
    document_->Accept(&printer);
    WriteFileReplacing(path, std::string(printer.CStr(), printer.Size()), mode);
    return 0;
}

int CXml::GetAttribute(TiXmlElement*, const char*, uint8_t*, uint32_t*) { return -1; }
int CXml::SetAttribute(TiXmlElement*, const char*, uint8_t*, uint32_t) { return -1; }
int CXml::SetNodeValue(TiXmlElement*, const char*) { return 0; }
int CXml::SetNodeValue(TiXmlElement*, uint32_t) { return 0; }
int CXml::GetNodeValue(TiXmlElement*, char*) { return 0; }
int CXml::GetNodeValueLong(TiXmlElement*) { return 0; }
int CXml::DeleteAllNode(TiXmlElement*) { return 0; }
