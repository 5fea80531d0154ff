// The flat management interface of targetd: one plain function per
// management operation over the default server g_IscsiTargetServer and the
// configuration store. The RemoteCall commands call them; plug-ins may bind
// them by name, hence C linkage.
//
// Handles are the identities of live objects (server pools, targets, super
// targets, clients, IP filters). A handle is only ever compared with the
// objects on the owning list; the wire value itself is never used as a
// pointer. Every target function holds a reference on the target for the
// whole call, so a concurrent delete cannot free it underneath.
//
// Results: 0 success, -116 unknown handle, else the code of the server,
// target or store.
#pragma once

#include "common/records.h"

class CISCSITarget;

extern "C" {

// ---- service ----
// "Morvanto iSCSI Target Service" and its zero; -112 when length < 30.
int getservicename(char* buffer, DWORD length);
// The server's last error text.
int geterrormessage(char* buffer, DWORD length);

// ---- server and server pools (handle 0 = the default server) ----
int serverisstarted(MHANDLE server, DWORD* started);
int getserverconfig(MHANDLE server, _ISCSI_SERVER_CONFIG* config);
// The record is stored before it is taken live, so a store failure changes
// nothing and is answered. An empty remote-management user name or
// password keeps the stored one.
int setserverconfig(MHANDLE server, _ISCSI_SERVER_CONFIG* config);
int startserver(MHANDLE server);
int stopserver(MHANDLE server);
int findnextserverpool(MHANDLE server, MHANDLE* next);
int addserverpool(MHANDLE* handle, _ISCSI_SERVER_CONFIG* config);
int deleteserverpool(MHANDLE server);

// ---- targets ----
int addtarget(MHANDLE* handle, _ISCSI_TARGET* record, DWORD length);
int deletetarget(MHANDLE target);
int findnexttarget(MHANDLE target, MHANDLE* next);
int gettargetconfig(MHANDLE target, _ISCSI_TARGET* record, DWORD length);
// The stored ID of a target or super target; -116 when neither.
int gettargetid(MHANDLE target);
// The first target of the default server whose HardSerial is these 8
// bytes: 0 with *out set, or -1 with *out untouched.
int FindNextTargetbyHid(const BYTE serial[8], CISCSITarget** out);
int settargetconfig(MHANDLE target, _ISCSI_TARGET* record, DWORD length);
int settargetenable(MHANDLE target, DWORD enable);
int settargetcapacity(MHANDLE target, LONGLONG size);
int targetcommitchange(MHANDLE target);
int gettargetperformance(MHANDLE target, DWORD* readSpeed, DWORD* writeSpeed, DWORD* avgReadSpeed,
                         DWORD* avgWriteSpeed, DWORD* avgReadAccess, DWORD* avgWriteAccess);
int gettargetproperties(MHANDLE target, DWORD* properties, MHANDLE* param);
// Whether the target serves its medium (TARGET_SERVING_STATE) and, when it
// does not, why in words ("" while served), cut to fit length.
int gettargetserving(MHANDLE target, DWORD* state, char* words, DWORD length);
// The times a CDP disk's journal holds (microseconds since 1970; newest 0: no write yet).
int getcdphistory(MHANDLE target, ULONGLONG* first, ULONGLONG* newest);
int attachtargettopoolbyid(MHANDLE target, DWORD poolId);
int attachtargettopool(MHANDLE target, MHANDLE pool);

// ---- super targets ----
int addtargetex(MHANDLE* handle, _ISCSI_TARGET_EX* record);
int deletetargetex(MHANDLE target);
int findnexttargetex(MHANDLE target, MHANDLE* next);
int gettargetconfigex(MHANDLE target, _ISCSI_TARGET_EX* record);
int settargetconfigex(MHANDLE target, _ISCSI_TARGET_EX* record);
int settargetenableex(MHANDLE target, DWORD enable);
int getistargetex(MHANDLE target, DWORD* isTargetEx);
int getlunstatus(MHANDLE target, DWORD* status, DWORD* param);
int rebuildtargetex(MHANDLE target);

// ---- IP filters (owner 0 = server-wide) and connected clients ----
int addstaticclient(MHANDLE owner, _CLIENTCONFIG* record, MHANDLE* handle);
int findnextstaticclient(MHANDLE owner, MHANDLE previous, MHANDLE* next);
int deletestaticclient(MHANDLE owner, MHANDLE filter);
int setstaticclientconfig(MHANDLE owner, MHANDLE filter, _CLIENTCONFIG* record);
int getstaticclientconfig(MHANDLE owner, MHANDLE filter, _CLIENTCONFIG* record);
int findnextclient(MHANDLE target, MHANDLE previous, MHANDLE* next);
int deleteclient(MHANDLE target, MHANDLE client);
int setclientconfig(MHANDLE target, MHANDLE client, _CLIENTCONFIG* record);
int getclientconfig(MHANDLE target, MHANDLE client, _CLIENTCONFIG* record);
// The same for super targets only: -116 for a plain target's handle.
// addclientex adds an IP filter to the super target, as addstaticclient.
int addclientex(MHANDLE target, _CLIENTCONFIG* record, MHANDLE* client);
int findnextclientex(MHANDLE target, MHANDLE previous, MHANDLE* next);
int deleteclientex(MHANDLE target, MHANDLE client);
int setclientconfigex(MHANDLE target, MHANDLE client, _CLIENTCONFIG* record);
int getclientconfigex(MHANDLE target, MHANDLE client, _CLIENTCONFIG* record);

// ---- image files (management_image_files.cpp) ----
// The size of an existing file or block device in 512-byte sectors:
// *sectors, and *sectorSize = 512; -EOVERFLOW when the count does not fit.
// The path is confined to the allowed folders.
int getfilesize(const char* path, int32_t* sectors, int32_t* sectorSize);
// Creates the file (owner-only), or empties an existing one, and closes it.
// Confined to the allowed folders like every path management changes; a
// link in the last component is refused rather than followed.
int createimagefile(const char* path);
// The size of an open regular file or block device in bytes: 0, or -1 (a
// block device that cannot be sized gets *size 0).
int blkdev_get_size(int fd, uint64_t* size);

}  // extern "C"

// The default server's remote-management block as it is now, read under
// the lock that setserverconfig changes it under. The login of command 1
// is checked against this.
void ReadLiveRemoteControl(_REMOTE_CONTROL* out);

// At start: QUARVELL_REMOTE_USER / QUARVELL_REMOTE_PASSWORD, where set,
// replace the stored management login (and are stored), so a restart with
// a new password changes it. True when the login changed.
bool ApplyLoginFromEnvironment();

// Names this server (host, iSCSI address and port, management port) in
// every notification mail, so an administrator of several can tell them
// apart.
void NameThisServerInMail();

#include <string>
#include <vector>

// A CDP or snapshot link target and its name.
struct LinkOver {
    MHANDLE handle;
    std::string name;
};
// The link targets served over the named source target; with a snapshot
// name, only the snapshot links of that snapshot.
std::vector<LinkOver> LinksOver(const char* source, const char* snapshot);
// Deletes them (logged): a target or snapshot that goes takes its links with it.
void DeleteLinksOver(const char* source, const char* snapshot);
// Logs a warning for each target stored over one of the service's own files
// (service/server_own_files.h): such a target still loads, but no add or
// change may make another.
void WarnTargetsOverServerOwnFiles();
