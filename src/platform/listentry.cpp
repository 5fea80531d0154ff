// Circular doubly linked lists with a sentinel head. The plain functions take
// no lock; the ExInterlocked forms hold the caller's lock for one change.
#include "platform/listentry.h"
#include "platform/winbase.h"

namespace {

// Links the entry between two neighbours that are adjacent now.
void LinkBetween(PLIST_ENTRY prev, PLIST_ENTRY next, PLIST_ENTRY entry)
{
    entry->Flink = next;
    entry->Blink = prev;
    prev->Flink = entry;
    next->Blink = entry;
}

bool IsListEmpty(PLIST_ENTRY head)
{
    return head->Flink == head;
}

}  // namespace

void InitializeListHead(PLIST_ENTRY head)
{
    head->Flink = head;
    head->Blink = head;
}

void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    LinkBetween(head, head->Flink, entry);
}

void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    LinkBetween(head->Blink, head, entry);
}

// The entry keeps its old links: callers never look at them again.
BOOL RemoveEntryList(PLIST_ENTRY entry)
{
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}

PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head)
{
    if (IsListEmpty(head))
        return nullptr;
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

PLIST_ENTRY RemoveTailList(PLIST_ENTRY head)
{
    if (IsListEmpty(head))
        return nullptr;
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}

// One step toward the head: the entry trades places with its predecessor.
void MoveEntryToHead(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    if (entry == head || entry->Blink == head)
        return;
    PLIST_ENTRY prev = entry->Blink;
    RemoveEntryList(entry);
    LinkBetween(prev->Blink, prev, entry);
}

ULONG ListLength(PLIST_ENTRY head)
{
    ULONG count = 0;
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink)
        ++count;
    return count;
}

int ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, LPCRITICAL_SECTION lock)
{
    CriticalSectionGuard hold(lock);
    InsertHeadList(head, entry);
    return 0;
}

int ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, LPCRITICAL_SECTION lock)
{
    CriticalSectionGuard hold(lock);
    InsertTailList(head, entry);
    return 0;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, LPCRITICAL_SECTION lock)
{
    CriticalSectionGuard hold(lock);
    PLIST_ENTRY entry = RemoveHeadList(head);
    return entry;
}

PLIST_ENTRY ExInterlockedRemoveTailList(PLIST_ENTRY head, LPCRITICAL_SECTION lock)
{
    CriticalSectionGuard hold(lock);
    PLIST_ENTRY entry = RemoveTailList(head);
    return entry;
}
