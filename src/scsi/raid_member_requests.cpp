// Member requests of a software RAID set, issued together and awaited
// together.
#include "scsi/raid_member_requests.h"

#include "common/result_codes.h"
#include "platform/winthread.h"

namespace {

// The offset is wrapped here for both callers. Issue passes a context that carries an event,
// RequestNow one without.
int StartRequest(IDeviceImpl* member, bool read, LONGLONG offset, ULONG length, void* buffer,
                 ASYNC_CONTEXT* context)
{
    LARGE_INTEGER at;
    at.QuadPart = offset;
    return read ? member->DeviceRead(at, length, buffer, context)
                : member->DeviceWrite(at, length, buffer, context);
}

// A request without an event has its whole answer when the call returns.
int RequestNow(IDeviceImpl* member, bool read, LONGLONG offset, ULONG length, void* buffer)
{
    if (member == nullptr)
        return read ? RC_WIN32_READ_FAULT : RC_WIN32_WRITE_FAULT;
    ASYNC_CONTEXT context{};
    int rc = StartRequest(member, read, offset, length, buffer, &context);
    // A refusal by the call itself outranks the context, which the member may not have filled in.
    if (rc != 0)
        return rc;
    // A member that answers a read with fewer bytes left the rest of the
    // buffer as it was: the read failed.
    if (context.IoStatus == 0 && read && context.BytesTransferred != length)
        return RC_WIN32_READ_FAULT;
    // An error can also arrive through the context although the call returned 0. For a write this
    // status is the whole verdict, since its byte count is not compared.
    return static_cast<int>(context.IoStatus);
}

}  // namespace

// The vector gets its full size here and never grows, so the context addresses handed to members
// stay valid while requests are in flight.
CRaidMemberRequests::CRaidMemberRequests(size_t slots) : m_slots(slots) {}

// Nothing here waits. WaitAll must have returned after the last request, or a member could still
// fill a freed context or signal a closed event.
CRaidMemberRequests::~CRaidMemberRequests()
{
    for (Slot& slot : m_slots)
        if (slot.context.CompletionEvent != nullptr)
            CloseHandle(slot.context.CompletionEvent);
}

void CRaidMemberRequests::Read(size_t slot, IDeviceImpl* member, LONGLONG offset, ULONG length,
                               void* buffer)
{
    Issue(slot, member, true, offset, length, buffer);
}

void CRaidMemberRequests::Write(size_t slot, IDeviceImpl* member, LONGLONG offset,
                                ULONG length, void* buffer)
{
    Issue(slot, member, false, offset, length, buffer);
}

// A slot serves one request in the object's life: the flags are not reset, and a second request
// would overwrite the event handle that the destructor has to close.
void CRaidMemberRequests::Issue(size_t index, IDeviceImpl* member, bool read, LONGLONG offset,
                                ULONG length, void* buffer)
{
    Slot& slot = m_slots[index];
    slot.issued = true;
    slot.wanted = read ? length : 0;
    if (member == nullptr) {
        slot.failed = true;
        return;
    }
    // An auto-reset event, initially unset. If none can be created, bAsync stays 0 and the member
    // answers before its call returns, so WaitAll has nothing to wait for in this slot.
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    slot.context.bAsync = event != nullptr ? 1 : 0;
    slot.context.CompletionEvent = event;
    slot.context.IoStatus = 0;
    int rc = StartRequest(member, read, offset, length, buffer, &slot.context);
    // Both 0 and RC_PENDING count as accepted. WaitAll waits on the event in either case, so a
    // member that finishes at once must signal it too.
    if (rc != 0 && rc != RC_PENDING) {
        // A refused request is never signalled by the member.
        slot.failed = true;
        // WaitAll picks its events by issued, not by failed, so without this signal it would wait
        // forever on the refused request.
        if (event != nullptr)
            SetEvent(event);
    }
}

void CRaidMemberRequests::WaitAll()
{
    std::vector<HANDLE> events;
    events.reserve(m_slots.size());
    for (const Slot& slot : m_slots)
        if (slot.issued && slot.context.CompletionEvent != nullptr)
            events.push_back(slot.context.CompletionEvent);
    if (!events.empty())
        WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), TRUE, -1);
    // Results are read only after the wait, because members may fill the contexts until they
    // signal. A read of 4096 bytes that brought 2048 fails here; wanted is 0 for writes, which
    // skips that test.
    for (Slot& slot : m_slots)
        if (slot.issued && !slot.failed &&
            (slot.context.IoStatus != 0 || (slot.wanted != 0 && slot.context.BytesTransferred != slot.wanted)))
            slot.failed = true;
}

int CRaidMemberRequests::ReadNow(IDeviceImpl* member, LONGLONG offset, ULONG length,
                                 void* buffer)
{
    return RequestNow(member, true, offset, length, buffer);
}

int CRaidMemberRequests::WriteNow(IDeviceImpl* member, LONGLONG offset, ULONG length,
                                  void* buffer)
{
    return RequestNow(member, false, offset, length, buffer);
}
