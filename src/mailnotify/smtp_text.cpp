// Error texts, base64 and the text checks that keep caller and settings
// text from adding SMTP headers or commands.
#include "mailnotify/smtp_client.h"

#include <cstring>

namespace {

// Turns ECSmtp error numbers into texts, converts to and from base64, and guards the text that
// goes into the SMTP dialogue. The functions keep no state beyond constant tables, so they can be
// called in any order. Both base64 directions use one alphabet: the encoder indexes it and the
// decoder searches it through Base64Value. SmtpIsValidMailbox only judges an address, while
// SmtpHeaderText returns a cleaned copy that has to be used in place of the input.
struct ErrorText {
    int number;
    const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {100, "Unable to initialise winsock2"},
    {101, "Wrong version of the winsock2"},
    {102, "Function send() failed"},
    {103, "Function recv() failed"},
    {104, "Function connect failed"},
    {105, "Unable to determine remote server"},
    {106, "Invalid winsock2 socket"},
    {107, "Function hostname() failed"},
    {108, "Function ioctlsocket() failed"},
    // The connection to the SMTP server failed while it was being made or awaited.
    {109, "The SMTP server could not be reached (the connection was refused or broke off)"},
    {110, "Improper IPv4 address"},
    {200, "Undefined message header"},
    {201, "Undefined mail sender"},
    {202, "Undefined message subject"},
    {203, "Undefined at least one reciepent"},
    {204, "Undefined user login"},
    {205, "Undefined user password"},
    {206, "Undefined recipent mail"},
    {300, "Server returned error after sending MAIL FROM"},
    {301, "Server returned error after sending EHLO"},
    {302, "Server returned error after sending AUTH LOGIN"},
    {303, "Server returned error after sending DATA"},
    {304, "Server returned error after sending QUIT"},
    {305, "Server returned error after sending RCPT TO"},
    {306, "Error in message body"},
    {400, "Server has closed the connection"},
    {401, "Server is not ready"},
    {402, "Server not responding"},
    {403, "The SMTP server did not take the connection within 10 s"},
    {404, "File not exist"},
    {405, "Message is too big"},
    {406, "Bad login or password"},
    {407, "Undefined xyz SMTP response"},
    {408, "Lack of memory"},
    {409, "time() error"},
    {410, "RecvBuf is empty"},
    {411, "SendBuf is empty"},
    {412, "Specified line number is out of message size"},
};

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// RFC 5321 limits of a mailbox.
constexpr size_t kMailboxMax = 254;
constexpr size_t kLocalPartMax = 64;

// strchr also finds the terminating zero, so without the '\0' test a zero byte would decode as 64.
int Base64Value(char c) {
    const char* at = strchr(kBase64Alphabet, c);
    return (c != '\0' && at != nullptr) ? static_cast<int>(at - kBase64Alphabet) : -1;
}

}  // namespace

std::string ECSmtp::GetErrorText() const {
    if (error_ == 0) return "";
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.number == error_) return entry.text;
    }
    return "Undefined error id";
}

std::string base64_encode(const uint8_t* data, uint32_t length) {
    std::string out;
    // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((static_cast<size_t>(length) + 2) / 3 * 4);
    for (uint32_t i = 0; i < length; i += 3) {
        // The bytes "Ma" make the chunk 0x4D6100, whose 6-bit groups 19, 22 and 4 give "TWE"; the
        // missing third byte becomes '='.
        uint32_t chunk = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < length) chunk |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < length) chunk |= data[i + 2];
        out += kBase64Alphabet[(chunk >> 18) & 63];
        out += kBase64Alphabet[(chunk >> 12) & 63];
        out += i + 1 < length ? kBase64Alphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < length ? kBase64Alphabet[chunk & 63] : '=';
    }
    return out;
}

std::string base64_decode(const std::string& text) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value = Base64Value(c);
        if (value < 0) continue;  // padding, line breaks and stray bytes
        // Older bits may run off the top, as only the low count bits are still unused, at most 10
        // of them. "TWE=" reaches 12 bits and yields 'M', then 10 and yields 'a'; the 2 left over
        // are dropped.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

bool SmtpIsValidMailbox(const std::string& mail) {
    if (mail.empty() || mail.size() > kMailboxMax) return false;
    size_t at = mail.find('@');
    // The index of '@' equals the length of the local part: 64 passes, 65 fails.
    if (at == std::string::npos || at == 0 || at > kLocalPartMax || at + 1 == mail.size()) {
        return false;
    }
    if (mail.find('@', at + 1) != std::string::npos) return false;
    for (unsigned char c : mail) {
        // Refuses spaces, control bytes and everything outside ASCII. CR and LF are among them, so
        // an address cannot end its command line and start another.
        if (c <= ' ' || c >= 0x7F) return false;
        // A zero byte has already been refused above, so strchr cannot match its own terminator
        // here.
        if (strchr("<>()[],;:\"\\", c) != nullptr) return false;
    }
    return true;
}

std::string SmtpHeaderText(const char* text) {
    std::string out = text != nullptr ? text : "";
    for (char& c : out) {
        // Where char is signed, UTF-8 bytes would be negative and fall below ' '; as unsigned they
        // pass unchanged.
        unsigned char u = static_cast<unsigned char>(c);
        // Each control byte becomes one space, so "Hi\r\nBcc: x" stays a single header line with
        // two spaces after "Hi".
        if (u < ' ' || u == 0x7F) c = ' ';
    }
    return out;
}
