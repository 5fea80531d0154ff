// Commands over the service's default event log: raw reads, export,
// clearing, the line count and ranges of lines (210-214).
#include "service/rpc_probe_commands.h"

#include "eventlog/eventlog.h"
#include "service/path_confinement.h"
#include "common/probe_records.h"

#include <cerrno>
#include <new>
#include <sys/stat.h>
#include <vector>

namespace {

// A raw read may take the whole log at once (the console exports it in one
// read); with the result and the size it still fits the largest reply.
constexpr uint32_t kMaxLogReadBytes = static_cast<uint32_t>(kRpcMaxReplyBytes - 2 * sizeof(uint32_t));

bool Allocate(std::vector<char>& buffer, uint32_t bytes)
{
    try {
        buffer.assign(bytes, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

RpcVerdict ReadLogBuffer(RpcCall& call)
{
    uint32_t offset = call.params.U32();
    uint32_t length = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;
    if (length > kMaxLogReadBytes) length = kMaxLogReadBytes;
    std::vector<char> buffer;
    if (!Allocate(buffer, length)) return RpcVerdict::Close;
    DWORD read = 0;
    int result = readlogbuffer(offset, length, length ? buffer.data() : nullptr, &read);
    RpcReplySizeAndBytes(call.reply, result, buffer.data(), length, read);
    return RpcVerdict::Reply;
}

RpcVerdict ReadLineRange(RpcCall& call)
{
    uint32_t first = call.params.U32();
    uint32_t end = call.params.U32();
    uint32_t capacity = RpcCapCapacity(call.params.U32());
    if (!call.params.ok()) return RpcVerdict::Close;
    std::vector<char> buffer;
    if (!Allocate(buffer, capacity)) return RpcVerdict::Close;
    DWORD size = capacity;
    int result = ::ReadLogLines(first, end, capacity ? buffer.data() : nullptr, &size);
    RpcReplySizeAndBytes(call.reply, result, buffer.data(), capacity, size);
    return RpcVerdict::Reply;
}

RpcVerdict CountLines(RpcCall& call)
{
    call.reply.I32(::GetLogLines());
    return RpcVerdict::Reply;
}

RpcVerdict ClearLog(RpcCall& call)
{
    call.reply.I32(clearlog());
    return RpcVerdict::Reply;
}

// The export writes where management asks, but never through a symbolic
// link planted at the destination, nor over the service's own or its
// targets' files; the copy is renamed into place once whole.
int ExportTo(const RpcWirePath& destination)
{
    if (!destination.fits) return -ENAMETOOLONG;
    if (int refused = GuardManagementFile(destination.text, "log export")) return refused;
    if (int refused = ConfineManagementPath(destination.text, "log export")) return refused;
    struct stat st;
    if (::lstat(destination.text.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
    return exportlog(destination.text.c_str());
}

RpcVerdict ExportLog(RpcCall& call)
{
    RpcWirePath destination = RpcReadPath(call.params);
    if (!call.params.ok()) return RpcVerdict::Close;
    call.reply.I32(ExportTo(destination));
    return RpcVerdict::Reply;
}

}  // namespace

void RegisterLogCommands(RpcCommandTable& table)
{
    const RpcAccess after = RpcAccess::LoggedIn;
    table.Register(RPC_READ_LOG_BUFFER, after, ReadLogBuffer);
    table.Register(RPC_EXPORT_LOG, after, ExportLog);
    table.Register(RPC_CLEAR_LOG, after, ClearLog);
    table.Register(RPC_GET_LOG_LINES, after, CountLines);
    table.Register(RPC_READ_LOG_LINES, after, ReadLineRange);
}
