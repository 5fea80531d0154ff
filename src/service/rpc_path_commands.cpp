// Command 192: where a path from a client leads before anything is made of
// it. The reply is the result (0 when management may use the path,
// -EACCES when it lies outside the allowed folders, -ENAMETOOLONG,
// RC_SERVER_OWN_FILE when it leads to one of the server's own files), the
// absolute path, and the allowed folders (':'-separated, "" when any path
// is allowed), so that a client can say where images may go without
// probing a file outside them.
#include "service/rpc_probe_commands.h"

#include "service/path_confinement.h"
#include "service/server_own_files.h"

#include <cerrno>

namespace {

RpcVerdict ResolveManagementPath(RpcCall& call)
{
    RpcWirePath path = RpcReadPath(call.params);
    if (!call.params.ok()) return RpcVerdict::Close;
    const std::string absolute = path.fits ? AbsoluteManagementPath(path.text) : std::string();
    int result = -ENAMETOOLONG;
    if (path.fits) result = ConfineManagementPath(absolute, "path check");
    // Said before a client asks whether to replace what the file holds.
    if (result == 0) result = ServerOwnFileList().Refuse(absolute, "path check", "RemoteCall");
    call.reply.I32(result);
    call.reply.String(absolute.c_str());
    call.reply.String(ManagementAllowedFolders().c_str());
    return RpcVerdict::Reply;
}

}  // namespace

void RegisterPathCommands(RpcCommandTable& table)
{
    table.Register(RPC_RESOLVE_MANAGEMENT_PATH, RpcAccess::LoggedIn, ResolveManagementPath);
}
