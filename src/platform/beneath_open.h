// Folders and files reached beneath a folder's descriptor without following
// any link: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
// kernel has it, else one component at a time with O_NOFOLLOW. A link
// anywhere on the way refuses with -ELOOP, a ".." with -EACCES, so a folder
// swapped for a link between a check and an open cannot lead out.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A folder or file that a call made, named in the folder of parent, known
// by its device and inode so that an undo never removes what took its name
// since; self holds it open, so its inode is not given to another file
// meanwhile. The record owns both descriptors.
struct BeneathMade {
    int parent = -1;
    int self = -1;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    bool folder = false;
};

// How a folder is reached: the kernel's resolution where it has it (else the
// walk), the walk itself, or the walk following links (paths taken as given).
enum class BeneathWalk { Kernel, Components, FollowLinks };

// The components of a path: '/'-separated, empty ones and "." left out.
std::vector<std::string> PathComponents(const std::string& path);
// The folder part of a path taken as given ("." for a bare name), and its
// last component in leaf.
std::string FolderOf(const std::string& path, std::string* leaf);

// The folder that parts name beneath anchor, as an O_PATH descriptor, or
// -errno. With made given, missing folders are made (0700) on the way and
// recorded there (the walk then goes one component at a time).
int OpenFolderBeneath(int anchor, const std::vector<std::string>& parts, std::vector<BeneathMade>* made,
    BeneathWalk walk = BeneathWalk::Kernel);

// Opens name (one component) in folder as openat(2) with flags and mode,
// never through a link: a descriptor, or -errno. With made given, a file
// that this call creates is recorded there.
int OpenLeafBeneath(int folder, const std::string& name, int flags, mode_t mode, std::vector<BeneathMade>* made);
// The same for a whole path: its folder as the path gives it (links
// followed), its last name beneath that folder.
int OpenLeafOfPath(const std::string& path, int flags, mode_t mode, std::vector<BeneathMade>* made);

// While one lives on a thread, a file that thread makes for writing through
// OpenLeafBeneath is first made under a hidden name of its own beside the
// one asked (".name.making-<random>"), takes an exclusive open file
// description lock over the whole file, and only then is moved to its name
// (never over a file there): no other process ever finds it under its name
// unlocked. Where the file system cannot move so, it is made by its name
// and locked at once.
class MadeLockedScope {
public:
    MadeLockedScope();
    ~MadeLockedScope();
    MadeLockedScope(const MadeLockedScope&) = delete;
    MadeLockedScope& operator=(const MadeLockedScope&) = delete;

private:
    bool m_outer;
};

// Removes what made records, newest first, each only while its name still
// holds what was made (a folder only when empty, a file only while no
// process holds a lock on it); empties the record.
void UndoBeneathMade(std::vector<BeneathMade>* made);
// Empties the record, keeping what it made.
void KeepBeneathMade(std::vector<BeneathMade>* made);
