// The four node-cluster tables, each with its create statement and the
// add, delete, list and get functions of the keyed-table frame.
#include "configdb/weav_tables.h"

#include "configdb/keyed_rows.h"
#include "configdb/schema.h"

namespace {

// ID is SQLite's own row number; ClusterID and NodeID are numbers the caller supplies. Address
// carries no UNIQUE constraint, so one row per address holds only because addweavclusternode looks
// the address up before it inserts.
const char kCreateWeavClusters[] =
    "CREATE TABLE weavclusters (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "ClusterID INTEGER DEFAULT '0' NULL, NodeID INTEGER DEFAULT '0' NULL, Address VARCHAR(256) NOT NULL)";

const char kCreateWeavDisks[] =
    "CREATE TABLE weavdisks (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "DiskPath VARCHAR(256) NOT NULL, MountPath VARCHAR(256) NOT NULL)";

// The default port applies only to an insert that leaves the column out. addweavnode names Port in
// its insert, so a port of 0 is stored as 0 and not as 3261.
const char kCreateWeavNodes[] =
    "CREATE TABLE weavnodes (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, NodeID INTEGER DEFAULT '0' NULL, "
    "NodeName VARCHAR(256) NOT NULL, Address VARCHAR(256) NOT NULL, Port INTEGER DEFAULT '3261' NULL, "
    "UserName VARCHAR(256) NOT NULL, Password VARCHAR(256) NOT NULL)";

const char kCreateWeavServices[] =
    "CREATE TABLE weavservices (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "Command VARCHAR(256) NOT NULL, Datastores VARCHAR(256) NOT NULL, Clusters VARCHAR(256) NOT NULL)";

// The lambda answers 0 whenever CreateTableIfMissing returns, so a failure code can only come out
// of StoreCall. The table name is given twice, here and inside the statement, and the two must
// agree.
int create_table(const char* table, const char* statement)
{
    return StoreCall([&]() -> int {
        CreateTableIfMissing(g_db, table, statement);
        return 0;
    });
}

}  // namespace

extern "C" int InitWeavClusterNodes()
{
    return create_table("weavclusters", kCreateWeavClusters);
}

extern "C" int InitWeavDisks()
{
    return create_table("weavdisks", kCreateWeavDisks);
}

extern "C" int InitWeavNodes()
{
    return create_table("weavnodes", kCreateWeavNodes);
}

extern "C" int InitWeavServices()
{
    return create_table("weavservices", kCreateWeavServices);
}

// Cluster membership of nodes.

extern "C" int addweavclusternode(DWORD* id, DWORD clusterId, DWORD nodeId, const char* address)
{
    // One converted text serves both the lookup and the insert, so the key that is tested is
    // exactly the key that is stored.
    const char* text = StoreTextOrEmpty(address);
    // The insert names NodeID before ClusterID, the reverse of this function's parameters, and the
    // value list follows the insert. With clusterId 2 and nodeId 7, the first mark gets 7 and the
    // second gets 2. The key is the address alone, so an address listed in cluster 1 is refused
    // for cluster 2 as well.
    return StoreAddKeyedRow(id, "select ID from weavclusters where Address = ?", {text},
                            "insert into weavclusters(ID, NodeID, ClusterID, Address) values(NULL, ?, ?, ?)",
                            {nodeId, clusterId, text});
}

extern "C" int deleteweavclusternode(DWORD id)
{
    // The id is the row's ID as the list function gives it, not the NodeID passed to the add.
    return StoreChangeRows("delete from weavclusters where ID = ?", {id});
}

extern "C" int deleteallweavclusternode(DWORD clusterId)
{
    // A cluster without rows gives -161 like any delete that removed nothing, so a caller that
    // only wants the cluster empty can take that answer as done.
    return StoreChangeRows("delete from weavclusters where ClusterID = ?", {clusterId});
}

extern "C" int getweavclusternodes(DWORD* ids, DWORD capacity, DWORD* needed)
{
    // AUTOINCREMENT hands out rising IDs, so ordering by ID lists the rows in the order they were
    // added.
    return StoreListRowIds("select ID from weavclusters order by ID", {}, ids, capacity, needed);
}

extern "C" int getweavclusternode(DWORD id, char* address, DWORD size)
{
    // Only the address comes back. ClusterID and NodeID are stored, but no get function here
    // returns them.
    return StoreReadRow("select Address from weavclusters where ID = ?", {id},
                        [&](const StoredRow& row) { StoreCopyTextOut(address, size, row.text("Address")); });
}

// Disks.

extern "C" int addweavdisk(DWORD* id, const char* diskPath, const char* mountPath)
{
    const char* path = StoreTextOrEmpty(diskPath);
    // The disk path alone is the key, so two disks may be stored with the same mount path.
    return StoreAddKeyedRow(id, "select ID from weavdisks where DiskPath = ?", {path},
                            "insert into weavdisks(ID, DiskPath, MountPath) values(NULL, ?, ?)",
                            {path, StoreTextOrEmpty(mountPath)});
}

extern "C" int deleteweavdisk(DWORD id)
{
    return StoreChangeRows("delete from weavdisks where ID = ?", {id});
}

extern "C" int getweavdisks(DWORD* ids, DWORD capacity, DWORD* needed)
{
    return StoreListRowIds("select ID from weavdisks order by ID", {}, ids, capacity, needed);
}

// The one size stands for both buffers, so each of them must have at least that many bytes.
extern "C" int getweavdisk(DWORD id, char* diskPath, char* mountPath, DWORD size)
{
    return StoreReadRow("select DiskPath, MountPath from weavdisks where ID = ?", {id}, [&](const StoredRow& row) {
        StoreCopyTextOut(diskPath, size, row.text("DiskPath"));
        StoreCopyTextOut(mountPath, size, row.text("MountPath"));
    });
}

// Nodes.

extern "C" int addweavnode(DWORD* id, DWORD nodeId, const char* nodeName, const char* address,
                           const char* userName, const char* password, DWORD port)
{
    const char* text = StoreTextOrEmpty(address);
    // Only the address is checked, so a NodeID or a node name may occur in several rows. The
    // values follow the insert's column list, in which Port comes last, and not the order of the
    // columns in the create statement.
    return StoreAddKeyedRow(id, "select ID from weavnodes where Address = ?", {text},
                            "insert into weavnodes(ID, NodeID, NodeName, Address, UserName, Password, Port) "
                            "values(NULL, ?, ?, ?, ?, ?, ?)",
                            {nodeId, StoreTextOrEmpty(nodeName), text, StoreTextOrEmpty(userName),
                             StoreTextOrEmpty(password), port});
}

extern "C" int deleteweavnode(DWORD id)
{
    return StoreChangeRows("delete from weavnodes where ID = ?", {id});
}

extern "C" int getweavnodes(DWORD* ids, DWORD capacity, DWORD* needed)
{
    return StoreListRowIds("select ID from weavnodes order by ID", {}, ids, capacity, needed);
}

// The port was added as a DWORD but leaves as a USHORT, so only values from 0 to 65535 can come
// back as they were stored. The login is left to getweavnodeuser, so a caller that shows names and
// addresses never handles the password.
extern "C" int getweavnodename(DWORD id, char* nodeName, DWORD nameSize, char* address, DWORD addressSize,
                               USHORT* port)
{
    return StoreReadRow("select NodeName, Address, Port from weavnodes where ID = ?", {id},
                        [&](const StoredRow& row) {
                            StoreCopyTextOut(nodeName, nameSize, row.text("NodeName"));
                            StoreCopyTextOut(address, addressSize, row.text("Address"));
                            StoreCopyPortOut(port, row, "Port");
                        });
}

// As with the disks, one size covers both buffers, and the smaller of the two sets it.
extern "C" int getweavnodeuser(DWORD id, char* userName, char* password, DWORD size)
{
    return StoreReadRow("select UserName, Password from weavnodes where ID = ?", {id}, [&](const StoredRow& row) {
        StoreCopyTextOut(userName, size, row.text("UserName"));
        StoreCopyTextOut(password, size, row.text("Password"));
    });
}

// Services.

extern "C" int addweavservice(DWORD* id, const char* command, const char* datastores, const char* clusters)
{
    // The whole datastores text is the key, compared as it stands: "a,b" and "b,a" count as two
    // services, and so do "DS1" and "ds1", because SQLite compares text by its bytes unless told
    // otherwise.
    const char* key = StoreTextOrEmpty(datastores);
    return StoreAddKeyedRow(id, "select ID from weavservices where Datastores = ?", {key},
                            "insert into weavservices(ID, Command, Datastores, Clusters) values(NULL, ?, ?, ?)",
                            {StoreTextOrEmpty(command), key, StoreTextOrEmpty(clusters)});
}

extern "C" int deleteweavservice(DWORD id)
{
    return StoreChangeRows("delete from weavservices where ID = ?", {id});
}

extern "C" int getweavservices(DWORD* ids, DWORD capacity, DWORD* needed)
{
    return StoreListRowIds("select ID from weavservices order by ID", {}, ids, capacity, needed);
}

extern "C" int getweavservice(DWORD id, char* command, DWORD commandSize, char* datastores, DWORD datastoresSize,
                              char* clusters, DWORD clustersSize)
{
    // The three buffers each have their own size here, so a pointer and its size must stay paired
    // when a column is added.
    return StoreReadRow("select Command, Datastores, Clusters from weavservices where ID = ?", {id},
                        [&](const StoredRow& row) {
                            StoreCopyTextOut(command, commandSize, row.text("Command"));
                            StoreCopyTextOut(datastores, datastoresSize, row.text("Datastores"));
                            StoreCopyTextOut(clusters, clustersSize, row.text("Clusters"));
                        });
}
