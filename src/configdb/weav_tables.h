// The node-cluster tables: cluster membership of nodes by address
// (weavclusters), nodes with their management login (weavnodes), disks with
// their mount paths (weavdisks) and services with a command and the
// datastores and clusters they concern (weavservices). The store's opening
// does not create them: their create functions do, and until then every
// other function of a table answers SQLite's error code 1.
#pragma once

#include "platform/wintypes.h"

extern "C" {
// Create the table when it is missing: 0, or the store's error code.
int InitWeavClusterNodes();
int InitWeavDisks();
int InitWeavNodes();
int InitWeavServices();

// Adds answer -160 when the table's key (the address of a cluster node or a
// node, the disk path, the datastores of a service) is taken, else 0 and
// the new ID in *id. Deletes answer -161 when no row went. Lists follow the
// list rule. Gets answer -161 without a row and copy texts into zero-filled
// buffers of the given sizes.
int addweavclusternode(DWORD* id, DWORD clusterId, DWORD nodeId, const char* address);
int deleteweavclusternode(DWORD id);
// Removes every node of the cluster.
int deleteallweavclusternode(DWORD clusterId);
// The rows of every cluster.
int getweavclusternodes(DWORD* ids, DWORD capacity, DWORD* needed);
int getweavclusternode(DWORD id, char* address, DWORD size);

int addweavdisk(DWORD* id, const char* diskPath, const char* mountPath);
int deleteweavdisk(DWORD id);
int getweavdisks(DWORD* ids, DWORD capacity, DWORD* needed);
int getweavdisk(DWORD id, char* diskPath, char* mountPath, DWORD size);

int addweavnode(DWORD* id, DWORD nodeId, const char* nodeName, const char* address, const char* userName,
                const char* password, DWORD port);
int deleteweavnode(DWORD id);
int getweavnodes(DWORD* ids, DWORD capacity, DWORD* needed);
int getweavnodename(DWORD id, char* nodeName, DWORD nameSize, char* address, DWORD addressSize, USHORT* port);
int getweavnodeuser(DWORD id, char* userName, char* password, DWORD size);

int addweavservice(DWORD* id, const char* command, const char* datastores, const char* clusters);
int deleteweavservice(DWORD id);
int getweavservices(DWORD* ids, DWORD capacity, DWORD* needed);
int getweavservice(DWORD id, char* command, DWORD commandSize, char* datastores, DWORD datastoresSize,
                   char* clusters, DWORD clustersSize);
}
