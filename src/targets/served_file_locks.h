// Locks, seen by other processes, on the files a target is served from: an
// open file description lock over each whole file (as qemu locks its
// images), exclusive on a file the target writes and shared on a parent it
// only reads. A second server, or a tool that honours such locks, is refused
// the file while this one serves it. The locks sit on descriptors of their
// own, so this process's other opens of the files (probes, copies, the
// unit's own) are never refused by them.
#pragma once

#include "common/target_records.h"

#include <string>
#include <utility>
#include <vector>

// Before anything of a new target is made over the record's files: 0, or
// RC_FILE_OF_ANOTHER_TARGET (logged, naming the file) when another process
// holds a lock on one that serving would take. Files this process serves
// are the caller's to find first (their targets are listed).
int RefuseFilesHeldElsewhere(const _ISCSI_TARGET& record);

class ServedFileLocks {
public:
    ServedFileLocks() = default;
    ~ServedFileLocks() { Release(); }
    ServedFileLocks(const ServedFileLocks&) = delete;
    ServedFileLocks& operator=(const ServedFileLocks&) = delete;

    // Locks those of the record's files that exist and are not locked yet
    // (called again once the unit made its new files): 0, or
    // RC_FILE_OF_ANOTHER_TARGET when another process holds one, logged and
    // named by HeldElsewhere(). A file that cannot be opened is left to the
    // unit's own open to refuse in its words.
    int Take(const _ISCSI_TARGET& record);
    void Release();
    const std::string& HeldElsewhere() const { return m_heldElsewhere; }
    // The unit's own open was refused a file another process holds (one
    // that did not exist when the locks were taken, or that the unit names).
    void NoteHeldElsewhere(std::string path) { m_heldElsewhere = std::move(path); }

private:
    std::vector<int> m_descriptors;
    std::vector<std::string> m_paths;  // the path each descriptor was opened by
    std::string m_heldElsewhere;
};
