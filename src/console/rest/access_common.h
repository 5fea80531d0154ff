// What the access resources (CHAP links, connected initiators, IP filters)
// share: the JSON keys of a client record, reading a JSON body and reading
// one variable of the request line's query.
#pragma once

#include "common/client_records.h"
#include "console/rest/shttpd.h"

#include <json/json.h>

#include <string>
#include <strings.h>

inline bool IsMethod(const char* method, const char* name)
{
    return strcasecmp(method, name) == 0;
}

// The address of an initiator or a filter: inet text for families 2 and 30;
// any other family is a MAC address, shown by its first six bytes.
std::string ClientAddressText(const _CLIENTCONFIG& record);

// "IPFamily", "Address", "NameType", "Access" and "ComputerName" of a
// client record; initiators and filters add their own keys.
Json::Value ClientObject(const _CLIENTCONFIG& record);

// The request's body once all of it has arrived and it is JSON. A body that
// is not JSON is answered ReturnResult 500; false whenever the handler has
// nothing more to do.
bool ReadJsonBody(shttpd_arg* arg, Json::Value* body);

// A variable of the query of a GET or DELETE request line, decoded into out
// (size bytes); false when it is absent or empty.
bool QueryValue(shttpd_arg* arg, const char* name, char* out, int size);
