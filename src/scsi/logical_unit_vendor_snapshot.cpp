// The snapshot vendor commands 0xE0 to 0xEF: a partner server manages the
// snapshots of the image behind this unit in-band (list, create, describe,
// switch to, commit, revert, delete), asks what the unit supports, and a
// CHAP user changes its password. They are in-band management for
// initiator-side tools: queries for every logged-in client, changes only for
// read-write clients, and the password change only for the CHAP user who
// gives its current password.
#include "scsi/logical_unit.h"

#include "iscsi/chap.h"
#include "iscsi/session.h"
#include "platform/md5.h"
#include "platform/wstring16.h"
#include "scsi/handler_util.h"
#include "scsi/scsi_bytes.h"
#include "scsi/session_view.h"
#include "scsi/unit_seams.h"

#include <openssl/crypto.h>

#include <cstring>
#include <iterator>

namespace {

using SRB = CSCSIRef::SRB;

constexpr UCHAR kFirstSnapshotOpcode = 0xE0;
constexpr UCHAR kLastSnapshotOpcode = 0xEF;

// Create: the name as UTF-16 at byte 0, the description at byte 512.
constexpr ULONG kCreatePayloadBytes = 3104;
constexpr ULONG kDescriptionOffset = 512;
constexpr int kNameChars = sizeof(_SNAPSHOT_INFO::Name) - 1;
constexpr int kDescriptionChars = sizeof(_SNAPSHOT_INFO::Desp) - 1;

// Password change: three NUL-ended strings, each in a 256-byte field.
constexpr ULONG kPasswordFieldBytes = 256;
constexpr ULONG kCurrentPasswordOffset = 0;
constexpr ULONG kUserOffset = 256;
constexpr ULONG kNewPasswordOffset = 512;
constexpr ULONG kPasswordPayloadBytes = kNewPasswordOffset + kPasswordFieldBytes;

// Get one snapshot clears this much of the answer before the record.
constexpr ULONG kSnapshotAnswerClearBytes = 2120;

// The snapshot handle: CDB bytes 1 to 8 in the host's order.
MHANDLE CdbHandle(SRB srb)
{
    MHANDLE handle;
    memcpy(&handle, srb->Cdb + 1, sizeof(handle));
    return handle;
}

UCHAR Fails(SRB srb)
{
    return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
}

// A u32 answer in data bytes 0 to 3, in the host's order.
UCHAR AnswerValue(SRB srb, ULONG value)
{
    if (DataInRoom(srb) < sizeof(value))
        return Fails(srb);
    memcpy(srb->Data, &value, sizeof(value));
    srb->DataTransferLength = sizeof(value);
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

// A unit operation's answer for a command whose data, if any, came in.
UCHAR KeptOrFails(SRB srb, int rc)
{
    return rc == 0 ? DoneWithDataOut(srb) : Fails(srb);
}

UCHAR NoDataOrFails(SRB srb, int rc)
{
    return rc == 0 ? DoneWithoutData(srb) : Fails(srb);
}

UCHAR ValueOrFails(SRB srb, int rc, ULONG value)
{
    return rc == 0 ? AnswerValue(srb, value) : Fails(srb);
}

// A listing that did not fit: the needed size in the information and the
// command-specific information fields of the sense.
UCHAR ListTooSmall(SRB srb, ULONG needed)
{
    FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    SetSrbSenseInformation(srb, needed);
    if (srb->SenseInfoLength >= 12) {
        PutBE32(srb->Sense + 8, needed);
        SessionStoreSense(srb->Session, srb->Sense, srb->SenseInfoLength);
    }
    return SCSI_CMD_FAILED;
}

// Up to `chars` UTF-16 units of a payload field, ended at the first 0 unit,
// as UTF-8 text that fits chars bytes (whole characters only).
void NarrowText(const UCHAR* field, int chars, char* out)
{
    WCHAR units[RECORD_DESCRIPTION_LENGTH];
    memcpy(units, field, chars * sizeof(WCHAR));
    Utf16ToUtf8(units, static_cast<size_t>(chars), out, static_cast<size_t>(chars) + 1);
}

// A NUL-ended string of the payload inside its field and the data that
// came; null when it is not there whole.
const char* PayloadString(SRB srb, ULONG offset)
{
    if (srb->Data == nullptr || srb->DataTransferLength <= offset)
        return nullptr;
    ULONG room = Smaller(srb->DataTransferLength - offset, kPasswordFieldBytes);
    const char* text = reinterpret_cast<const char*>(srb->Data) + offset;
    return memchr(text, '\0', room) != nullptr ? text : nullptr;
}

// The session's connection when it authenticated with CHAP, else null.
const iscsi_conn* ChapConnection(const iscsi_session* session)
{
    const iscsi_conn* conn = session != nullptr ? session->conn : nullptr;
    if (conn == nullptr || conn->auth_kind == ISCSI_AUTH_KIND_NONE || conn->chap_state != CHAP_STATE_DONE)
        return nullptr;
    return conn;
}

// True when the user is the connection's CHAP user and the password is its
// secret (the connection keeps the MD5 digest of the secret).
bool IsChapUserPassword(const iscsi_conn* conn, const char* user, const char* password)
{
    uint8_t digest[MD5_DIGEST_LENGTH_BYTES];
    MD5_CONTEXT md5;
    MD5Init(&md5);
    MD5Update(&md5, password, static_cast<uint32_t>(strlen(password)));
    MD5Final(digest, &md5);
    bool sameUser = strncmp(user, conn->user_name, sizeof(conn->user_name)) == 0;
    bool sameSecret = CRYPTO_memcmp(digest, conn->secret_digest, sizeof(digest)) == 0;
    OPENSSL_cleanse(digest, sizeof(digest));
    return sameUser && sameSecret;
}

UCHAR ChangeUserPassword(SRB srb)
{
    const iscsi_conn* conn = ChapConnection(srb->Session);
    if (conn == nullptr)
        return Fails(srb);
    const char* current = PayloadString(srb, kCurrentPasswordOffset);
    const char* user = PayloadString(srb, kUserOffset);
    const char* fresh = PayloadString(srb, kNewPasswordOffset);
    if (current == nullptr || user == nullptr || fresh == nullptr)
        return Fails(srb);
    if (!IsChapUserPassword(conn, user, current))
        return FailCommand(srb, SENSE_INSUFFICIENT_REGISTRATION);
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    if (hooks.SetUserPassword == nullptr || hooks.SetUserPassword(user, fresh) != 0)
        return FailCommand(srb, SENSE_MEDIUM_ERROR);
    return DoneWithDataOut(srb);
}

UCHAR ChangePassword(CSCSIRef&, SRB srb)
{
    UCHAR answer = ChangeUserPassword(srb);
    // The passwords do not stay behind in the reused data buffer.
    if (srb->Data != nullptr)
        OPENSSL_cleanse(srb->Data, kPasswordPayloadBytes);
    return answer;
}

UCHAR IsShared(CSCSIRef& unit, SRB srb)
{
    // Every client of an individual-image target works on its own image.
    bool individual = unit.GetMediaType() == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE;
    return AnswerValue(srb, individual ? 0 : 1);
}

UCHAR Create(CSCSIRef& unit, SRB srb)
{
    if (srb->Data == nullptr || srb->DataTransferLength < kCreatePayloadBytes)
        return Fails(srb);
    char name[kNameChars + 1];
    char description[kDescriptionChars + 1];
    NarrowText(srb->Data, kNameChars, name);
    NarrowText(srb->Data + kDescriptionOffset, kDescriptionChars, description);
    return KeptOrFails(srb, unit.CreateSnapshot(CdbHandle(srb), name, description, srb->Cdb[9]));
}

UCHAR Support(CSCSIRef& unit, SRB srb)
{
    return AnswerValue(srb, static_cast<ULONG>(unit.GetSnapshotCount()));
}

UCHAR GetOne(CSCSIRef& unit, SRB srb)
{
    _SNAPSHOT_INFO info = {};
    if (DataInRoom(srb) < kSnapshotAnswerClearBytes)
        return Fails(srb);
    memset(srb->Data, 0, kSnapshotAnswerClearBytes);
    if (unit.GetSnapshot(CdbHandle(srb), &info) != 0)
        return Fails(srb);
    memcpy(srb->Data, &info, sizeof(info));
    srb->DataTransferLength = sizeof(info);
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

UCHAR SetInfo(CSCSIRef& unit, SRB srb)
{
    _SNAPSHOT_INFO info;
    if (srb->Data == nullptr || srb->DataTransferLength < sizeof(info))
        return Fails(srb);
    memcpy(&info, srb->Data, sizeof(info));
    info.Name[sizeof(info.Name) - 1] = '\0';
    info.Desp[sizeof(info.Desp) - 1] = '\0';
    return KeptOrFails(srb, unit.SetSnapshotInfo(CdbHandle(srb), &info));
}

UCHAR List(CSCSIRef& unit, SRB srb)
{
    if (srb->Data == nullptr)
        return Fails(srb);
    ULONG size = srb->DataTransferLength;
    int rc = unit.GetSnapshots(CdbHandle(srb), reinterpret_cast<_SNAPSHOT_INFO*>(srb->Data), &size);
    if (rc == RC_BUFFER_TOO_SMALL)
        return ListTooSmall(srb, size);
    if (rc != 0)
        return Fails(srb);
    srb->DataTransferLength = size;
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

UCHAR GetCurrent(CSCSIRef& unit, SRB srb)
{
    MHANDLE current = 0;
    if (DataInRoom(srb) < sizeof(current) || unit.GetCurrentSnapshot(&current) != 0)
        return Fails(srb);
    memcpy(srb->Data, &current, sizeof(current));
    srb->DataTransferLength = sizeof(current);
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

UCHAR SetCurrent(CSCSIRef& unit, SRB srb)
{
    return KeptOrFails(srb, unit.SetCurrentSnapshot(CdbHandle(srb)));
}

UCHAR Commit(CSCSIRef& unit, SRB srb)
{
    return KeptOrFails(srb, unit.CommitSnapshot(CdbHandle(srb)));
}

UCHAR Revert(CSCSIRef& unit, SRB srb)
{
    return NoDataOrFails(srb, unit.RevertToSnapshot());
}

UCHAR Delete(CSCSIRef& unit, SRB srb)
{
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    const MHANDLE snapshot = CdbHandle(srb);
    return NoDataOrFails(srb, hooks.DeleteSnapshot != nullptr ? hooks.DeleteSnapshot(&unit, snapshot)
                                                              : unit.DeleteSnapshot(snapshot));
}

UCHAR CanBeDeleted(CSCSIRef& unit, SRB srb)
{
    ULONG flag = 0;
    int rc = unit.SnapshotCanBeDeleted(CdbHandle(srb), &flag);
    return ValueOrFails(srb, rc, flag);
}

UCHAR CanBeCommitted(CSCSIRef& unit, SRB srb)
{
    ULONG flag = 0;
    int rc = unit.SnapshotCanBeCommited(CdbHandle(srb), &flag);
    return ValueOrFails(srb, rc, flag);
}

UCHAR Enabled(CSCSIRef& unit, SRB srb)
{
    return AnswerValue(srb, static_cast<ULONG>(unit.GetSnapshotEnabled()));
}

UCHAR AccessKind(CSCSIRef&, SRB srb)
{
    return AnswerValue(srb, CSCSIRef::ClientAccessKind(srb));
}

using SnapshotCommand = UCHAR (*)(CSCSIRef&, SRB);

// The commands that change the medium or its snapshot tree: create, set
// description, switch, commit, revert, delete.
bool ChangesSnapshots(UCHAR opcode)
{
    switch (opcode) {
    case 0xE2: case 0xE5: case 0xE8: case 0xE9: case 0xEA: case 0xEB: return true;
    default: return false;
    }
}

// By operation code from 0xE0.
constexpr SnapshotCommand kSnapshotCommands[] = {
    IsShared,   ChangePassword, Create, Support, GetOne,       SetInfo,        List,    GetCurrent,
    SetCurrent, Commit,         Revert, Delete,  CanBeDeleted, CanBeCommitted, Enabled, AccessKind,
};
static_assert(std::size(kSnapshotCommands) == kLastSnapshotOpcode - kFirstSnapshotOpcode + 1);

}  // namespace

UCHAR CSCSIRef::ProcessSnapshotCmd(SRB srb)
{
    UCHAR opcode = srb->Cdb[0];
    if (opcode < kFirstSnapshotOpcode || opcode > kLastSnapshotOpcode)
        return InvalidScsiCmd(srb);
    const ULONG access = ClientAccessKind(srb);
    if (access == ISCSI_ACCESS_REFUSE)
        return FailCommand(srb, SENSE_WRITE_PROTECTED);
    if (ChangesSnapshots(opcode) && access != ISCSI_ACCESS_READ_WRITE && !IsPartnerSyncInitiator(srb))
        return FailCommand(srb, SENSE_WRITE_PROTECTED);
    // A revert changes the data, and a replica's snapshots are its source's.
    if (ChangesSnapshots(opcode) && !TakesChangesFrom(srb->Session))
        return FailCommand(srb, SENSE_WRITE_PROTECTED);
    return kSnapshotCommands[opcode - kFirstSnapshotOpcode](*this, srb);
}
