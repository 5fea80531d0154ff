// Client operations on the files and folders of the managed server's host:
// existence checks, folder listings, creating, moving and removing.
#include "console/remote_call_client.h"
#include "console/remote_call_byte_replies.h"
#include "console/remote_call_ops.h"

using namespace rc_ops;

namespace {

// A search number that names no listing.
constexpr MHANDLE kNoSearch = ~0ull;

// The returned builder keeps only the pointer, not the text, so the path must stay valid until the
// request has been built. The callers here pass the builder straight into the call that uses it.
CRemoteCallClient::BuildRequest OneWidePath(const WCHAR* path)
{
    return [path](RpcWriter& out) { out.WideRequestString(path); };
}

// The order of the arguments is the order in the request, so swapping them would exchange source
// and target for a move.
CRemoteCallClient::BuildRequest TwoWidePaths(const WCHAR* first, const WCHAR* second)
{
    return [first, second](RpcWriter& out) {
        out.WideRequestString(first);
        out.WideRequestString(second);
    };
}

// With a null data the record is still skipped at its full size, so the stream moves on just as
// far as when it is stored.
int ReadFindData(RpcReplyStream& in, LPWIN32_FIND_DATAW data)
{
    return data ? in.Fixed(data, sizeof(WIN32_FIND_DATAW)) : in.Skip(sizeof(WIN32_FIND_DATAW));
}

}  // namespace

DWORD CRemoteCallClient::FileIsExist(LPCSTR lpFile)
{
    return ResultOnly(*this, RPC_FILE_IS_EXIST, [lpFile](RpcWriter& out) { out.String(lpFile); });
}

DWORD CRemoteCallClient::FilePathIsExist(LPCSTR lpPath)
{
    return ResultOnly(*this, RPC_FILE_PATH_IS_EXIST, [lpPath](RpcWriter& out) { out.String(lpPath); });
}

// Yields the search number only if both the number and the first entry were read and the request's
// result is 0.
MHANDLE CRemoteCallClient::FindFirstFileI(const WCHAR* lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    MHANDLE search = kNoSearch;
    // Tells a reply read to its end from one that broke off, which the result alone does not show.
    bool completed = false;
    DWORD result = Request(RPC_FIND_FIRST_FILE, OneWidePath(lpFileName), [&](RpcReplyStream& in, int*) {
        int code = in.Fixed(&search, sizeof search);
        if (code == 0) code = ReadFindData(in, lpFindFileData);
        completed = code == 0;
        return code;
    });
    // A number that was read is still dropped when the result is not 0.
    if (completed) return result == 0 ? search : kNoSearch;
    // Among the requests that broke off, only lack of memory in the client keeps its own code; the
    // others become kNoSearch.
    return static_cast<int>(result) == RC_CLIENT_NO_MEMORY ? static_cast<MHANDLE>(RC_CLIENT_NO_MEMORY) : kNoSearch;
}

BOOL CRemoteCallClient::FindNextFileI(MHANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    return ValueRequest(*this, RPC_FIND_NEXT_FILE, [hFindFile](RpcWriter& out) { out.U64(hFindFile); },
                        [&](RpcReplyStream& in, int*) { return ReadFindData(in, lpFindFileData); });
}

BOOL CRemoteCallClient::FindCloseI(MHANDLE hFind)
{
    return ValueRequest(*this, RPC_FIND_CLOSE, [hFind](RpcWriter& out) { out.U64(hFind); });
}

// The unnamed last argument is ignored: only the path goes into the request.
BOOL CRemoteCallClient::CreateDirectoryI(const WCHAR* lpPathName, void*)
{
    return ResultOnly(*this, RPC_CREATE_DIRECTORY, OneWidePath(lpPathName));
}

BOOL CRemoteCallClient::CreateDirectoryExI(const WCHAR* lpTemplateDirectory, const WCHAR* lpPathName, void*)
{
    return ResultOnly(*this, RPC_CREATE_DIRECTORY_EX, TwoWidePaths(lpTemplateDirectory, lpPathName));
}

BOOL CRemoteCallClient::MoveFileI(const WCHAR* lpExistingFileName, const WCHAR* lpNewFileName)
{
    return ResultOnly(*this, RPC_MOVE_FILE, TwoWidePaths(lpExistingFileName, lpNewFileName));
}

// Once the attributes are read they are returned whatever the result is; otherwise the request's
// result takes their place in the same DWORD.
DWORD CRemoteCallClient::GetFileAttributesI(const WCHAR* lpFileName)
{
    DWORD attributes = 0;
    bool completed = false;
    DWORD result = Request(RPC_GET_FILE_ATTRIBUTES, OneWidePath(lpFileName), [&](RpcReplyStream& in, int*) {
        int code = in.U32(&attributes);
        completed = code == 0;
        return code;
    });
    return completed ? attributes : result;
}

BOOL CRemoteCallClient::DeleteFileI(const WCHAR* lpFileName)
{
    return ResultOnly(*this, RPC_DELETE_FILE, OneWidePath(lpFileName));
}

DWORD CRemoteCallClient::ResolveManagementPath(LPCSTR lpPath, char* Absolute, DWORD AbsoluteLen, char* Allowed,
                                               DWORD AllowedLen)
{
    return Request(RPC_RESOLVE_MANAGEMENT_PATH, [lpPath](RpcWriter& out) { out.String(lpPath); },
                   [&](RpcReplyStream& in, int*) {
                       int code = in.String(Absolute, AbsoluteLen);
                       // The second string follows the first in the reply, so it is read only
                       // after the first succeeded; otherwise Allowed is left untouched here.
                       if (code == 0) code = in.String(Allowed, AllowedLen);
                       return code;
                   });
}
