// The MD5-based crypt scheme ("$1$" passwords), with the magic and the salt
// as parameters: the console's token uses its own magic and an 11-character
// salt, used whole.
#pragma once

#include <string>

// magic as it enters the digest and the result, for example "$1$"; the salt
// is used as given (no cut to 8 characters). The result is magic, salt, "$"
// and the 22-character hash in the crypt alphabet.
std::string Md5Crypt(const std::string& password, const std::string& magic, const std::string& salt);
