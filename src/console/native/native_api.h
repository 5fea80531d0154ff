// Entry points between the console's web front end and its native layer.
// The front end (src/console/web) calls only these; the REST tree
// (src/console/rest) and the settings store (src/console/settings) provide
// them. Plain C names: they are the interface between the two halves.
#pragma once

#include <cstdint>

extern "C" {

// Starts the managed-server registry (console log, stored servers, one
// reconnecting client each). Called once at start-up; result not used.
int32_t StorageServersInit();

// Serves one request under /storageservers. method and path are required;
// query and body may be null. On 0, *out is a terminated body owned by the
// native layer until handed back with StorageServersFree, *status the HTTP
// status. -1 a required argument is null, -2 no output buffer, -3 no body copy.
int32_t StorageServersJsonApi(const char* method, const char* path, const char* query,
                              const char* body, char** out, int32_t* status);

// Frees a body returned by StorageServersJsonApi; null is ignored.
void StorageServersFree(char* text);

// The console's own login, kept in its settings database.
void EnsureSelfDatabaseInitialized();
int32_t LoadSelfRemoteControl(char* user, int32_t userSize, char* password, int32_t passwordSize);
int32_t SaveSelfRemoteControl(const char* user, const char* password);

}
