#include "console/rest/rest_resource.h"
#include "console/rest/rest_convert.h"
#include "common/result_codes.h"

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

std::string FailureText(CRemoteCallClient& client, int code)
{
    constexpr size_t kErrorTextBytes = 512;
    char text[kErrorTextBytes] = {};
    client.GetErrorMessage(text, sizeof text);
    if (text[0] == '\0' && code < 0) return ErrorText(code, kErrorTextBytes - 1);
    return FieldText(text);
}

std::string CommandFallbackWords(CRemoteCallClient& client, int code)
{
    constexpr size_t kErrorTextBytes = 512;
    if (code == PELLARIX_ERR_UNKNOW)
        return "the storage server refused the request; its log (Quarvell.log beside targetd) says why";
    if (code < 0 && !client.GetConnected())
        return "the storage server could not be reached (" + ErrorText(code, kErrorTextBytes - 1) +
               "); check that targetd runs, then try again";
    return "the storage server refused the request (code " + std::to_string(code) + ")";
}
