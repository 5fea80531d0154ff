// HTTP Basic authentication of every route against the console's login.
#pragma once

#include <httplib.h>

#include <string>

class ConsoleLogin;

constexpr const char* kAuthRealm = "Depotline";

// User name and password of a "Basic" Authorization header; false when the
// header is missing or malformed.
bool BasicCredentials(const httplib::Request& request, std::string& user, std::string& password);

// Whether a numeric address (as the connection gives it) is this host's
// loopback: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool IsLoopbackText(const std::string& address);

// Whether the request logs in with the built-in password (the console's
// default, "quillfen") from an address that is not this host's own (a
// loopback address): as targetd does with its own built-in login, that
// password is taken only from the machine itself, so that a console left
// at its default cannot be entered from the network.
bool BuiltInPasswordFromElsewhere(const httplib::Request& request);

// True when the request carries the login's credentials. Otherwise the
// response is the 401 answer with the Basic challenge and false; *given,
// when asked for, tells whether credentials came at all (a wrong password)
// or not (a browser's first request).
bool Authenticate(const ConsoleLogin& login, const httplib::Request& request, httplib::Response& response,
                  bool* given = nullptr);
