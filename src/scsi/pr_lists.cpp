/*
 * Keeps persistent reservation registrations and reservations in two kinds of doubly linked list
 * that share one set of templates. Callers own the list heads and see only the record inside a
 * node; the link in front of it is found again by pointer arithmetic when the record is freed.
 * Appending allocates and links a node, and freeing unlinks and releases it, so a record pointer
 * is good only until then. No function here takes a lock, so the caller must keep a list from
 * changing while it is used.
 */
#include "scsi/pr_lists.h"

#include "platform/pal.h"
#include "platform/listentry.h"

#include <cstdio>
#include <cstring>

namespace {

// A record in memory: the list link first, the exchanged record after it.
template <class Record>
struct PrNode {
    LIST_ENTRY link;
    Record record;
};

using KeyNode = PrNode<spc_pr_key>;
using RsrvNode = PrNode<spc_pr_rsrv>;

template <class Record>
Record* RecordOf(PLIST_ENTRY entry)
{
    return &CONTAINING_RECORD(entry, PrNode<Record>, link)->record;
}

// Steps back from a record to the node around it. This holds only for records made by Append; a
// copy or a record on the stack has no link in front of it.
template <class Record>
PrNode<Record>* NodeOf(Record* record)
{
    return reinterpret_cast<PrNode<Record>*>(reinterpret_cast<char*>(record) -
                                             offsetof(PrNode<Record>, record));
}

// Counts index down while walking: index 2 is tested as 2, 1, 0 and gives the third record. An
// index past the end gives null.
template <class Record>
Record* RecordAt(PLIST_ENTRY list, ULONG index)
{
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink)
        if (index-- == 0)
            return RecordOf<Record>(e);
    return nullptr;
}

// A null or empty wanted name matches every record, so callers can leave a name out of the search.
bool NameMatches(const char* wanted, const char* have)
{
    return wanted == nullptr || wanted[0] == '\0' || strncmp(wanted, have, PR_NAME_BYTES) == 0;
}

// Returns the first match in insertion order, or null. Key 0 is a wildcard too, so key 0 with no
// names finds the head record, and a search cannot ask for a stored key of 0 alone.
template <class Record>
Record* Find(PLIST_ENTRY list, ULONGLONG key, const char* initiator, const char* port)
{
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
        Record* r = RecordOf<Record>(e);
        if ((key == 0 || r->key == key) && NameMatches(initiator, r->initiator) &&
            NameMatches(port, r->port))
            return r;
    }
    return nullptr;
}

// A name too long for the field is cut to PR_NAME_BYTES - 1 characters and still terminated; null
// is stored as an empty name.
void CopyName(char* out, const char* name)
{
    snprintf(out, PR_NAME_BYTES, "%s", name != nullptr ? name : "");
}

// Adds at the tail, which keeps the order that indexes and searches rely on. Duplicates are not
// looked for; a failed allocation returns null and leaves the list unchanged.
template <class Record>
Record* Append(PLIST_ENTRY list, ULONGLONG key, const char* initiator, const char* port)
{
    auto* node = static_cast<PrNode<Record>*>(PAL_Alloc(sizeof(PrNode<Record>)));
    if (node == nullptr)
        return nullptr;
    // Clears the fields not set below, and the bytes of each name after its terminator.
    memset(node, 0, sizeof(*node));
    node->record.key = key;
    CopyName(node->record.initiator, initiator);
    CopyName(node->record.port, port);
    InsertTailList(list, &node->link);
    return &node->record;
}

template <class Record>
void Free(Record* record)
{
    if (record == nullptr)
        return;
    // The node must leave the list before its memory goes, or its neighbours would point at freed
    // memory.
    PrNode<Record>* node = NodeOf(record);
    RemoveEntryList(&node->link);
    PAL_Free(node);
}

template <class Record>
void FreeAll(PLIST_ENTRY list)
{
    // Reads the head again on each pass because Free has just removed the first node; an empty
    // list is one whose head points to itself.
    while (list->Flink != list)
        Free(RecordOf<Record>(list->Flink));
}

void PrintKey(ULONGLONG key)
{
    // Two zero-padded halves always give 16 digits: key 0x1234 prints as 0000000000001234.
    printf("Key:%08X%08X ", static_cast<unsigned>(key >> 32), static_cast<unsigned>(key));
}

}  // namespace

ULONG ReservationKeyLength(PLIST_ENTRY list)
{
    return ListLength(list);
}

ULONG ServiceKeyLength(PLIST_ENTRY list)
{
    return ListLength(list);
}

spc_pr_key* GetReservationKeyAt(PLIST_ENTRY list, ULONG index)
{
    return RecordAt<spc_pr_key>(list, index);
}

spc_pr_rsrv* GetServiceKeyAt(PLIST_ENTRY list, ULONG index)
{
    return RecordAt<spc_pr_rsrv>(list, index);
}

// Tests the key as eight raw bytes, so byte order does not matter; key must point to at least
// eight.
BOOL ReservationKeyIsZero(const UCHAR* key)
{
    for (int i = 0; i < 8; ++i)
        if (key[i] != 0)
            return FALSE;
    return TRUE;
}

spc_pr_key* SPC_PR_KeyFind(PLIST_ENTRY list, ULONGLONG key, const char* initiator,
                           const char* port)
{
    return Find<spc_pr_key>(list, key, initiator, port);
}

spc_pr_rsrv* SPC_PR_RsrvFind(PLIST_ENTRY list, ULONGLONG key, const char* initiator,
                             const char* port)
{
    return Find<spc_pr_rsrv>(list, key, initiator, port);
}

spc_pr_key* SPC_PR_Key_Alloc(PLIST_ENTRY list, ULONGLONG key, const char* initiator,
                             const char* port)
{
    return Append<spc_pr_key>(list, key, initiator, port);
}

spc_pr_rsrv* SPC_PR_Rsrv_Alloc(PLIST_ENTRY list, ULONGLONG key, const char* initiator,
                               const char* port, UCHAR scope, UCHAR type)
{
    spc_pr_rsrv* r = Append<spc_pr_rsrv>(list, key, initiator, port);
    // Scope and type are set only once the record exists; null goes back to the caller when memory
    // ran out.
    if (r != nullptr) {
        r->scope = scope;
        r->type = type;
    }
    return r;
}

void SPC_PR_KeyFree(spc_pr_key* record)
{
    Free(record);
}

void SPC_PR_RsrvRelease(spc_pr_rsrv* record)
{
    Free(record);
}

void SPC_PR_KeyFreeAll(PLIST_ENTRY list)
{
    FreeAll<spc_pr_key>(list);
}

void SPC_PR_RsrvReleaseAll(PLIST_ENTRY list)
{
    FreeAll<spc_pr_rsrv>(list);
}

int PR_Rsrv_Is_Holder()
{
    return 0;
}

// Copies the field before escaping it, since strnlen bounds the read even when the field has no
// terminator. At most PR_NAME_BYTES - 1 characters are taken, leaving room for the one added here.
void PrNameText(const char* field, char* out, size_t size)
{
    char name[PR_NAME_BYTES];
    size_t n = field != nullptr ? strnlen(field, PR_NAME_BYTES - 1) : 0;
    if (n > 0)
        memcpy(name, field, n);
    name[n] = '\0';
    PAL_EscapeText(name, out, size);
}

void PrintKeys(const char* title, const char* subtitle, PLIST_ENTRY registrations,
               PLIST_ENTRY reservations)
{
    char name[PR_NAME_TEXT_BYTES];
    printf("%s_%s: Result \n", title, subtitle);
    printf("Reservation Keys: ");
    for (PLIST_ENTRY e = registrations->Flink; e != registrations; e = e->Flink) {
        const spc_pr_key* r = RecordOf<spc_pr_key>(e);
        PrintKey(r->key);
        // Names go through PrNameText before printing, and the one buffer is filled anew for each
        // record.
        PrNameText(r->initiator, name, sizeof(name));
        printf("Initiator: %s\n", name);
    }
    printf("\nServices Keys: ");
    for (PLIST_ENTRY e = reservations->Flink; e != reservations; e = e->Flink) {
        const spc_pr_rsrv* r = RecordOf<spc_pr_rsrv>(e);
        PrintKey(r->key);
        PrNameText(r->initiator, name, sizeof(name));
        printf("   %x %s\n", r->type, name);
    }
    printf("END **********************************************\n\n");
}
