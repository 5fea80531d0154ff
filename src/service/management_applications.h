// The flat management functions of replication applications. Targets are
// looked up on the default server and held for the call; applications are
// found in the target's list 1 (-116 when not listed) and used under the
// target's link lock. Records answered never carry a partner password.
#pragma once

#include "common/records.h"

#include <vector>

extern "C" {

// An enabled target of that name: its partner pre-check (0, -401..-405);
// -116 when there is none.
int checkapplicationcreate(const char* name, _ISCSI_APPLICATION* record, DWORD length);
// Creates (and stores) an application on the enabled target of that name.
int createapplication(MHANDLE* handle, const char* name, _ISCSI_APPLICATION* record, DWORD length);
int findnextapplication(MHANDLE target, MHANDLE previous, MHANDLE* next);
int getapplicationconfig(MHANDLE target, MHANDLE application, _ISCSI_APPLICATION* record, DWORD length);
int setapplicationconfig(MHANDLE target, MHANDLE application, _ISCSI_APPLICATION* record, DWORD length);
int repareapplicationconnection(MHANDLE target, MHANDLE application);
int startapplicationverify(MHANDLE target, MHANDLE application);
// full 0: a quick synchronisation. length 0: the whole target.
int startapplicationsync(MHANDLE target, MHANDLE application, DWORD full, LONGLONG offset, LONGLONG length);
int cancelapplicationsync(MHANDLE target, MHANDLE application);
// *status: 0 none, 1 synchronising, 2 verifying (*param the progress), 3 and
// 5 succeeded, 4 and 6 failed (*param the error).
int getapplicationsyncstatus(MHANDLE target, MHANDLE application, DWORD* status, DWORD* param);
int setapplicationsyncstatus(MHANDLE target, MHANDLE application, DWORD status);
// The range the last verification of the LUN found different.
int getapplicationdifference(MHANDLE target, MHANDLE application, DWORD lun, LONGLONG* offset, LONGLONG* length);
int deleteapplication(MHANDLE target, MHANDLE application);
// A split failover pair: keepLocal 1 keeps this node's data (the partner
// takes a full copy of it), 0 the partner's (this node drops its own and
// stands by); RC_FAILOVER_NOT_SPLIT when it is not split.
int chooseapplicationsplitside(MHANDLE target, MHANDLE application, DWORD keepLocal);

}  // extern "C"

// The live applications of this server's targets and super targets: each
// one's handle and record.
struct ListedApplication {
    MHANDLE handle;
    _ISCSI_APPLICATION record;
};
std::vector<ListedApplication> AllListedApplications();
// The records of the applications being created or changed (not yet
// listed as such): a request checks its partner against them too.
std::vector<ListedApplication> ApplicationsBeingChanged();
