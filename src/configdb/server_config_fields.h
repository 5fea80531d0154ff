// The fields of a server configuration row: the pool's own and the
// remote-control block (its default, with the default login, a setting, and
// its stored form). Shared by the service's store and the console's settings
// database, which keep the same row.
#pragma once

#include "common/server_records.h"

class StoredRow;

// A pool without a row: any address, port 3260, started, one worker, the
// default remote-control block.
void ApplyDefaultPoolFields(_ISCSI_SERVER_CONFIG* config);

// The pool's fields from its row (a missing family is IPv4, port 0 is 3260).
void ReadPoolFields(const StoredRow& row, _ISCSI_SERVER_CONFIG* config);

// The default remote-management login. A setting, so a host can give its
// own; unset, the environment's QUARVELL_REMOTE_USER / QUARVELL_REMOTE_PASSWORD
// or these values apply.
constexpr const char* kRemoteControlDefaultPassword = "quillfen";
constexpr const char* kRemoteControlUserEnv = "QUARVELL_REMOTE_USER";
constexpr const char* kRemoteControlPasswordEnv = "QUARVELL_REMOTE_PASSWORD";

// Replaces the default login; null or empty gives that part its
// environment or built-in value again.
void SetRemoteControlDefaultLogin(const char* user, const char* password);

// Writes the default block into config->RemoteControl: all zero, then family
// 2, web port 3262, management port 3261 and the default login.
void MakeDefaultRemoteControl(_ISCSI_SERVER_CONFIG* config);

// The stored text (base64 of the 536-byte block, or of the older 518-byte
// form) into config->RemoteControl: a block without a management port is
// the default block, a web port of 0 becomes 3262.
void ReadStoredRemoteControl(const char* text, _ISCSI_SERVER_CONFIG* config);
