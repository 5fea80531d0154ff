#include "iscsi/iscsi_names.h"

#include <cstring>
#include <string_view>

namespace {

bool IsAsciiAlnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool AllHex(std::string_view text)
{
    for (unsigned char c : text)
        if (!IsHex(c)) return false;
    return true;
}

// Length of the well-formed UTF-8 sequence of a non-ASCII character at the
// start of text (no overlong forms, surrogates or values past U+10FFFF); 0
// when it is not one.
size_t Utf8SequenceLength(std::string_view text)
{
    unsigned char lead = static_cast<unsigned char>(text[0]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || text.size() < length) return 0;
    for (size_t i = 1; i < length; i++)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
    unsigned char second = static_cast<unsigned char>(text[1]);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second >= 0x90) return 0;  // past U+10FFFF
    return length;
}

// Letters, digits, '-', '.', ':' and non-ASCII characters in UTF-8.
bool NameCharacters(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (!IsAsciiAlnum(c) && c != '-' && c != '.' && c != ':') return false;
            i++;
            continue;
        }
        size_t length = Utf8SequenceLength(text.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// A reversed domain name: labels of letters, digits and '-', none empty.
bool ReversedDomain(std::string_view text)
{
    if (text.empty()) return false;
    size_t labelLength = 0;
    for (unsigned char c : text) {
        if (c == '.') {
            if (labelLength == 0) return false;
            labelLength = 0;
        } else if (IsAsciiAlnum(c) || c == '-') {
            labelLength++;
        } else {
            return false;
        }
    }
    return labelLength != 0;
}

// "iqn." yyyy-mm "." reversed domain [":" unique part].
bool QualifiedName(std::string_view rest)
{
    if (rest.size() < 8 || rest[4] != '-' || rest[7] != '.') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6})
        if (rest[i] < '0' || rest[i] > '9') return false;
    int month = (rest[5] - '0') * 10 + (rest[6] - '0');
    if (month < 1 || month > 12) return false;
    std::string_view authority = rest.substr(8);
    size_t colon = authority.find(':');
    if (!ReversedDomain(authority.substr(0, colon))) return false;
    return colon == std::string_view::npos || colon + 1 < authority.size();
}

}  // namespace

bool IsValidIscsiName(const char* text, size_t cap)
{
    if (text == nullptr) return false;
    std::string_view name(text, strnlen(text, cap));
    if (name.empty() || name.size() > kIscsiNameMaxBytes || !NameCharacters(name)) return false;
    std::string_view type = name.substr(0, 4);
    std::string_view rest = name.substr(type.size());
    if (type == "iqn." || type == "IQN.") return QualifiedName(rest);
    // An EUI-64 identifier in 16 hex digits (section 3.2.6.3.2).
    if (type == "eui." || type == "EUI.") return rest.size() == 16 && AllHex(rest);
    // An NAA identifier of 64 or 128 bits (RFC 3980).
    if (type == "naa." || type == "NAA.") return (rest.size() == 16 || rest.size() == 32) && AllHex(rest);
    return false;
}
