/*
 * Checks the Basic credentials of a request and answers 401 when they do not match the login.
 * BasicCredentials takes the header apart with DecodeBase64 and serves both Authenticate and
 * BuiltInPasswordFromElsewhere. The latter only reports what it finds and writes no answer, so its
 * caller has to act on a true result.
 */
#include "console/web/basic_auth.h"

#include "configdb/server_config_fields.h"
#include "console/web/console_login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <strings.h>
#include <vector>

namespace {

bool IsBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Standard Base64 with padding; false for anything else.
bool DecodeBase64(const std::string& text, std::string& out)
{
    if (text.size() % 4 != 0)
        return false;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    // An '=' before the final padding fails here, as do blanks, which EVP_DecodeBlock would
    // otherwise trim from the ends.
    for (size_t i = 0; i < text.size() - padding; ++i)
        if (!IsBase64Character(text[i]))
            return false;
    if (text.empty()) {
        out.clear();
        return true;
    }
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 1);
    int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<int>(text.size()));
    if (length < 0 || static_cast<size_t>(length) < padding)
        return false;
    // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" gives length 3, and less 2 for
    // the padding the one byte "M" remains.
    out.assign(reinterpret_cast<const char*>(bytes.data()), length - padding);
    return true;
}

void WriteUnauthorized(httplib::Response& response)
{
    response.status = 401;
    response.set_header("WWW-Authenticate", std::string("Basic realm=\"") + kAuthRealm + "\"");
    response.set_content("401 Unauthorized\n", "text/plain");
}

}  // namespace

bool BasicCredentials(const httplib::Request& request, std::string& user, std::string& password)
{
    if (!request.has_header("Authorization"))
        return false;
    std::string header = request.get_header_value("Authorization");
    const char prefix[] = "Basic ";
    const size_t prefixLength = sizeof prefix - 1;
    // The scheme name is compared without regard to case, so "basic " passes too.
    if (header.size() < prefixLength || strncasecmp(header.c_str(), prefix, prefixLength) != 0)
        return false;
    std::string decoded;
    if (!DecodeBase64(header.substr(prefixLength), decoded))
        return false;
    // The first colon separates the two, so "ann:a:b" gives the user "ann" and the password "a:b";
    // a user name cannot hold a colon.
    size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

bool IsLoopbackText(const std::string& address)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&v6);
}

bool BuiltInPasswordFromElsewhere(const httplib::Request& request)
{
    std::string user;
    std::string password;
    if (!BasicCredentials(request, user, password)) return false;
    const std::string builtIn = kRemoteControlDefaultPassword;
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be equal
    // first. The user name plays no part.
    const bool isBuiltIn =
        password.size() == builtIn.size() && CRYPTO_memcmp(password.data(), builtIn.data(), builtIn.size()) == 0;
    // Wipes the decoded copy, which must wait until the comparison is done.
    OPENSSL_cleanse(password.data(), password.size());
    return isBuiltIn && !IsLoopbackText(request.remote_addr);
}

bool Authenticate(const ConsoleLogin& login, const httplib::Request& request, httplib::Response& response,
                  bool* given)
{
    std::string user;
    std::string password;
    const bool present = BasicCredentials(request, user, password);
    // Set before the login is checked, so the caller gets it on success and on refusal alike.
    if (given != nullptr)
        *given = present;
    if (present && login.Accepts(user, password))
        return true;
    WriteUnauthorized(response);
    return false;
}
