// The mail settings record and its file "Smtp.xml".
#include "mailnotify/mailnotify.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <tinyxml.h>

#include "common/xml_settings.h"
#include "platform/winbase.h"
#include "platform/wstring16.h"

SMTP_HEADER SmtpMessage = {};

namespace {

constexpr uint32_t kInvalidParameter = 87;
// The file holds the SMTP password.
constexpr mode_t kSettingsMode = 0600;

std::string g_settingsFile;

std::string SettingsFile() {
    if (!g_settingsFile.empty()) return g_settingsFile;
    char path[PATH_MAX] = {};
    GetModuleFileName(nullptr, path, sizeof(path));
    ExtractFolder(path);
    return std::string(path) + "/" + kMailSettingsFileName;
}

// Text a setting may hold: no control characters. The server is a host
// name or a dotted IPv4 address.
bool PlainText(const char* text) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c)
        if (*c < 0x20 || *c == 0x7f) return false;
    return true;
}

bool HostText(const char* text) {
    for (const char* c = text; *c; ++c)
        if (!isalnum(static_cast<unsigned char>(*c)) && *c != '.' && *c != '-') return false;
    return true;
}

// A record from a client is stored only when every field holds what it
// means: the switch 0 or 1, texts without control characters.
bool Acceptable(const SMTP_HEADER& header) {
    if (header.EnableNotify != 0 && header.EnableNotify != 1) return false;
    if (!HostText(header.SmtpServer)) return false;
    for (const char* field : {header.LoginName, header.Password, header.From, header.To, header.Cc, header.Bcc})
        if (!PlainText(field)) return false;
    return true;
}

}  // namespace

extern "C" void SmtpSetSettingsFile(const char* path) {
    g_settingsFile = path != nullptr ? path : "";
}

extern "C" uint32_t SmtpLoad() {
    memset(&SmtpMessage, 0, sizeof(SmtpMessage));
    std::string file = SettingsFile();
    CXml xml(file.data(), nullptr);
    TiXmlElement* root = nullptr;
    xml.GetRoot(&root);
    if (root == nullptr) {
        SmtpMessage.SmtpPort = SMTP_DEFAULT_PORT;
        return 0;
    }
    int enable = 0, port = 0, authorization = 0;
    xml.GetAttributeLong(root, "EnableNotify", &enable);
    xml.GetAttribute(root, "SmtpServer", SmtpMessage.SmtpServer, SMTP_TEXT_LENGTH);
    xml.GetAttributeLong(root, "SmtpPort", &port);
    xml.GetAttributeLong(root, "Authorization", &authorization);
    xml.GetAttribute(root, "LoginName", SmtpMessage.LoginName, SMTP_TEXT_LENGTH);
    xml.GetAttribute(root, "Password", SmtpMessage.Password, SMTP_TEXT_LENGTH);
    xml.GetAttribute(root, "From", SmtpMessage.From, SMTP_TEXT_LENGTH);
    xml.GetAttribute(root, "To", SmtpMessage.To, SMTP_TEXT_LENGTH);
    xml.GetAttribute(root, "Cc", SmtpMessage.Cc, SMTP_TEXT_LENGTH);
    xml.GetAttribute(root, "Bcc", SmtpMessage.Bcc, SMTP_TEXT_LENGTH);
    SmtpMessage.EnableNotify = enable;
    SmtpMessage.Authorization = authorization;
    SmtpMessage.SmtpPort = static_cast<USHORT>(port);
    if (SmtpMessage.SmtpPort == 0) SmtpMessage.SmtpPort = SMTP_DEFAULT_PORT;
    return 0;
}

extern "C" uint32_t SmtpSave() {
    std::string file = SettingsFile();
    CXml xml(file.data(), nullptr);
    TiXmlElement* root = nullptr;
    xml.GetRoot(&root);
    if (root == nullptr) return 0;
    xml.SetAttributeLong(root, "EnableNotify", SmtpMessage.EnableNotify);
    xml.SetAttribute(root, "SmtpServer", SmtpMessage.SmtpServer);
    xml.SetAttributeLong(root, "SmtpPort", SmtpMessage.SmtpPort);
    xml.SetAttributeLong(root, "Authorization", SmtpMessage.Authorization);
    xml.SetAttribute(root, "LoginName", SmtpMessage.LoginName);
    xml.SetAttribute(root, "Password", SmtpMessage.Password);
    xml.SetAttribute(root, "From", SmtpMessage.From);
    xml.SetAttribute(root, "To", SmtpMessage.To);
    xml.SetAttribute(root, "Cc", SmtpMessage.Cc);
    xml.SetAttribute(root, "Bcc", SmtpMessage.Bcc);
    xml.Save(file.c_str(), kSettingsMode);
    return 0;
}

extern "C" uint32_t smtpgetheader(void* buffer, uint32_t length) {
    if (buffer == nullptr || length < sizeof(SMTP_HEADER)) return kInvalidParameter;
    SMTP_HEADER copy = SmtpMessage;
    // The password never leaves the plug-in.
    memset(copy.Password, 0, sizeof(copy.Password));
    memcpy(buffer, &copy, sizeof(copy));
    return 0;
}

extern "C" uint32_t smtpsetheader(const void* buffer, uint32_t length) {
    if (buffer == nullptr || length < sizeof(SMTP_HEADER)) return kInvalidParameter;
    SMTP_HEADER incoming;
    memcpy(&incoming, buffer, sizeof(incoming));
    // Readers only ever see a blanked password, so an empty one sent back
    // means "keep the stored one".
    if (incoming.Password[0] == '\0') {
        memcpy(incoming.Password, SmtpMessage.Password, sizeof(incoming.Password));
    }
    // A field from outside that fills its 256 bytes has no terminator: it
    // is refused whole, never stored cut to another address or secret.
    for (const char* field : {incoming.SmtpServer, incoming.LoginName, incoming.Password, incoming.From,
                              incoming.To, incoming.Cc, incoming.Bcc}) {
        if (strnlen(field, SMTP_TEXT_LENGTH) == SMTP_TEXT_LENGTH) return kInvalidParameter;
    }
    memset(incoming.Padding, 0, sizeof(incoming.Padding));
    if (!Acceptable(incoming)) return kInvalidParameter;
    SmtpMessage = incoming;
    return SmtpSave();
}
