// What every resource handler below a storage server shares: the server
// handle from the URL, the managed server behind it held for the request,
// and the lookup of an object's live handle from its stored ID.
#pragma once

#include "common/result_codes.h"

#include "common/records.h"
#include "console/remote_call_client.h"
#include "console/registry/cluster_base.h"
#include "common/rpc_protocol.h"
#include "console/rest/rest_answers.h"
#include "console/rest/shttpd.h"

#include <cstdint>
#include <string>

// The handle of a managed server is the address of its registry node; it is
// only ever compared with listed nodes, never followed before that.
inline CISCSIServer* ServerNode(uint64_t handle)
{
    return reinterpret_cast<CISCSIServer*>(static_cast<uintptr_t>(handle));
}

inline uint64_t ServerHandle(CISCSIServer* server)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(server));
}

// The managed server of a handle, kept alive for the request; not valid()
// for 0, -1 or a server that is not (or no longer) managed.
class RestServer {
public:
    explicit RestServer(uint64_t handle) : mRef(g_ClusterBase, ServerNode(handle)) {}

    bool valid() const { return mRef.valid() && mRef->GetRemoteCall() != nullptr; }
    CISCSIServer* node() const { return mRef.get(); }
    CRemoteCallClient& client() const { return *mRef->GetRemoteCall(); }

private:
    CStorageServerRef mRef;
};

// Runs one operation with the client of the managed server, or answers
// HttpError 408 when the server is not (or no longer) managed.
template <class Operation>
void WithServer(shttpd_arg* arg, uint64_t server, Operation operation)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    operation(managed.client());
}

// The status of a call the storage server did not answer or could not take:
// 504 when it does not answer, else 502.
int NotAskedStatus(int code);

// The live handle of the object with stored ID id (no id: -1 and true).
// A failed lookup is answered with ReturnResult 502 (504 for a server that
// does not answer) and gives false; an id
// the server does not know gives -1. *result, when asked for, is the code
// of the lookup (0 without an id), for a caller that logs a failure.
bool LookUpObject(shttpd_arg* arg, CRemoteCallClient& client, MIdType kind, MHANDLE parent, int64_t id,
                  MHANDLE* handle, DWORD* result = nullptr);

// The words for a refused command that no resource has words of its own
// for: the service's unexplained refusal, an unreachable server, or the
// code's words from the shared table in the call's context.
std::string CommandFallbackWords(CRemoteCallClient& client, int code,
                                 ResultContext context = ResultContext::Management);

// A list the storage server could not give (it stopped, or the connection
// could not be made again): 502 (504 when it does not answer) with the
// reason in words and the code, so
// that it never reads as an empty list.
void ListFailed(shttpd_arg* arg, CRemoteCallClient& client, int code);

// After a read that failed: when the server does not answer or cannot be
// reached, answers as ListFailed (what names what could not be given, "the
// list" for a list) and gives true; a refusal of a connected server gives
// false and answers nothing.
bool AnswerUnreachable(shttpd_arg* arg, CRemoteCallClient& client, const char* what = "the list");

// Why a path with a ".." element was refused as outside the allowed folders
// (-EACCES), in words: while its folders are limited the storage server
// takes no ".." at all, wherever it leads. Empty for a path without one.
std::string ParentElementWords(const std::string& path);

// The words for a failed command of a management call: its small codes are
// system errors of the file calls, never a replication code of that number.
std::string FailureText(CRemoteCallClient& client, int code);

// Resources below a storage server: the rest of the path from the child's
// name on, the method and the server handle.
using ResourceHandler = void (*)(shttpd_arg* arg, const char* path, const char* method, uint64_t server);
