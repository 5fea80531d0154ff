// Circular doubly linked lists with a sentinel head, NT-style.
#pragma once

#include "platform/wintypes.h"

// Threads caller-owned entries through their own links, allocating and freeing nothing.
// InitializeListHead comes first, because a head pointing at itself is what marks a list as empty;
// removing from an empty list gives null.
void InitializeListHead(PLIST_ENTRY head);
void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry);
void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry);
// TRUE when both neighbours are the same, as when the last entry leaves.
BOOL RemoveEntryList(PLIST_ENTRY entry);
PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head);
PLIST_ENTRY RemoveTailList(PLIST_ENTRY head);
void MoveEntryToHead(PLIST_ENTRY head, PLIST_ENTRY entry);
ULONG ListLength(PLIST_ENTRY head);
int ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, LPCRITICAL_SECTION lock);
int ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, LPCRITICAL_SECTION lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, LPCRITICAL_SECTION lock);
PLIST_ENTRY ExInterlockedRemoveTailList(PLIST_ENTRY head, LPCRITICAL_SECTION lock);
