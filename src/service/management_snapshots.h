// The flat management functions of a target's snapshots. Plain targets
// only: any other handle, a super target's included, answers -116. The
// target is held for the whole call. Results as the target's snapshot
// operations answer them (-154 when its medium keeps no snapshots).
#pragma once

#include "common/records.h"

extern "C" {

// 0 when the target's medium takes snapshots, -154 when not.
int getsnapshot_enabled(MHANDLE target);
int createsnapshot(MHANDLE target, MHANDLE parent, const char* name, const char* description, DWORD goTo);
int getsnapshotcount(MHANDLE target, DWORD* count);
int getsnapshot(MHANDLE target, MHANDLE snapshot, _SNAPSHOT_INFO* info);
// The record's name and description are ended inside their fields first.
int setsnapshot(MHANDLE target, MHANDLE snapshot, _SNAPSHOT_INFO* info);
// *size: the capacity of list in bytes, then the bytes the children take
// (-112 when they do not fit; nothing is written then).
int getsnapshots(MHANDLE target, MHANDLE parent, _SNAPSHOT_INFO* list, DWORD* size);
int getsnapshotbyname(MHANDLE target, const char* name, MHANDLE* snapshot);
int getcurrentsnapshot(MHANDLE target, MHANDLE* snapshot);
int setcurrentsnapshot(MHANDLE target, MHANDLE snapshot);
int getsnapshotstat(MHANDLE target, MHANDLE snapshot, _SNAPSHOT_STAT* stat);
int commitsnapshot(MHANDLE target, MHANDLE snapshot);
int reverttosnapshot(MHANDLE target, MHANDLE snapshot);
int reverttosnapshotbyname(MHANDLE target, const char* name);
int deletesnapshot(MHANDLE target, MHANDLE snapshot);
int deletesnapshotbyname(MHANDLE target, const char* name);

}  // extern "C"

class CSCSIRef;

// A snapshot of a target's unit deleted by a partner's vendor command: as
// deletesnapshot when the unit is a listed target's own (its links go with
// it); any other unit (a private disk) deletes it alone.
int DeleteUnitSnapshot(CSCSIRef* unit, MHANDLE snapshot);
