// The console's route table: every request passes Basic authentication, then
// goes to the self-configuration API, the dashboard, the storage-servers
// bridge or the static pages.
#pragma once

#include "console/web/console_context.h"
#include "console/web/static_pages.h"

#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

class Router {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit Router(ConsoleContext& context);

    // Answers one request, with the security headers on every answer: 429
    // while the peer's address backs off from wrong logins, 401 without
    // valid credentials, 403 for a state change that could come from
    // another site, 405 for a known API path with a method outside its
    // set, 404 for other API paths, else the route's handler.
    void Handle(const httplib::Request& request, httplib::Response& response) const;

    // Installs Handle for every method on an HTTP server.
    void InstallOn(httplib::Server& server) const;

private:
    struct Route {
        std::vector<std::string> methods;  // empty: any method
        std::string path;
        bool prefix = false;                // path and everything below it
        Handler handler;
    };
    ConsoleContext& context_;
    StaticPages pages_;
    std::vector<Route> routes_;
};
