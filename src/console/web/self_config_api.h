// /api/self: the console's own listening settings and login.
#pragma once

#include "console/web/console_context.h"

#include <httplib.h>

// Result codes of the self-configuration answers.
constexpr int kSelfDone = 0;
constexpr int kSelfInvalidRequest = -3;
constexpr int kSelfNotStored = -161;
constexpr int kSelfWrongLogin = -321;

// GET /api/self/config: the in-memory Https, Port and BindAddr.
void api_self_config_get(ConsoleContext& context, const httplib::Request& request, httplib::Response& response);

// PUT /api/self/config: stores Https, Port and BindAddr in the configuration
// file; they take effect at the next start.
void api_self_config_put(ConsoleContext& context, const httplib::Request& request, httplib::Response& response);

// PUT /api/self/serverconfig: changes the login after checking the current one.
void api_request_self(ConsoleContext& context, const httplib::Request& request, httplib::Response& response);
