// PERSISTENT RESERVE IN and OUT, and the check every command passes against
// the unit's persistent reservation. Registrations and reservations are kept
// by initiator name in memory: they outlive the initiator's sessions (an
// I_T nexus loss ends only an SPC-2 RESERVE), and only the initiator's own
// unregistering, a CLEAR or a PREEMPT ends them.
#include "scsi/logical_unit.h"

#include "eventlog/eventlog.h"
#include "platform/listentry.h"
#include "platform/winbase.h"
#include "scsi/handler_util.h"
#include "scsi/pr_changes.h"
#include "scsi/pr_conflict.h"
#include "scsi/pr_lists.h"
#include "scsi/scsi_bytes.h"
#include "scsi/session_view.h"

#include <cstring>

namespace {

// Service actions of PERSISTENT RESERVE OUT.
constexpr UCHAR kProutRegister = 0;
constexpr UCHAR kProutReserve = 1;
constexpr UCHAR kProutRelease = 2;
constexpr UCHAR kProutClear = 3;
constexpr UCHAR kProutPreempt = 4;
constexpr UCHAR kProutPreemptAbort = 5;
constexpr UCHAR kProutRegisterIgnore = 6;
constexpr UCHAR kProutRegisterMove = 7;

// Service actions of PERSISTENT RESERVE IN.
constexpr UCHAR kPrinReadKeys = 0;
constexpr UCHAR kPrinReadReservation = 1;
constexpr UCHAR kPrinReportCapabilities = 2;
constexpr UCHAR kPrinReadFullStatus = 3;

constexpr ULONG kProutParameterBytes = 24;
// Flags of parameter byte 20. APTPL is accepted and changes nothing.
constexpr UCHAR kSpecIpt = 0x08;
constexpr UCHAR kUndefinedFlags = 0xF2;

// REPORT CAPABILITIES: ALL_TG_PT capable (this target has one port); the
// type mask valid with types 7, 6, 5, 3, 1 and 8. Neither SPEC_I_PT nor
// persistence through power loss: the state lists no other initiator ports
// and lives in memory only.
constexpr UCHAR kCapabilities[8] = {0x00, 0x08, 0x04, 0x80, 0xEA, 0x01, 0x00, 0x00};

// The relative target port the device identification page names.
constexpr USHORT kRelativeTargetPort = 1;
constexpr UCHAR kIscsiProtocol = 0x05;
constexpr ULONG kFullStatusHeaderBytes = 24;
constexpr ULONG kMinTransportIdBytes = 24;

struct ProutParameters {
    ULONGLONG key;        // reservation key
    ULONGLONG actionKey;  // service action reservation key
    UCHAR flags;
    bool reservedZero;  // bytes 16 to 19 and 21 to 23
};

// The caller has checked that 24 bytes arrived.
ProutParameters ReadProutParameters(const UCHAR* data)
{
    ProutParameters p;
    p.key = GetBE64(data);
    p.actionKey = GetBE64(data + 8);
    p.flags = data[20];
    p.reservedZero = GetBE32(data + 16) == 0 && GetBE24(data + 21) == 0;
    return p;
}

UCHAR ScopeOf(const UCHAR* cdb) { return cdb[2] >> 4; }
UCHAR TypeOf(const UCHAR* cdb) { return cdb[2] & 0x0F; }

bool AllRegistrants(UCHAR type)
{
    return type == PR_TYPE_WRITE_EXCLUSIVE_ALL_REGISTRANTS ||
           type == PR_TYPE_EXCLUSIVE_ACCESS_ALL_REGISTRANTS;
}

bool IsReservationType(UCHAR type)
{
    switch (type) {
    case PR_TYPE_WRITE_EXCLUSIVE: case PR_TYPE_EXCLUSIVE_ACCESS:
    case PR_TYPE_WRITE_EXCLUSIVE_REGISTRANTS: case PR_TYPE_EXCLUSIVE_ACCESS_REGISTRANTS:
    case PR_TYPE_WRITE_EXCLUSIVE_ALL_REGISTRANTS: case PR_TYPE_EXCLUSIVE_ACCESS_ALL_REGISTRANTS:
        return true;
    default:
        return false;
    }
}

unsigned long long LogKey(ULONGLONG key)
{
    return static_cast<unsigned long long>(key);
}

// An initiator name for a log line.
struct LogName {
    explicit LogName(const char* name) { PrNameText(name, text, sizeof(text)); }
    char text[PR_NAME_TEXT_BYTES];
};

// The unit's two lists as one initiator sees them.
struct PrView {
    PLIST_ENTRY keys;
    PLIST_ENTRY reservations;
    const char* initiator;
    const char* port;

    // By the exact name: an empty name must not stand for any initiator.
    spc_pr_key* Registration() const
    {
        for (ULONG i = 0; spc_pr_key* k = GetReservationKeyAt(keys, i); ++i)
            if (strncmp(k->initiator, initiator, PR_NAME_BYTES) == 0)
                return k;
        return nullptr;
    }
    bool RegisteredWith(ULONGLONG key) const
    {
        const spc_pr_key* mine = Registration();
        return mine != nullptr && mine->key == key;
    }
    spc_pr_rsrv* Reservation() const { return GetServiceKeyAt(reservations, 0); }
    bool HoldsName(const spc_pr_rsrv* r) const
    {
        return strncmp(r->initiator, initiator, PR_NAME_BYTES) == 0;
    }
    // Under an all-registrants type every registrant holds the reservation.
    bool Holds(const spc_pr_rsrv* r) const
    {
        return AllRegistrants(r->type) ? Registration() != nullptr : HoldsName(r);
    }
    ULONG RegistrationCount() const { return ReservationKeyLength(keys); }

    // Frees the initiator's registrations; its reservation goes with them,
    // except one for all registrants while others stay registered.
    void Unregister() const
    {
        while (spc_pr_key* mine = Registration())
            SPC_PR_KeyFree(mine);
        spc_pr_rsrv* r = Reservation();
        if (r == nullptr)
            return;
        if (AllRegistrants(r->type) ? IsListEmpty(keys) : HoldsName(r))
            SPC_PR_RsrvRelease(r);
    }
    // Frees the other initiators' registrations with the key, or all of them.
    void RemoveOthersWithKey(ULONGLONG key) const
    {
        RemoveOthersIf([key](const spc_pr_key* k) { return k->key == key; });
    }
    void RemoveOthers() const
    {
        RemoveOthersIf([](const spc_pr_key*) { return true; });
    }
    template <class Pred>
    void RemoveOthersIf(Pred pred) const
    {
        for (ULONG i = 0; spc_pr_key* k = GetReservationKeyAt(keys, i);) {
            if (pred(k) && strncmp(k->initiator, initiator, PR_NAME_BYTES) != 0)
                SPC_PR_KeyFree(k);
            else
                ++i;
        }
    }

    static bool IsListEmpty(PLIST_ENTRY list) { return list->Flink == list; }
};

// Writes an answer of PERSISTENT RESERVE IN into the room it has, and counts
// every byte of it, so the header can give the whole length.
class AnswerWriter {
public:
    AnswerWriter(UCHAR* out, ULONG room) : m_out(out), m_room(room) {}
    void Put8(UCHAR v) { PutBytes(&v, 1); }
    void Put16(USHORT v) { UCHAR b[2]; PutBE16(b, v); PutBytes(b, 2); }
    void Put32(ULONG v) { UCHAR b[4]; PutBE32(b, v); PutBytes(b, 4); }
    void Put64(ULONGLONG v) { UCHAR b[8]; PutBE64(b, v); PutBytes(b, 8); }
    void Zeros(ULONG n) { m_at += n; }  // the room was cleared first
    void PutBytes(const UCHAR* bytes, ULONG n)
    {
        for (ULONG i = 0; i < n; ++i, ++m_at)
            if (m_at < m_room)
                m_out[m_at] = bytes[i];
    }
    // Sets the 4-byte additional length at offset 4 to what follows the header.
    void FinishHeader()
    {
        ULONG end = m_at;
        m_at = 4;
        Put32(end - 8);
        m_at = end;
    }
    ULONG Length() const { return m_at; }

private:
    UCHAR* m_out;
    ULONG m_room;
    ULONG m_at = 0;
};

void PutReadKeys(AnswerWriter& w, PLIST_ENTRY keys)
{
    for (ULONG i = 0; const spc_pr_key* k = GetReservationKeyAt(keys, i); ++i)
        w.Put64(k->key);
}

void PutReadReservation(AnswerWriter& w, PLIST_ENTRY reservations)
{
    for (ULONG i = 0; const spc_pr_rsrv* r = GetServiceKeyAt(reservations, i); ++i) {
        // An all-registrants reservation has no one key.
        w.Put64(AllRegistrants(r->type) ? 0 : r->key);
        w.Zeros(5);
        w.Put8(static_cast<UCHAR>((r->scope << 4) | (r->type & 0x0F)));
        w.Zeros(2);
    }
}

// One descriptor per registration, the holders marked, each with the
// initiator's iSCSI TransportID (the name, terminated and padded to four
// bytes).
void PutFullStatus(AnswerWriter& w, const PrView& all)
{
    const spc_pr_rsrv* r = all.Reservation();
    for (ULONG i = 0; const spc_pr_key* k = GetReservationKeyAt(all.keys, i); ++i) {
        PrView owner{all.keys, all.reservations, k->initiator, k->port};
        bool holder = r != nullptr && owner.Holds(r);
        ULONG nameBytes = static_cast<ULONG>(strnlen(k->initiator, PR_NAME_BYTES - 1));
        ULONG idBytes = (4 + nameBytes + 1 + 3) & ~3u;
        if (idBytes < kMinTransportIdBytes)
            idBytes = kMinTransportIdBytes;
        w.Put64(k->key);
        w.Zeros(4);
        w.Put8(holder ? 0x01 : 0x00);
        w.Put8(holder ? static_cast<UCHAR>((r->scope << 4) | (r->type & 0x0F)) : 0);
        w.Zeros(4);
        w.Put16(kRelativeTargetPort);
        w.Put32(idBytes);
        w.Put8(kIscsiProtocol);
        w.Zeros(1);
        w.Put16(static_cast<USHORT>(idBytes - 4));
        w.PutBytes(reinterpret_cast<const UCHAR*>(k->initiator), nameBytes);
        w.Zeros(idBytes - 4 - nameBytes);
    }
}

// What a RESERVE, RELEASE or PREEMPT names: its parameters, scope and type.
struct ProutCommand {
    ProutParameters p;
    UCHAR scope;
    UCHAR type;
};

ProutCommand ReadProutCommand(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb)
{
    return {ReadProutParameters(srb->Data), ScopeOf(srb->Cdb), TypeOf(srb->Cdb)};
}

void TraceProutCommand(const char* target, const char* command, const ProutCommand& c, const PrView& v)
{
    LogName who(v.initiator);
    SysLog(target, kLogTrace, "%s: res_key=0x%llx scope=%u type=%u initiator=%s nrsrv_before=%u", command,
           LogKey(c.p.key), c.scope, c.type, who.text, ServiceKeyLength(v.reservations));
}

}  // namespace

void CSCSIRef::FreePersistentReservations()
{
    CriticalSectionGuard hold(&m_reservationLock);
    SPC_PR_KeyFreeAll(&m_registrations);
    SPC_PR_RsrvReleaseAll(&m_reservations);
}

ULONG CSCSIRef::WvlSavePrKeys()
{
    return static_cast<ULONG>(-1);
}

ULONG CSCSIRef::WvlLoadPrKeys()
{
    return static_cast<ULONG>(-1);
}

UCHAR CSCSIRef::PersistentOUT(SRB srb)
{
    const UCHAR* cdb = srb->Cdb;
    UCHAR action = cdb[1] & 0x1F;
    ULONG parameterLength = GetBE32(cdb + 5);
    SysLog(TargetName(), kLogTrace,
           "PersistentOUT: service=%d scope=%d type=%d paramLen=%d DataBuf=%p DTL=%d", action,
           ScopeOf(cdb), TypeOf(cdb), parameterLength, static_cast<void*>(srb->Data),
           srb->DataTransferLength);
    if (action > kProutRegisterMove || ScopeOf(cdb) > 2 || TypeOf(cdb) > 8 || cdb[9] != 0)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    if (action != kProutRegisterMove) {
        // The parameters are read only where they arrived whole.
        if (srb->Data == nullptr || parameterLength < kProutParameterBytes ||
            srb->DataTransferLength < kProutParameterBytes)
            return FailCommand(srb, SENSE_PARAMETER_LIST_LENGTH);
        if (parameterLength != kProutParameterBytes && !(srb->Data[20] & kSpecIpt))
            return FailCommand(srb, SENSE_PARAMETER_LIST_LENGTH);
    }
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_WEAVELOT) {
        ULONG rc = WvlLoadPrKeys();
        if (rc != 0)
            SysLog(TargetName(), kLogWarning, "WVL Sync load PR keys error %x\r\n", rc);
    }

    const bool fromPartner = IsPartnerSyncInitiator(srb) != FALSE;
    UCHAR answer;
    PrAnswer paired;
    _SCSI_PR_CHANGE change = MakePrChange(srb);
    if (!fromPartner && PairTakesPrChange(&change, false, &paired)) {
        // The pair ordered it: both nodes hold its outcome, which the host gets.
        answer = AnswerPrChange(srb, paired);
    } else {
        {
            CriticalSectionGuard hold(&m_reservationLock);
            answer = RunPrAction(srb, SessionInitiatorName(srb->Session));
        }
        // A failover partner out of reach gets the whole state once it
        // answers again; other applications are told at once, as before.
        if (!fromPartner)
            SyncPrKey(IsPairNode() ? 1 : 0);
    }
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_WEAVELOT) {
        ULONG rc = WvlSavePrKeys();
        if (rc != 0)
            SysLog(TargetName(), kLogWarning, "WVL Sync push PR keys error %x\r\n", rc);
    }
    return answer;
}

UCHAR CSCSIRef::RunPrAction(SRB srb, const char* initiator)
{
    const UCHAR action = srb->Cdb[1] & 0x1F;
    if (action != kProutReserve && action != kProutRelease)
        m_prGeneration.fetch_add(1);
    switch (action) {
    case kProutRegister:
    case kProutRegisterIgnore:
        return PR_Register(srb, initiator);
    case kProutReserve:
        return PR_Reserve(srb, initiator);
    case kProutRelease:
        return PR_Release(srb, initiator);
    case kProutClear:
        return PR_Clear(srb, initiator);
    case kProutPreempt:
    case kProutPreemptAbort:
        return PR_Preempt(srb, initiator);
    default:  // REGISTER AND MOVE is not offered
        return ReservationConflict(srb);
    }
}

UCHAR CSCSIRef::PR_Register(SRB srb, const char* initiator)
{
    ProutParameters p = ReadProutParameters(srb->Data);
    UCHAR action = srb->Cdb[1] & 0x1F;
    if (!p.reservedZero || (p.flags & kUndefinedFlags))
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    // Other initiator ports cannot be named here: registering only this one
    // would report the others as registered when they are not.
    if (p.flags & kSpecIpt)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    PrView v{&m_registrations, &m_reservations, initiator, TargetName()};
    if (spc_pr_key* mine = v.Registration()) {
        if (action == kProutRegister && p.key != mine->key)
            return ReservationConflict(srb);
        if (p.actionKey == 0) {
            v.Unregister();
            SysLog(TargetName(), kLogTrace, "PR_Register fallback: unregister done, remaining nkeys=%d",
                   v.RegistrationCount());
            return DoneWithDataOut(srb);
        }
        spc_pr_rsrv* held = v.Reservation();
        if (held != nullptr && v.HoldsName(held) && held->key == mine->key)
            held->key = p.actionKey;
        mine->key = p.actionKey;
        return DoneWithDataOut(srb);
    }
    if (action == kProutRegister && p.key != 0)
        return ReservationConflict(srb);
    if (p.actionKey == 0)
        return DoneWithDataOut(srb);
    if (SPC_PR_Key_Alloc(&m_registrations, p.actionKey, v.initiator, v.port) == nullptr)
        return FailCommand(srb, SENSE_INSUFFICIENT_REGISTRATION);
    return DoneWithDataOut(srb);
}

UCHAR CSCSIRef::PR_Reserve(SRB srb, const char* initiator)
{
    const ProutCommand command = ReadProutCommand(srb);
    const auto& [p, scope, type] = command;
    PrView v{&m_registrations, &m_reservations, initiator, TargetName()};
    TraceProutCommand(TargetName(), "PR_Reserve", command, v);
    if (!IsReservationType(type))
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    if (!v.RegisteredWith(p.key)) {
        SysLog(TargetName(), kLogInfo, "PR_Reserve: CONFLICT - initiator not registered");
        return ReservationConflict(srb);
    }
    spc_pr_rsrv* r = v.Reservation();
    if (r == nullptr) {
        if (SPC_PR_Rsrv_Alloc(&m_reservations, p.key, v.initiator, v.port, scope, type) ==
            nullptr)
            return FailCommand(srb, SENSE_INSUFFICIENT_REGISTRATION);
        SysLog(TargetName(), kLogTrace,
               "PR_Reserve: created reservation key=0x%llx type=%u scope=%u nrsrv_after=%u",
               LogKey(p.key), type, scope, ServiceKeyLength(&m_reservations));
        return DoneWithDataOut(srb);
    }
    if (v.Holds(r)) {
        if (r->type == type && r->scope == scope) {
            SysLog(TargetName(), kLogInfo, "PR_Reserve: already held with matching type/scope");
            return DoneWithDataOut(srb);
        }
        SysLog(TargetName(), kLogTrace,
               "PR_Reserve: CONFLICT - type/scope mismatch existing=%u/%u requested=%u/%u",
               r->type, r->scope, type, scope);
        return ReservationConflict(srb);
    }
    LogName holder(r->initiator);
    SysLog(TargetName(), kLogTrace, "PR_Reserve: CONFLICT - held by other initiator=%s type=%u",
           holder.text, r->type);
    return ReservationConflict(srb);
}

UCHAR CSCSIRef::PR_Release(SRB srb, const char* initiator)
{
    const ProutCommand command = ReadProutCommand(srb);
    const auto& [p, scope, type] = command;
    PrView v{&m_registrations, &m_reservations, initiator, TargetName()};
    TraceProutCommand(TargetName(), "PR_Release", command, v);
    if (!v.RegisteredWith(p.key)) {
        SysLog(TargetName(), kLogInfo, "PR_Release: CONFLICT - initiator not registered");
        return ReservationConflict(srb);
    }
    spc_pr_rsrv* r = v.Reservation();
    if (r == nullptr || !v.Holds(r)) {
        // Releasing what one does not hold changes nothing.
        SysLog(TargetName(), kLogInfo, "PR_Release: no reservation found - OK");
        return DoneWithDataOut(srb);
    }
    if (r->scope == scope && r->type == type) {
        if (AllRegistrants(r->type) || p.key == r->key) {
            SysLog(TargetName(), kLogTrace, "PR_Release: released key=0x%llx type=%u nrsrv_after=%u",
                   LogKey(r->key), r->type, ServiceKeyLength(&m_reservations) - 1);
            SPC_PR_RsrvRelease(r);
            return DoneWithDataOut(srb);
        }
        SysLog(TargetName(), kLogTrace, "PR_Release: KEY MISMATCH key=0x%llx/0x%llx", LogKey(p.key),
               LogKey(r->key));
    } else {
        SysLog(TargetName(), kLogTrace, "PR_Release: MISMATCH scope=%u/%u type=%u/%u key=0x%llx/0x%llx",
               scope, r->scope, type, r->type, LogKey(p.key), LogKey(r->key));
    }
    return FailCommand(srb, SENSE_INVALID_RELEASE);
}

UCHAR CSCSIRef::PR_Clear(SRB srb, const char* initiator)
{
    ProutParameters p = ReadProutParameters(srb->Data);
    PrView v{&m_registrations, &m_reservations, initiator, TargetName()};
    if (!v.RegisteredWith(p.key))
        return ReservationConflict(srb);
    SPC_PR_KeyFreeAll(&m_registrations);
    SPC_PR_RsrvReleaseAll(&m_reservations);
    return DoneWithDataOut(srb);
}

// PREEMPT and PREEMPT AND ABORT (nothing is aborted). The preemptor keeps
// its own registration; with the holder's key it takes the reservation
// over, with another key it only removes that key's registrations.
UCHAR CSCSIRef::PR_Preempt(SRB srb, const char* initiator)
{
    const auto [p, scope, type] = ReadProutCommand(srb);
    PrView v{&m_registrations, &m_reservations, initiator, TargetName()};
    if (!IsReservationType(type))
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    if (!v.RegisteredWith(p.key))
        return ReservationConflict(srb);
    spc_pr_rsrv* r = v.Reservation();
    bool takeOver;
    if (r != nullptr && AllRegistrants(r->type)) {
        takeOver = p.actionKey == 0;
    } else {
        takeOver = r != nullptr && r->key == p.actionKey;
        if (!takeOver && p.actionKey == 0)
            return FailCommand(srb, SENSE_INVALID_FIELD_IN_PARAMETERS);
    }
    if (!takeOver) {
        if (SPC_PR_KeyFind(&m_registrations, p.actionKey, nullptr, nullptr) == nullptr)
            return ReservationConflict(srb);
        v.RemoveOthersWithKey(p.actionKey);
        if (r != nullptr && AllRegistrants(r->type) && PrView::IsListEmpty(&m_registrations))
            SPC_PR_RsrvRelease(r);
        return DoneWithDataOut(srb);
    }
    if (p.actionKey == 0)
        v.RemoveOthers();
    else
        v.RemoveOthersWithKey(p.actionKey);
    SPC_PR_RsrvReleaseAll(&m_reservations);
    if (SPC_PR_Rsrv_Alloc(&m_reservations, p.key, v.initiator, v.port, scope, type) == nullptr)
        return FailCommand(srb, SENSE_INSUFFICIENT_REGISTRATION);
    return DoneWithDataOut(srb);
}

int CSCSIRef::SPC_PR_CHECK(SRB srb)
{
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_WEAVELOT) {
        ULONG rc = WvlLoadPrKeys();
        if (rc != 0)
            SysLog(TargetName(), kLogWarning, "WVL Sync load PR keys error %x\r\n", rc);
    }
    UCHAR opcode = srb->Cdb[0];
    if (opcode == 0x00 || opcode == 0x5E)  // TEST UNIT READY, PERSISTENT RESERVE IN
        return 0;
    CriticalSectionGuard hold(&m_reservationLock);
    int conflict = 0;
    PrView v{&m_registrations, &m_reservations, SessionInitiatorName(srb->Session), TargetName()};
    if (const spc_pr_rsrv* r = v.Reservation()) {
        if (opcode == 0x16 || opcode == 0x17)  // RESERVE(6), RELEASE(6)
            conflict = 1;
        else if (v.Holds(r) || (r->type >= PR_TYPE_WRITE_EXCLUSIVE_REGISTRANTS && v.Registration() != nullptr))
            conflict = 0;
        else
            conflict = spc_pgr_is_conflicting(srb->Cdb, r->type);
    }
    return conflict;
}

bool CSCSIRef::CopyConflicts(iscsi_session* session, bool write)
{
    // Judged as the READ(16) or WRITE(16) the copy stands for, sent by the
    // copying session's initiator.
    SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER probe{};
    probe.Session = session;
    probe.Cdb[0] = write ? 0x8A : 0x88;
    if (SPC_PR_CHECK(&probe) == 0 && !HolderConflicts(&probe))
        return false;
    SysLog(TargetName(), kLogWarning, "Extended copy refused: a reservation of another initiator conflicts with the copy");
    return true;
}

UCHAR CSCSIRef::PersistentIN(SRB srb)
{
    ULONG allocation = GetBE16(srb->Cdb + 7);
    ULONG room = Smaller(DataInRoom(srb), allocation);
    if (room > 0)
        memset(srb->Data, 0, room);
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_WEAVELOT) {
        ULONG rc = WvlLoadPrKeys();
        if (rc != 0)
            SysLog(TargetName(), kLogWarning, "WVL Sync load PR keys error %x\r\n", rc);
    }
    AnswerWriter w(srb->Data, room);
    UCHAR action = srb->Cdb[1] & 0x1F;
    if (action == kPrinReportCapabilities) {
        w.PutBytes(kCapabilities, sizeof(kCapabilities));
    } else if (action <= kPrinReadFullStatus) {
        {
            CriticalSectionGuard hold(&m_reservationLock);
            w.Put32(m_prGeneration.load());
            w.Zeros(4);
            PrView all{&m_registrations, &m_reservations, "", TargetName()};
            if (action == kPrinReadKeys)
                PutReadKeys(w, &m_registrations);
            else if (action == kPrinReadReservation)
                PutReadReservation(w, &m_reservations);
            else
                PutFullStatus(w, all);
        }
        w.FinishHeader();
    } else {
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    }
    srb->DataTransferLength = Smaller(w.Length(), room);
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}
