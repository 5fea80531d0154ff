// Turning handles from the wire into live objects. A handle is compared
// with the identities of the objects on the owning list, under the owner's
// link lock, and the object found is referenced there; the wire value is
// never used as a pointer, and the object cannot be freed while a call
// holds it.
#pragma once

#include "common/records.h"
#include "common/result_codes.h"
#include "platform/linklist.h"

#include <cstdint>
#include <shared_mutex>

class CIocpServer;
class CISCSITarget;
class CISCSITargetEx;
class CISCSIClient;

// The handle that stands for an object: its address as its own type.
template <class T>
MHANDLE HandleOf(T* object)
{
    return static_cast<MHANDLE>(reinterpret_cast<uintptr_t>(object));
}

// A node of one of the owner's lists, referenced for the life of this
// object; empty when no listed node has that handle.
template <class T>
class ListedNode {
public:
    ListedNode(CRefLinkParent* owner, int list, MHANDLE handle)
    {
        if (owner == nullptr || handle == 0) return;
        LinkSyncGuard hold(owner);
        for (CLinkNode* node = owner->GetFirstNode(list); node != nullptr; node = node->GetNextNode()) {
            if (HandleOf(static_cast<T*>(node)) != handle) continue;
            if (owner->ReferenceNodeIfValid(list, node)) {
                mObject = static_cast<T*>(node);
                mRef.Reset(owner, node);
            }
            break;
        }
    }
    ListedNode(const ListedNode&) = delete;
    ListedNode& operator=(const ListedNode&) = delete;

    T* get() const { return mObject; }
    T* operator->() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }

private:
    T* mObject = nullptr;
    CScopedNodeRef mRef;
};

// The handle of the node after previous on the owner's list (previous 0:
// the first node; 0 at the end). False when previous is not listed.
template <class T>
bool NextListedHandle(CRefLinkParent* owner, int list, MHANDLE previous, MHANDLE* next)
{
    *next = 0;
    LinkSyncGuard hold(owner);
    CLinkNode* node = owner->GetFirstNode(list);
    bool found = previous == 0;
    if (!found) {
        for (; node != nullptr; node = node->GetNextNode()) {
            if (HandleOf(static_cast<T*>(node)) != previous) continue;
            node = node->GetNextNode();
            found = true;
            break;
        }
    }
    if (found && node != nullptr) *next = HandleOf(static_cast<T*>(node));
    return found;
}

// A target of the default server.
class ListedTarget : public ListedNode<CISCSITarget> {
public:
    explicit ListedTarget(MHANDLE handle);
};

// True when the handle is a super target of the default server.
bool IsListedTargetEx(MHANDLE handle);
CISCSITargetEx* FindListedTargetEx(MHANDLE handle);

// A target or a super target of the default server, referenced for the
// life of this object: the target when the handle names one, else the
// super target; empty when it names neither.
class ListedAnyTarget {
public:
    explicit ListedAnyTarget(MHANDLE handle);
    ListedAnyTarget(const ListedAnyTarget&) = delete;
    ListedAnyTarget& operator=(const ListedAnyTarget&) = delete;

    // The object as a target (a super target is one too), null when empty.
    CISCSITarget* get() const;
    CISCSITarget* operator->() const { return get(); }
    // The super target, null for a plain target or when empty.
    CISCSITargetEx* superTarget() const { return mSuper.get(); }
    explicit operator bool() const { return get() != nullptr; }

private:
    ListedTarget mTarget;
    ListedNode<CISCSITargetEx> mSuper;
};

// Runs onTarget(target) for a listed target or onSuper(superTarget) for a
// listed super target, held for the call; -116 for any other handle.
template <class TargetBody, class SuperBody>
int WithAnyTarget(MHANDLE handle, TargetBody onTarget, SuperBody onSuper)
{
    ListedAnyTarget target(handle);
    if (CISCSITargetEx* super = target.superTarget()) return onSuper(super);
    return target ? onTarget(target.get()) : RC_UNKNOWN_HANDLE;
}

// Runs body with a listed target as CISCSITarget* or a listed super target
// as CISCSITargetEx*, so a generic body calls the operation of the
// object's own kind (the super target's hide the target's); -116 for any
// other handle.
template <class Body>
int WithTargetOfItsKind(MHANDLE handle, Body body)
{
    return WithAnyTarget(handle, body, body);
}

// Runs body(target) for a listed target or super target whose base-class
// operation serves both kinds; -116 for any other handle.
template <class Body>
int WithListedTarget(MHANDLE handle, Body body)
{
    ListedAnyTarget target(handle);
    return target ? body(target.get()) : RC_UNKNOWN_HANDLE;
}

// Server pools. Calls that use a pool hold the lock shared; adding and
// deleting pools hold it alone, so a pool is never freed under a call.
std::shared_mutex& ServerPoolLock();
// Handle 0 and the default server's own handle name the default server;
// else a pool on its chain. Null when none. Call under ServerPoolLock.
CIocpServer* FindServerPool(MHANDLE handle);
