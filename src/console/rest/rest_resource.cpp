#include "console/rest/rest_resource.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_convert.h"
#include "common/result_codes.h"

#include <algorithm>

int NotAskedStatus(int code)
{
    // A server that does not answer is a gateway's time-out, not a failure of its own.
    return code == RC_CLIENT_NOT_ANSWERING ? 504 : 502;
}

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
        // The real cause in words: a server that does not answer is not one
        // that is down.
        const std::string words = "the storage server could not be asked: " +
                                  CommandFallbackWords(client, static_cast<int>(code));
        // (ReturnResult takes a result code: a server that does not answer
        // is answered 504 with its own code.)
        if (NotAskedStatus(static_cast<int>(code)) == 504)
            RestError(arg, 504, words, nullptr, static_cast<int>(code));
        else
            ReturnResult(arg, 502, kRestNoId, words.c_str());
        return false;
    }
    *handle = found;
    return true;
}

std::string FailureText(CRemoteCallClient& client, int code)
{
    return CommandFallbackWords(client, code, ResultContext::Management);
}

namespace {

// The server answered the console's login with a refusal, checked or not.
bool IsLoginRefusal(int code)
{
    return code == RC_CLIENT_LOGIN_REFUSED || code == RC_CLIENT_LOGIN_PACED || code == RC_LOGIN_QUEUE_FULL ||
           code == RC_CLIENT_PASSWORD_OUTDATED;
}

}  // namespace

std::string CommandFallbackWords(CRemoteCallClient& client, int code, ResultContext context)
{
    if (code == PELLARIX_ERR_UNKNOW)
        return "the storage server refused the request; its log (Quarvell.log beside targetd) says why";
    if (code == RC_CLIENT_NOT_ANSWERING || code == RC_CLIENT_BUSY) return ResultWords(code, ResultContext::Connection);
    // Without a connection, a refused login is why: the server answered.
    if (code < 0 && !client.GetConnected() && IsLoginRefusal(client.LastConnectResult()))
        code = client.LastConnectResult();
    if (IsLoginRefusal(code))
        return "the storage server did not let the console in (" + ResultWords(code, ResultContext::Connection) + ")";
    if (code < 0 && !client.GetConnected())
        return "the storage server could not be reached (" + ResultWords(code, ResultContext::Connection) +
               "); check that targetd runs, then try again";
    return ResultWords(code, context);
}

void ListFailed(shttpd_arg* arg, CRemoteCallClient& client, int code)
{
    RestError(arg, NotAskedStatus(code), "the storage server could not give the list: " + CommandFallbackWords(client, code),
              nullptr, code);
}

bool AnswerUnreachable(shttpd_arg* arg, CRemoteCallClient& client, const char* what)
{
    const int code = client.NotAnswering() ? RC_CLIENT_NOT_ANSWERING
                     : !client.GetConnected() ? RC_CLIENT_NOT_CONNECTED
                                              : 0;
    if (code == 0) return false;
    RestError(arg, NotAskedStatus(code), std::string("the storage server could not give ") + what + ": " +
                            CommandFallbackWords(client, code), nullptr, code);
    return true;
}

std::string ParentElementWords(const std::string& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (path.compare(start, end - start, "..") == 0 && end - start == 2)
            return path + " holds a \"..\" element, which the storage server does not follow while the folders it may "
                          "use are limited (a \"..\" after a link could lead out of them); give the path without it";
        start = end + 1;
    }
    return std::string();
}
