// The Targets table and the portal rows of single-LUN targets.
#include "configdb/targets_table.h"

#include "configdb/portal_rows.h"
#include "configdb/store.h"
#include "configdb/stored_fields.h"
#include "configdb/users.h"  // kStoreNewRowId
#include "eventlog/eventlog.h"

#include <cstring>
#include <string>

namespace {

// Stores single-LUN targets as Targets rows and turns them back into _ISCSI_TARGET records. A save
// goes through addedittarget, which encodes the record into TargetTexts and then either inserts a
// row or updates one; LoadTarget goes the other way, plain columns first, then the nested blocks,
// then the IPv4 portals. The exported functions do their database work on the shared g_db inside
// StoreCall or StoreWriteCall, and the helpers that touch g_db rely on being called from there.
// Portal rows are written only by an update, so a fresh insert leaves them alone.
constexpr size_t kHardSerialBytes = sizeof(((_ISCSI_TARGET*)nullptr)->HardSerial);

// Gives -1 for anything but a hex digit, so ParseHardSerial can tell a bad character from the
// digit 0.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The stored texts of a record's blocks, encoded once per save.
struct TargetTexts {
    std::string name;
    std::string fileName;
    std::string serial;
    std::string params;
    std::string cache;
    std::string ssdCache;
    std::string virtualWrite;
};

// Reads the record without changing it. The nested structs are stored as raw memory, so a change
// to their size or layout changes what existing rows mean when they are decoded.
TargetTexts encode_target(const _ISCSI_TARGET* t)
{
    TargetTexts texts;
    texts.name = FieldText(t->TargetName, sizeof t->TargetName);
    texts.fileName = FieldText(t->FileName, sizeof t->FileName);
    // Two digits per byte and the terminator: 8 serial bytes need 17 characters.
    char serial[2 * kHardSerialBytes + 1];
    encode_hex_string(t->HardSerial, (int)kHardSerialBytes, serial);
    texts.serial = serial;
    texts.params = EncodeStoredBlock(&t->Params, sizeof t->Params);
    texts.cache = EncodeStoredBlock(&t->Cache, sizeof t->Cache);
    texts.ssdCache = EncodeStoredBlock(&t->SSDCache, sizeof t->SSDCache);
    texts.virtualWrite = EncodeStoredBlock(&t->VirtualWrite, sizeof t->VirtualWrite);
    return texts;
}

// Answers RC_NAME_EXISTS before anything is written. PoolID is not among the columns;
// dbattachtargettopool sets it.
int insert_target(_ISCSI_TARGET* t, const TargetTexts& x)
{
    if (!g_db.execQuery("select ID from Targets where TargetName=?", {x.name}).eof()) return RC_NAME_EXISTS;
    // The NULL ID lets SQLite choose the row's number. Values are bound by position, so a new
    // column needs its place in the column list, a placeholder and a value at the same position.
    g_db.execDML("insert into Targets(ID, TargetName, Enabled, MediaType, DeviceType, AuthMode, LockVolume, "
                 "MultipleInitiator, ReportReadonly, HardSerial, DeviceSize, StartOffset, Source, "
                 "InheritAuthorization, InheritTargetPortal, VirtualWrite, Cache, SSDCache, Params) "
                 "values(NULL,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                 {x.name, t->bEnable, t->iScsiTargetMediaType, t->iScsiTargetDeviceType, t->ulAuthMode,
                  t->bLockVolume, t->bMultipleInitiator, t->bReportReadonly, x.serial, t->DeviceSize,
                  t->StartOffset, x.fileName, t->InheritAuthorization, t->InheritTargetPortal, x.virtualWrite,
                  x.cache, x.ssdCache, x.params});
    // The new number is read back and looked up before it reaches the record, so t->ID keeps
    // 0xFFFFFFFF unless a row with that ID is really there.
    const long long id = g_db.lastRowId();
    if (g_db.execQuery("select ID from Targets where ID=?", {id}).eof()) return RC_NOT_FOUND;
    t->ID = (ULONG)id;
    return 0;
}

// Portals are rewritten only for a stored target: an update of an ID without
// a row must not leave portal rows behind, nor touch the server's (owner 0).
// Params are rewritten too: a target clears its one-shot "create a new
// medium" request there once the medium exists, and a row that kept the
// request would wipe the medium at every later start.
int update_target(const _ISCSI_TARGET* t, const TargetTexts& x)
{
    // A rename may not take another row's name, as an insert may not.
    if (!g_db.execQuery("select ID from Targets where TargetName=? and ID<>?", {x.name, t->ID}).eof())
        return RC_NAME_EXISTS;
    // MediaType and DeviceType are left out, so an update cannot change them. The bound values
    // follow this statement's own order, which differs from the insert's: here the three cache
    // blocks come before the two inherit flags.
    const int changed = g_db.execDML(
        "update Targets set TargetName=?, Enabled=?, AuthMode=?, LockVolume=?, MultipleInitiator=?, "
        "ReportReadonly=?, HardSerial=?, DeviceSize=?, StartOffset=?, Source=?, Cache=?, SSDCache=?, "
        "VirtualWrite=?, InheritAuthorization=?, InheritTargetPortal=?, Params=? where ID=?",
        {x.name, t->bEnable, t->ulAuthMode, t->bLockVolume, t->bMultipleInitiator, t->bReportReadonly, x.serial,
         t->DeviceSize, t->StartOffset, x.fileName, x.cache, x.ssdCache, x.virtualWrite, t->InheritAuthorization,
         t->InheritTargetPortal, x.params, t->ID});
    // SQLite counts a matched row as changed even when its values stay the same, so 0 means that
    // no row has this ID. A target that inherits the server's portals keeps whatever portal rows
    // it had.
    if (changed == 0 || t->InheritTargetPortal != 0) return 0;
    SavePortals4(kPortalAddress, t->ID, t->Portal, PortalAddressAndType4);
    SavePortals6(kPortalAddress6, t->ID, t->Portal6, PortalAddressAndType6);
    return 0;
}

// Fills the plain columns; the second argument of each integer read is the fallback value. The
// blocks are left to read_target_blocks, which needs the same open row.
void read_target_row(const StoredRow& row, _ISCSI_TARGET* t)
{
    t->ID = (ULONG)row.integer("ID", 0);
    StoreCopyText(t->TargetName, sizeof t->TargetName, row.text("TargetName"));
    t->bEnable = row.integer("Enabled", 0);
    t->iScsiTargetMediaType = (ULONG)row.integer("MediaType", 0);
    t->iScsiTargetDeviceType = (ULONG)row.integer("DeviceType", 0);
    t->ulAuthMode = (ULONG)row.integer("AuthMode", 0);
    t->bLockVolume = row.integer("LockVolume", 0);
    t->bMultipleInitiator = row.integer("MultipleInitiator", 0);
    t->bReportReadonly = row.integer("ReportReadonly", 0);
    t->InheritAuthorization = row.integer("InheritAuthorization", 0);
    t->InheritTargetPortal = row.integer("InheritTargetPortal", 0);
    ParseHardSerial(row.text("HardSerial"), t->HardSerial);
    t->DeviceSize = row.integer64("DeviceSize", 0);
    t->StartOffset = row.integer64("StartOffset", 0);
    t->PoolID = (ULONG)row.integer("PoolID", 0);
    StoreCopyText(t->FileName, sizeof t->FileName, row.text("Source"));
}

// An empty or NULL column leaves the block as the caller's record held it.
void read_target_blocks(const StoredRow& row, _ISCSI_TARGET* t)
{
    DecodeStoredBlock(row.text("Params"), &t->Params, sizeof t->Params);
    DecodeStoredBlock(row.text("Cache"), &t->Cache, sizeof t->Cache);
    // The block is raw bytes, so its text field may come back without a terminating zero. It is
    // terminated only when bytes were decoded; otherwise the caller's field stays untouched.
    if (DecodeStoredBlock(row.text("SSDCache"), &t->SSDCache, sizeof t->SSDCache) > 0)
        TerminateField(t->SSDCache.Perfix, sizeof t->SSDCache.Perfix);
    if (DecodeStoredBlock(row.text("VirtualWrite"), &t->VirtualWrite, sizeof t->VirtualWrite) > 0)
        TerminateField(t->VirtualWrite.VirtualWritePath, sizeof t->VirtualWrite.VirtualWritePath);
}

}  // namespace

// A pair with a good first digit but a bad or missing second one gives the first digit's value
// alone. "0A1" becomes 0x0A, then 0x01 from the single "1", then six zero bytes.
void ParseHardSerial(const char* text, UCHAR serial[8])
{
    // strnlen looks at no more than 16 characters, so longer text is cut there, and null counts as
    // empty, which gives eight zero bytes.
    const size_t length = text ? strnlen(text, 2 * kHardSerialBytes) : 0;
    for (size_t i = 0; i < kHardSerialBytes; i++) {
        const size_t at = 2 * i;
        const int high = at < length ? hex_digit(text[at]) : -1;
        const int low = at + 1 < length ? hex_digit(text[at + 1]) : -1;
        if (high < 0)
            serial[i] = 0;
        else
            serial[i] = (UCHAR)(low < 0 ? high : (high << 4) | low);
    }
}

// The ID alone decides between insert and update. On an insert the caller's record is changed, as
// it receives the new ID.
extern "C" int addedittarget(_ISCSI_TARGET* target)
{
    return StoreWriteCall([&]() -> int {
        try {
            const TargetTexts texts = encode_target(target);
            if (target->ID == kStoreNewRowId) return insert_target(target, texts);
            return update_target(target, texts);
        } catch (const CppSQLite3Exception& e) {
            // The name is taken from the record again because texts is out of scope here. A failed
            // insert is logged with id=-1, which is 0xFFFFFFFF printed as an int.
            SysLog("", kLogError, "addedittarget database exception for target %s (id=%d), code: %d, error: %s.",
                   FieldText(target->TargetName, sizeof target->TargetName).c_str(), (int)target->ID,
                   e.errorCode(), e.errorMessage());
            // Logged here only to name the target; the exception goes on to StoreWriteCall, so the
            // failure is not turned into a result at this point.
            throw;
        }
    });
}

extern "C" int GetTargets(DWORD* ids, DWORD capacity, DWORD* needed)
{
    return StoreCall([&]() -> int {
        CppSQLite3Table table = g_db.getTable("select ID from Targets order by ID");
        return StoreWriteIdList(table, "ID", ids, capacity, needed);
    });
}

extern "C" int LoadTarget(_ISCSI_TARGET* target)
{
    return StoreCall([&]() -> int {
        // The record's ID is the only input, so the caller must set it before the call. Without a
        // row the record is left as it was.
        CppSQLite3Query query = g_db.execQuery("select * from Targets where ID=?", {target->ID});
        if (query.eof()) return RC_NOT_FOUND;
        StoredRow row(query);
        read_target_row(row, target);
        read_target_blocks(row, target);
        // The row reads through the query, so both read helpers must be done before this. The
        // statement is closed before the portal query starts.
        query.finalize();
        LoadPortals4(kPortalAddress, target->ID, target->Portal);
        return 0;
    });
}

extern "C" int DeleteTarget(DWORD targetId)
{
    // The count of deleted rows is the existence test, so no lookup is needed first.
    return StoreCall([&]() -> int {
        return g_db.execDML("delete from Targets where ID=?", {targetId}) == 0 ? RC_NOT_FOUND : 0;
    });
}

extern "C" int GetTargetPortal(DWORD targetId, _ISCSI_TARGET_PORTAL* portals)
{
    return StoreCall([&]() -> int {
        LoadPortals4(kPortalAddress, targetId, portals);
        return 0;
    });
}

extern "C" int GetTargetPortal6(DWORD targetId, _ISCSI_TARGET_PORTAL6* portals)
{
    return StoreCall([&]() -> int {
        LoadPortals6(kPortalAddress6, targetId, portals);
        return 0;
    });
}

// The only place here that writes PoolID; LoadTarget reads it back, but saving a record with
// another PoolID does not move the target. An ID without a row also answers 0.
extern "C" int dbattachtargettopool(DWORD targetId, DWORD poolId)
{
    return StoreCall([&]() -> int {
        g_db.execDML("update Targets set PoolID=? where ID=?", {poolId, targetId});
        return 0;
    });
}
