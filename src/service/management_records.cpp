/*
 * Prepares management records in place: it ends received texts inside their fields, wipes secrets
 * and fills in login fields that were left empty. Small templates take each array's length from
 * its type, so a field's size is never passed by hand.
 */
#include "service/management_records.h"

#include <cstring>
#include <string.h>

namespace {

template <size_t N>
void EndText(CHAR (&field)[N])
{
    // A text that fills the field loses its last character; a shorter one is unchanged.
    field[N - 1] = 0;
}

template <size_t N>
void Blank(CHAR (&field)[N])
{
    // Wipes the full field, and explicit_bzero is not optimized away as a plain memset may be.
    explicit_bzero(field, N);
}

template <size_t N>
void KeepWhenEmpty(CHAR (&changed)[N], const CHAR (&stored)[N])
{
    // Only the first byte decides, so an empty text cannot be used to clear a stored value.
    if (changed[0] == 0) std::memcpy(changed, stored, N);
}

bool IsDatacenter(const _ISCSI_TARGET_EX& record)
{
    return record.ConfigurationType == TARGET_CONFIGURATION_TYPE_DATACENTER;
}

}  // namespace

void BoundServerRecord(_ISCSI_SERVER_CONFIG* record)
{
    EndText(record->PoolName);
    EndText(record->RemoteControl.UserName);
    EndText(record->RemoteControl.Password);
}

void BoundTargetRecord(_ISCSI_TARGET* record)
{
    EndText(record->TargetName);
    EndText(record->FileName);
    EndText(record->VirtualWrite.VirtualWritePath);
    EndText(record->SSDCache.Perfix);
}

bool BoundTargetExRecord(_ISCSI_TARGET_EX* record)
{
    EndText(record->TargetName);
    EndText(record->VirtualWrite.VirtualWritePath);
    // The member union is read by the set's kind; ending the texts of the
    // other kind would change bytes of this one.
    if (IsDatacenter(*record)) {
        // Goes through the whole array rather than the record's counts, which are not checked
        // until the end.
        for (_REMOTE_TARGET& member : record->Params.Datacenter.Targets) {
            EndText(member.TargetName);
            EndText(member.UserName);
            EndText(member.Password);
        }
    } else {
        for (auto& name : record->Params.Raid.VolumeNames) EndText(name);
    }
    // With DeviceCount 3, a LunCount of 4 answers false. The texts have been ended by then either
    // way.
    return record->DeviceCount <= ISCSI_TARGET_EX_MAX_DEVICES && record->LunCount <= record->DeviceCount;
}

void BoundClientRecord(_CLIENTCONFIG* record)
{
    EndText(record->pcName);
    EndText(record->InitiatorName);
    EndText(record->ChapName);
}

void BlankServerSecrets(_ISCSI_SERVER_CONFIG* record)
{
    Blank(record->RemoteControl.Password);
}

void BlankTargetExSecrets(_ISCSI_TARGET_EX* record)
{
    if (!IsDatacenter(*record)) return;
    for (_REMOTE_TARGET& member : record->Params.Datacenter.Targets) Blank(member.Password);
}

void KeepStoredLogin(_REMOTE_CONTROL* changed, const _REMOTE_CONTROL& stored)
{
    // Each field is decided alone: a new user name with an empty password keeps the stored
    // password.
    KeepWhenEmpty(changed->UserName, stored.UserName);
    KeepWhenEmpty(changed->Password, stored.Password);
}
