// What the service checks and fills in a replication application's record
// before it is stored, whichever command brings it: the paths it takes
// confined to the allowed folders, a failover pair only on a target that
// admits several initiators, and a work folder of its own when none is named.
#pragma once

#include "common/records.h"

#include <string>
#include <vector>

// 0 when the record may be stored for a target that does (or does not)
// allow several initiators; -13 (with a log line) for a path outside the
// allowed folders, RC_FAILOVER_NEEDS_MULTIPLE_INITIATORS for a failover
// pair on a single-initiator target.
int CheckApplicationRecord(const _ISCSI_APPLICATION* record, BOOL multipleInitiators);

// 0 when a change of an application (mirror or asynchronous replication)
// keeps its partner's kind (a target or a file), or names every field of
// the new kind, valid: a partner target's address, port (1-65535) and
// name, or a partner file's path. RC_PARTNER_KIND_INCOMPLETE, with a log
// line, otherwise: bytes of the old kind are never read as the new one.
int CheckPartnerKindChange(const _ISCSI_APPLICATION& stored, const _ISCSI_APPLICATION& change);

// 0 when no path the record makes the service write (a partner file, a
// work folder) is one of the service's own files (service/server_own_files.h);
// else RC_SERVER_OWN_FILE with a log line. A change (stored given) is
// checked only in the paths it changes, and keeps the stored kind.
int CheckApplicationOwnFiles(const _ISCSI_APPLICATION& record, const _ISCSI_APPLICATION* stored);

// A kind that keeps files (asynchronous replication, scheduled snapshots,
// failover pairs) and names no work path gets a new folder of its own under
// the service's data folder, created here (0700); the record names it.
// 0 (*made: the folder made, empty when none was), -13 when the data folder
// lies outside the allowed folders, or the negated system error when the
// folder cannot be made.
int FillDefaultWorkPath(_ISCSI_APPLICATION* record, const char* targetName, std::string* made);

// A work path the record names that does not exist yet is made (0700), each
// missing folder on the way, for every kind that keeps files alike. 0
// (*made: the folders made, outermost first), or -ENOTDIR when a part of
// the path is a file, or the negated system error, each with a log line
// naming the part that could not be made.
int MakeGivenWorkFolder(const _ISCSI_APPLICATION& record, const char* targetName, std::vector<std::string>* made);
// Removes the folders MakeGivenWorkFolder made (those left empty).
void RemoveMadeWorkFolders(const std::vector<std::string>& made);
