// What every answer of the console carries, and the check that keeps other
// web sites from acting through a browser that holds the console's login.
#pragma once

#include <httplib.h>

#include <string>

// The header a state-changing API request must carry. A page of another
// site cannot set it without the console's consent (which it never gives),
// while the console's own pages and curl simply send it.
constexpr const char* kConsoleRequestHeader = "X-Depotline-Console";

// Content-Security-Policy, frame protection and no-sniff on an answer.
void SetSecurityHeaders(httplib::Response& response);

// Why a request may not change anything, in words; empty when it may. Only
// methods other than GET, HEAD and OPTIONS under /api are looked at: they
// need the console header, a JSON body (when there is one), and an Origin,
// when the browser sends one, of the console itself (scheme, host and port).
std::string CrossSiteRefusal(const httplib::Request& request);
