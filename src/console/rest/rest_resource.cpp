#include "console/rest/rest_resource.h"

#include "console/rest/rest_answers.h"

bool LookUpObject(shttpd_arg* arg, CRemoteCallClient& client, MIdType kind, MHANDLE parent, int64_t id,
                  MHANDLE* handle)
{
    *handle = kRpcNoObject;
    if (id == -1) return true;
    MHANDLE found = kRpcNoObject;
    DWORD result = client.GetMIdById(&found, kind, parent, static_cast<MHANDLE>(id));
    if (result != 0) {
        ReturnResult(arg, 502);
        return false;
    }
    *handle = found;
    return true;
}
