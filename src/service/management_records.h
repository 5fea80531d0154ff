// What management does to the records it takes from and gives to the wire:
// texts cut inside their fields, counts checked against their arrays, and
// secrets blanked in answers and kept when a change leaves them empty.
#pragma once

#include "common/records.h"

// Ends every text field of a received record inside the field, so no later
// reader runs past it. The super-target form also answers false when its
// counts exceed the member array (nothing may then use the record).
void BoundServerRecord(_ISCSI_SERVER_CONFIG* record);
void BoundTargetRecord(_ISCSI_TARGET* record);
bool BoundTargetExRecord(_ISCSI_TARGET_EX* record);
void BoundClientRecord(_CLIENTCONFIG* record);

// Answers never carry the remote-management password or the CHAP secrets
// of a data-center set's members.
void BlankServerSecrets(_ISCSI_SERVER_CONFIG* record);
void BlankTargetExSecrets(_ISCSI_TARGET_EX* record);

// On a change, an empty user name or password of the remote-management
// login (as an answer shows it) keeps the stored one.
void KeepStoredLogin(_REMOTE_CONTROL* changed, const _REMOTE_CONTROL& stored);
