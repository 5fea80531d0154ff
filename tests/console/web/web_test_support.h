// Small helpers of the front end's tests: requests built in memory, Basic
// credentials, an environment variable set for one test, files written.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace web_test {

inline std::string BasicHeader(const std::string& user, const std::string& password)
{
    std::string plain = user + ":" + password;
    std::vector<unsigned char> out(4 * ((plain.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                            static_cast<int>(plain.size()));
    return "Basic " + std::string(reinterpret_cast<char*>(out.data()), n);
}

// A request as the HTTP server hands it on: target is the raw path and query.
inline httplib::Request MakeRequest(const std::string& method, const std::string& target,
                                    const std::string& body = "", const std::string& authorization = "")
{
    httplib::Request request;
    request.method = method;
    request.target = target;
    request.path = target.substr(0, target.find('?'));
    request.body = body;
    // From this host, as the HTTP layer gives a loopback client's address.
    request.remote_addr = "127.0.0.1";
    if (!authorization.empty())
        request.set_header("Authorization", authorization);
    return request;
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets (or clears, for nullopt) one environment variable until the end of scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace web_test
