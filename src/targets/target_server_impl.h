// What a target needs of the iSCSI server whose receive thread handed it a
// PDU: the record pool, the connection lock, the connection contexts and the
// send path. CIocpServer implements it; tests put a fake connection behind
// it. Kept abstract so the target library does not link the server.
#pragma once

#include "platform/wintypes.h"

struct iscsi_pdu_incore;
struct iscsi_session;
struct QzPduInfoPool;
struct _ISCSI_SERVER_CONFIG;
class CThreadCriticalSection;
class CISCSITarget;
class CISCSITargetEx;

class ITargetServerImpl {
public:
    virtual ~ITargetServerImpl() = default;

    // The pool the queued-command records of this server come from and go
    // back to (224-byte records, event at offset 40).
    virtual QzPduInfoPool* GetPduInfoPool() = 0;
    // The reader/writer lock over connection contexts. PDU threads register
    // with it and hold their reader side from the validity check to the send.
    virtual CThreadCriticalSection* GetContextLock() = 0;

    // 1 while the connection context is open and listed.
    virtual BOOL IsContextValid(void* socketContext) = 0;
    // Bracket a command that the connection's own receive thread runs (that
    // thread is not registered with the context lock): while entered, the
    // connection is not torn down. FALSE when it is closing, and the command
    // goes to the target's threads instead. A server without this refuses.
    virtual BOOL EnterInlineCommand(void* socketContext) { return FALSE; }
    virtual void LeaveInlineCommand(void* socketContext) {}
    virtual void CtxtAddRef(void* socketContext) = 0;
    virtual void CtxtFree(void* socketContext) = 0;
    // The session the connection context belongs to (the login session, not
    // a super target's per-LUN copy); null when it has none.
    virtual iscsi_session* GetContextSession(void* socketContext) = 0;
    // Gives the connection's receive-buffer context back.
    virtual void UnlockIoContext(void* ioContext) = 0;
    // Sends and frees the chain under the connection's send lock, setting
    // StatSN, ExpCmdSN and MaxCmdSN of the status-carrying PDUs; 0 when the
    // caller is to unlock the I/O context.
    virtual int SendPdu2(iscsi_pdu_incore* pdu, void* socketContext, void* ioContext) = 0;
    // Sends Data-In PDUs of a command that is still running (none carries
    // status) and returns once they are written, so a long read holds one
    // piece of its data at a time. TRUE: taken (written, or dropped with a
    // connection that failed meanwhile and closes); FALSE: refused (the
    // connection failed already, or the server cannot), the chain stays
    // the caller's.
    virtual BOOL SendDataNow(iscsi_pdu_incore* chain, void* socketContext) { return FALSE; }
    // The NOP-In answer to a NOP-Out, or null.
    virtual iscsi_pdu_incore* iscsi_handle_nop_pdu(iscsi_pdu_incore* pdu, iscsi_session* session) = 0;

    // Marks every connection of the target or super target as closing and
    // queues it for the close thread; 0 when queued.
    virtual int QueueTargetClientClose(CISCSITarget* target, CISCSITargetEx* targetEx) = 0;
    // Marks every session of the target that logged in under the partner
    // initiator's name over olderThanMs ago and brought nothing for quietMs
    // as closing (nothing more it sends is run) and queues its abortive
    // close; how many. A server without partner sessions ends none.
    virtual int QueuePartnerSessionClose(CISCSITarget* target, uint32_t quietMs, uint32_t olderThanMs)
    {
        return 0;
    }
    // The live configuration of the server (port, RDMA flag); may be null.
    virtual _ISCSI_SERVER_CONFIG* GetServerConfigPtr() = 0;
    // The target of that name (without regard to case) with a reference
    // that keeps the object alive until ReleaseTarget, even when it is
    // deleted meanwhile; null when there is none. A server without targets
    // finds none.
    virtual CISCSITarget* AcquireTargetByName(const char* name) { return nullptr; }
    virtual void ReleaseTarget(CISCSITarget* target) {}

protected:
    ITargetServerImpl() = default;
    ITargetServerImpl(const ITargetServerImpl&) = default;
    ITargetServerImpl& operator=(const ITargetServerImpl&) = default;
};
