// Remote device: block I/O on a target of another server through the
// partner initiator.
#include "partner/initiator_device.h"

#include "common/result_codes.h"
#include "platform/winthread.h"
#include "partner/partner_initiator.h"

#include <string.h>

namespace {

constexpr ULONG kRemoteBlockBytes = 512;
constexpr ULONG kRemoteWaitMs = 8000;

}  // namespace

CInitiatorDevice::CInitiatorDevice() : m_initiator(new CISCSIInitiator(OnSessionChange, this)) {}

// Runs on the initiator's threads: only a flag, never a call into the set
// (whose lock a member request may hold while it waits for this thread).
void CInitiatorDevice::OnSessionChange(ULONG loggedOn, void* self) {
    if (loggedOn == 0) static_cast<CInitiatorDevice*>(self)->m_lost.store(true);
}

// The initiator logs out as it goes.
CInitiatorDevice::~CInitiatorDevice() { delete m_initiator; }

int CInitiatorDevice::Initialize(const _REMOTE_TARGET* target) {
    if (target == nullptr) return RC_WIN32_INVALID_PARAMETER;
    _REMOTE_TARGET copy = *target;
    copy.TargetName[sizeof copy.TargetName - 1] = '\0';
    copy.UserName[sizeof copy.UserName - 1] = '\0';
    copy.Password[sizeof copy.Password - 1] = '\0';
    const _PORTAL& portal = copy.Portals[0];
    int rc = m_initiator->Logon(0, portal.Address, portal.Port, copy.TargetName, copy.UserName, copy.Password, 1);
    // Not there yet: the logon thread keeps trying, so the member can join
    // the set when its server comes up.
    if (rc != 0) rc = m_initiator->Logon(0, portal.Address, portal.Port, copy.TargetName, copy.UserName,
                                         copy.Password, 0);
    explicit_bzero(copy.Password, sizeof copy.Password);
    return rc;
}

int CInitiatorDevice::CheckStatus() {
    if (m_lost.exchange(false)) return -1;
    return m_initiator->GetLoggedOn() != 0 ? 0 : -1;
}

LONGLONG CInitiatorDevice::GetCapacity() {
    const ULONG block = m_initiator->GetBlockSize();
    if (block == 0) return 0;
    return static_cast<LONGLONG>((m_initiator->GetLogicalAddress() + 1) * block);
}

int CInitiatorDevice::GetHardSerial(BYTE* serial) {
    m_initiator->GetHardSerial(serial);
    return 0;
}

int CInitiatorDevice::SetHardSerial(BYTE*) { return -1; }

int CInitiatorDevice::DeviceRead(LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context) {
    return Transfer(true, offset, length, buffer, context);
}

int CInitiatorDevice::DeviceWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context) {
    return Transfer(false, offset, length, buffer, context);
}

int CInitiatorDevice::Transfer(bool read, LARGE_INTEGER offset, ULONG length, void* buffer,
                               ASYNC_CONTEXT* context) {
    if (offset.QuadPart < 0) return RC_WIN32_INVALID_PARAMETER;
    const ULONGLONG lba = static_cast<ULONGLONG>(offset.QuadPart) / kRemoteBlockBytes;
    const ULONG blocks = length / kRemoteBlockBytes;
    ULONG scratchDone = 0;
    ULONG scratchStatus = 0;
    ULONG* done = context != nullptr ? &context->BytesTransferred : &scratchDone;
    ULONG* status = context != nullptr ? &context->IoStatus : &scratchStatus;
    HANDLE event = context != nullptr ? context->CompletionEvent : nullptr;
    const int rc = read ? m_initiator->iScsiRead16(0, buffer, lba, blocks, done, event, status, kRemoteWaitMs)
                        : m_initiator->iScsiWrite16(0, buffer, lba, blocks, done, event, status, kRemoteWaitMs);
    if (rc == RC_PENDING) return rc;
    // Answered at once: the caller still waits for its event.
    if (rc != 0) *status = static_cast<ULONG>(rc);
    if (event != nullptr) SetEvent(event);
    return rc;
}
