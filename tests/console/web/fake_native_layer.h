// A stand-in for the console's native layer (the six entry points of
// native_api.h) for the front end's tests: a small in-memory tree of
// storage servers and targets answering the REST shapes, a login store,
// every call recorded, and answers that a test can script per path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake_native {

struct Call {
    std::string method;
    std::string path;
    std::string query;
    std::string body;
};

// A scripted answer: result of the entry point, then status and body.
struct Scripted {
    int32_t result = 0;
    int32_t status = 200;
    std::string body;
    bool nullBody = false;
};

// Back to an empty tree, the login root / quillfen, no scripts, no calls.
void Reset();

// Every call with this method and path answers the script instead of the tree.
void Script(const std::string& method, const std::string& path, const Scripted& answer);

std::vector<Call> Calls();

// Adds a server (status 1 when connected) to the tree; answers its id.
int64_t AddServer(const std::string& name, const std::string& ip, int port, bool connected);
// Adds a target to a server; answers its id.
int64_t AddTarget(int64_t server, const std::string& name, bool enabled, int64_t size);

struct LoginStore {
    std::string user = "root";
    std::string password = "quillfen";
    int32_t loadResult = 0;
    int32_t saveResult = 0;
    int saves = 0;
};
LoginStore Login();
void SetLogin(const LoginStore& login);

}  // namespace fake_native
