// Reference-counted intrusive lists: both deliverables' variants come from
// this one source, told apart by the Variant parameter.
#include "platform/linklist.h"

#include "platform/winbase.h"

// Keeps each list as a doubly linked chain whose first node has a null previous link and whose
// last has a null next link. Insertion appends a node and takes one reference; deletion checks
// membership, unlinks the node and drops that reference, so a node lives on while someone else
// holds one. Changes run under the link lock, which the same thread may enter again, so locked
// methods can call each other. The node-to-value map is separate: it holds no reference, and
// deleting a node from a list leaves its entry in place.
template <class Variant>
CLinkParentT<Variant>::CLinkParentT()
{
    // Relaxed order is enough because no other thread can reach the object while it is being
    // constructed.
    for (auto& head : m_heads)
        head.store(nullptr, std::memory_order_relaxed);
    InitializeCriticalSection(&m_linkLock);
}

template <class Variant>
CLinkParentT<Variant>::~CLinkParentT()
{
    // The map entries belong to this owner alone; freeing them costs nothing
    // and keeps an owner that forgot DeleteNodeData from leaking.
    while (m_nodeData) {
        LINK_NODE_DATA* entry = m_nodeData;
        m_nodeData = entry->next;
        delete entry;
    }
    DeleteCriticalSection(&m_linkLock);
}

// Held past the return: LinkSyncGuard lets go with LeaveLinkSync.
template <class Variant>
void CLinkParentT<Variant>::EnterLinkSync()
{
    EnterCriticalSection(&m_linkLock);
}

template <class Variant>
void CLinkParentT<Variant>::LeaveLinkSync()
{
    LeaveCriticalSection(&m_linkLock);
}

// The node is only compared, never dereferenced, so a pointer that was never inserted simply gives
// false.
template <class Variant>
bool CLinkParentT<Variant>::IsLinked(int list, CLinkNode* node)
{
    if (!node || !IsListIndex(list))
        return false;
    for (CLinkNode* cur = m_heads[list].load(std::memory_order_acquire); cur;
         cur = cur->GetNextNode()) {
        if (cur == node)
            return true;
    }
    return false;
}

// A node has a single pair of links, so it must be off every other list first; the duplicate check
// covers this list alone.
template <class Variant>
void CLinkParentT<Variant>::InsertNode(int list, CLinkNode* node)
{
    if (!node || !IsListIndex(list))
        return;
    LinkSyncGuard hold(this);
    CLinkNode* tail = m_heads[list].load(std::memory_order_relaxed);
    // A node already on this list would close it into a ring; the walk to
    // the tail notices that for free.
    for (; tail; tail = tail->GetNextNode()) {
        if (tail == node)
            return;
        if (!tail->GetNextNode())
            break;
    }
    // The reference and both links are set before the node is published, because a lock-free
    // reader may follow it at once. With A and B listed, C gets previous B, then B's next becomes
    // C; on an empty list the tail is null and C becomes the head.
    node->AddRef();
    node->SetNextNode(nullptr);
    node->SetPrevNode(tail);
    if (tail)
        tail->SetNextNode(node);
    else
        m_heads[list].store(node, std::memory_order_release);
}

template <class Variant>
void CLinkParentT<Variant>::DestroyIfUnreferenced(CLinkNode* node, ULONG count)
{
    if (count == 0)
        delete node;
}

template <class Variant>
CLinkNode* CLinkParentT<Variant>::DecRefLocked(CLinkNode* node)
{
    const ULONG count = node->DecRef();
    if constexpr (Variant::kDestroyUnderLock) {
        DestroyIfUnreferenced(node, count);
        // Null makes the caller's later delete do nothing, whether the node was destroyed here or
        // is still referenced.
        return nullptr;
    } else {
        // The destructor may take this owner's lock to empty its own lists.
        return count == 0 ? node : nullptr;
    }
}

template <class Variant>
void CLinkParentT<Variant>::DropReference(CLinkNode* node)
{
    CLinkNode* unreferenced = nullptr;
    {
        LinkSyncGuard hold(this);
        unreferenced = DecRefLocked(node);
    }
    delete unreferenced;
}

template <class Variant>
void CLinkParentT<Variant>::DeleteNode(int list, CLinkNode* node)
{
    if (!node || !IsListIndex(list))
        return;
    CLinkNode* unreferenced = nullptr;
    {
        // Check and unlinking share one hold of the lock, so of two threads deleting the same node
        // the second finds it gone.
        LinkSyncGuard hold(this);
        // A node that is not on this list (already deleted by another thread, or
        // on another list) holds no reference of it: unlinking it would corrupt
        // the lists and dropping a reference would free it early.
        if (!IsLinked(list, node))
            return;
        CLinkNode* next = node->GetNextNode();
        CLinkNode* prev = node->GetPrevNode();
        if (m_heads[list].load(std::memory_order_relaxed) == node) {
            m_heads[list].store(next, std::memory_order_release);
            if (next)
                next->SetPrevNode(nullptr);
        } else {
            // A linked node that is not the head has a predecessor, so prev is not null here.
            // Removing B from A, B, C leaves A's next at C and C's previous at A.
            prev->SetNextNode(next);
            if (next)
                next->SetPrevNode(prev);
        }
        unreferenced = DecRefLocked(node);
    }
    delete unreferenced;
}

// Takes neither lock nor reference, so the answer is only a snapshot of the head.
template <class Variant>
CLinkNode* CLinkParentT<Variant>::GetFirstNode(int list)
{
    if (!IsListIndex(list))
        return nullptr;
    return m_heads[list].load(std::memory_order_acquire);
}

template <class Variant>
CLinkNode* CLinkParentT<Variant>::GetNextNode(int list, CLinkNode* node)
{
    LinkSyncGuard hold(this);
    return IsNodeValid(list, node) ? node->GetNextNode() : nullptr;
}

template <class Variant>
void CLinkParentT<Variant>::DeleteAllNodes(int list)
{
    if (!IsListIndex(list))
        return;
    // The head is read again each round, so a node another thread removed first is skipped and one
    // added meanwhile is deleted too.
    while (CLinkNode* head = m_heads[list].load(std::memory_order_acquire))
        DeleteNode(list, head);
}

template <class Variant>
BOOL CLinkParentT<Variant>::IsNodeValid(int list, CLinkNode* node)
{
    if constexpr (Variant::kValidityUnderLock) {
        LinkSyncGuard hold(this);
        return IsLinked(list, node) ? TRUE : FALSE;
    } else {
        return IsLinked(list, node) ? TRUE : FALSE;
    }
}

template <class Variant>
int CLinkParentT<Variant>::GetNodeCount(int list)
{
    if (!IsListIndex(list))
        return 0;
    int count = 0;
    LinkSyncGuard hold(this);
    for (CLinkNode* cur = m_heads[list].load(std::memory_order_relaxed); cur;
         cur = cur->GetNextNode())
        ++count;
    return count;
}

// Takes no lock: callers hold it for as long as they use the entry, which DeleteNodeData may free.
template <class Variant>
LINK_NODE_DATA* CLinkParentT<Variant>::FindNodeData(CLinkNode* node)
{
    for (LINK_NODE_DATA* entry = m_nodeData; entry; entry = entry->next) {
        if (entry->node == node)
            return entry;
    }
    return nullptr;
}

template <class Variant>
LINK_NODE_DATA* CLinkParentT<Variant>::InsertNodeData(CLinkNode* node, ULONGLONG value)
{
    LINK_NODE_DATA* entry = new LINK_NODE_DATA{node, value, nullptr};
    // Pointing at the link rather than the entry lets an empty map and a filled one share the same
    // append.
    LINK_NODE_DATA** tail = &m_nodeData;
    while (*tail)
        tail = &(*tail)->next;
    *tail = entry;
    return entry;
}

template <class Variant>
void CLinkParentT<Variant>::DeleteNodeData(CLinkNode* node)
{
    LinkSyncGuard hold(this);
    LINK_NODE_DATA** link = &m_nodeData;
    while (*link) {
        LINK_NODE_DATA* entry = *link;
        if (entry->node == node) {
            *link = entry->next;
            // The link stays where it is, since it already leads to the following entry; the walk
            // goes on and removes duplicates too.
            delete entry;
        } else {
            link = &entry->next;
        }
    }
}

template <class Variant>
void CLinkParentT<Variant>::SetNodeData(CLinkNode* node, ULONGLONG value)
{
    // Search and insertion share one hold, so two threads setting the same node cannot add two
    // entries.
    LinkSyncGuard hold(this);
    if (LINK_NODE_DATA* entry = FindNodeData(node))
        entry->value = value;
    else
        InsertNodeData(node, value);
}

template <class Variant>
ULONGLONG CLinkParentT<Variant>::GetNodeData(CLinkNode* node)
{
    LinkSyncGuard hold(this);
    LINK_NODE_DATA* entry = FindNodeData(node);
    // A missing entry and a stored zero look the same to the caller.
    return entry ? entry->value : 0;
}

template class CLinkParentT<LinkVariantService>;
template class CLinkParentT<LinkVariantConsole>;

BOOL CRefLinkParent::ReferenceNodeIfValid(int list, CLinkNode* node)
{
    if (!node)
        return FALSE;
    // Held across check and AddRef, so the node cannot be unlinked and destroyed between them.
    LinkSyncGuard hold(this);
    BOOL valid = IsNodeValid(list, node);
    if (valid)
        node->AddRef();
    return valid;
}

void CRefLinkParent::ReleaseNodeRef(CLinkNode* node)
{
    if (node)
        DropReference(node);
}
