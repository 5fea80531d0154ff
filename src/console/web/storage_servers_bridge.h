// The bridge from the HTTP routes under /api/storageservers to the native
// REST tree, and the call the dashboard uses to read one of its lists.
#pragma once

#include <httplib.h>
#include <json/json.h>

#include <map>
#include <string>
#include <vector>

// Status and body of one native call, or the error text when the call failed.
struct StorageServersAnswer {
    int status = 500;
    std::string body;
    std::string error;  // empty when the call succeeded
};

using QueryValues = std::map<std::string, std::vector<std::string>>;

// Hands method, path, query and body to StorageServersJsonApi as terminated
// texts (each cut at its first zero byte) and copies the answer back.
StorageServersAnswer invokeStorageServersAPI(const std::string& method, const std::string& path,
                                             const std::string& query, const std::string& body);

// Names in ascending order, each value as name=value, URL-encoded, joined by "&".
std::string EncodeQuery(const QueryValues& values);

// GET-style read of one native list: error text, or empty with the decoded
// body in destination (left as it is for an empty body).
std::string decodeStorageServersResponse(const std::string& method, const std::string& path,
                                         const QueryValues* query, Json::Value& destination);

// Routes /api/storageservers and everything below it: the path loses its
// "/api", the raw query and the body go as they are; the native status and
// body come back as JSON.
void storageServersHandler(const httplib::Request& request, httplib::Response& response);
