// HTTP Basic authentication of every route against the console's login.
#pragma once

#include <httplib.h>

#include <string>

class ConsoleLogin;

constexpr const char* kAuthRealm = "Depotline";

// User name and password of a "Basic" Authorization header; false when the
// header is missing or malformed.
bool BasicCredentials(const httplib::Request& request, std::string& user, std::string& password);

// True when the request carries the login's credentials. Otherwise the
// response is the 401 answer with the Basic challenge and false; *given,
// when asked for, tells whether credentials came at all (a wrong password)
// or not (a browser's first request).
bool Authenticate(const ConsoleLogin& login, const httplib::Request& request, httplib::Response& response,
                  bool* given = nullptr);
