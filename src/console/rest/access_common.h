// What the access resources (CHAP links, connected initiators, IP filters)
// share: the JSON keys of a client record.
#pragma once

#include "common/client_records.h"

#include <json/json.h>

#include <string>

// The address of an initiator or a filter: inet text for families 2 and 30;
// any other family is a MAC address, shown by its first six bytes.
std::string ClientAddressText(const _CLIENTCONFIG& record);

// "IPFamily", "Address", "NameType", "Access" and "ComputerName" of a
// client record; initiators and filters add their own keys.
Json::Value ClientObject(const _CLIENTCONFIG& record);
