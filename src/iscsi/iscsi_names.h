// The iSCSI name rules (RFC 3720 section 3.2.6): what a new target may be
// called. Names stored before the rules were checked still load as they are.
#pragma once

#include <cstddef>

// Longest iSCSI name in bytes (RFC 3720 section 3.2.6.1).
constexpr size_t kIscsiNameMaxBytes = 223;

// True for a well-formed "iqn.", "eui." or "naa." name of at most
// kIscsiNameMaxBytes bytes within the first cap bytes of text. Characters are
// letters, digits, '-', '.', ':' and well-formed UTF-8 beyond ASCII (letter
// case is folded by the protocol's comparison, so capitals are taken).
bool IsValidIscsiName(const char* text, size_t cap);
