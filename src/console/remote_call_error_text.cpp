// The error text of the client: the last failing result its server gave,
// named from the result-code table. The service has no command for its
// own error text and ends a connection that asks for one, so nothing is
// sent.
#include "console/remote_call_client.h"

#include "common/result_codes.h"

#include <cstdio>
#include <cstring>

DWORD CRemoteCallClient::GetErrorMessage(char* lpErrorMessage, DWORD ErrMsgLen)
{
    if (lpErrorMessage == nullptr || ErrMsgLen == 0) return 0;
    int code = m_lLastServerResult.load();
    const char* name = code != 0 ? ResultCodeName(code) : nullptr;
    if (name == nullptr) {
        lpErrorMessage[0] = '\0';
        return 0;
    }
    std::snprintf(lpErrorMessage, ErrMsgLen, "%s (%d)", name, code);
    return 0;
}
