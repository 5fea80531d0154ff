#include "console/rest/rest_resource.h"

bool LookUpObject(shttpd_arg* arg, CRemoteCallClient& client, MIdType kind, MHANDLE parent, int64_t id,
                  MHANDLE* handle, DWORD* result)
{
    *handle = kRpcNoObject;
    if (result != nullptr) *result = 0;
    if (id == -1) return true;
    MHANDLE found = kRpcNoObject;
    const DWORD code = client.GetMIdById(&found, kind, parent, static_cast<MHANDLE>(id));
    if (result != nullptr) *result = code;
    if (code != 0) {
        ReturnResult(arg, 502);
        return false;
    }
    *handle = found;
    return true;
}
