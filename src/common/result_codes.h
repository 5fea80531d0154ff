// Result codes of the service's operations. They travel unchanged through
// the flat management interface and the RemoteCall protocol to the console:
// 0 success, negative a refusal or failure, 997 an accepted asynchronous
// request. The failover plug-in's error table names some of them with the
// prefix PELLARIX_ERR_; those names are kept.
#pragma once

// One list, so the constants and the name table cannot drift apart.
#define RESULT_CODE_LIST(X) \
    X(RC_SUCCESS, 0, "done") \
    /* a disconnect whose initiator did not log out in time: the connection was dropped */ \
    X(RC_CONNECTION_DROPPED, 1, "the initiator did not log out in time; its connection was dropped") \
    /* accepted; the caller's completion event will be signalled */ \
    X(RC_PENDING, 997, "accepted; it completes in the background") \
    /* positive Win32 numbers that plug-ins and units answer */ \
    X(RC_WIN32_NOT_ENOUGH_MEMORY, 8, "the storage server ran out of memory") \
    X(RC_WIN32_WRITE_FAULT, 29, "the storage server could not write to the medium") \
    X(RC_WIN32_READ_FAULT, 30, "the storage server could not read the medium") \
    X(RC_WIN32_INVALID_PARAMETER, 87, "a value is not valid (an iSCSI name is iqn.yyyy-mm.reversed.domain with an optional ':' and a unique part, eui. and 16 hex digits, or naa. and 16 or 32 hex digits; at most 223 bytes, only letters, digits, '.', '-' and ':', no spaces; its letters are kept in lower case)") \
    X(RC_WIN32_DISK_FULL, 112, "the storage server's disk is full") \
    /* general failure: no unit, wrong LUN, missing plug-in device, ... */ \
    X(PELLARIX_ERR_UNKNOW, -1, "the operation failed on the storage server (see its event log)") \
    X(PELLARIX_ERR_SYNCHRONIZE_NOT_STARTED, -2, "the synchronisation has not started") \
    X(RC_UNSUPPORTED_APPLICATION_TYPE, -3, "that kind of replication is not supported") \
    X(RC_PARTNER_NOT_LOGGED_ON, -11, "the partner server is not logged on") \
    X(PELLARIX_ERR_SYNC_DEVICE_TYPE_ERROR, -100, "the partner's target is not a disk of the same kind") \
    X(PELLARIX_ERR_SYNC_SIZE_NOT_SAME, -101, "the partner's target has another size") \
    X(PELLARIX_ERR_READ_ERROR, -102, "a read failed during the synchronisation") \
    X(PELLARIX_ERR_WRITE_ERROR, -103, "a write failed during the synchronisation") \
    /* clients are still logged in */ \
    X(RC_CLIENTS_LOGGED_IN, -104, "initiators are still logged in") \
    /* no unit behind a sync engine's target, partner logon failed at verify start,     */ \
    /* no super-target volume slot of that name, no target of that name in the store    */ \
    X(RC_TARGET_UNAVAILABLE, -107, "the target is not available") \
    /* a new size below the current one */ \
    X(RC_SIZE_SMALLER, -108, "the new size is below the current one") \
    /* the operation does not apply to this medium */ \
    X(RC_NOT_APPLICABLE, -109, "the operation does not apply to this medium") \
    /* the owner already has a filter for that address */ \
    X(RC_ADDRESS_EXISTS, -110, "a filter for that address exists already") \
    /* a target, super target or link of that name exists */ \
    X(RC_NAME_EXISTS, -111, "a target of that name exists already (or a super target or link of it)") \
    /* the caller's buffer is too small: ask for the size, allocate, call again */ \
    X(RC_BUFFER_TOO_SMALL, -112, "the answer did not fit; try again") \
    X(RC_NO_SSD_CACHE, -115, "the target has no SSD cache") \
    /* a handle that is not listed */ \
    X(RC_UNKNOWN_HANDLE, -116, "the object is gone (it was removed or the server restarted); reload the page") \
    /* a dynamic VHD's or a VHDX's block table cannot address the size */ \
    X(RC_SIZE_NOT_ADDRESSABLE, -118, "the size is beyond what the image's block table can address (a VHD image at most 2040 GiB; a VHDX image as far as the table it was made with reaches: 4064 GiB for one made here smaller than that, 64 TiB at most)") \
    X(RC_NO_SNAPSHOT_OF_NAME, -119, "there is no snapshot of that name") \
    X(RC_SYNC_CANCELLED, -121, "the synchronisation was cancelled") \
    X(RC_VERIFY_CANCELLED, -122, "the verification was cancelled") \
    X(RC_NO_VOLUME_BOUND, -123, "no volume is bound") \
    X(RC_VOLUME_ALREADY_ATTACHED, -124, "the volume is attached already") \
    X(RC_VOLUME_NOT_OWNED, -125, "the volume belongs to another object") \
    X(RC_ALREADY_ENABLED, -128, "it is enabled already") \
    X(RC_NOT_ENABLED, -129, "it is not enabled") \
    X(RC_EXPAND_HAS_SNAPSHOTS, -130, "a medium with snapshots cannot be grown") \
    X(RC_EXPAND_HAS_APPLICATIONS, -131, "a target with replications cannot be grown") \
    /* a verification found blocks that differ; the difference range says where */ \
    X(RC_VERIFY_FOUND_DIFFERENCES, -140, "the verification found blocks that differ on the partner; synchronise again") \
    /* a verification lost the partner: a transport error or no answer in time */ \
    X(RC_VERIFY_PARTNER_LOST, -141, "the verification could not finish: the partner stopped answering (a network error or no answer in time); nothing is known about differences. Check that the partner runs and is reachable, then verify again") \
    /* the partner refused to let a verification read its blocks */ \
    X(RC_VERIFY_PARTNER_REFUSED, -142, "the verification could not finish: the partner target refused to let its blocks be read; nothing is known about differences. Give the application a CHAP account with read-write access on the partner target, then verify again") \
    /* a failover pair on a target that allows one initiator at a time */ \
    X(RC_FAILOVER_NEEDS_MULTIPLE_INITIATORS, -143, "a failover pair needs a target that allows several initiators; allow several initiators on the target first") \
    /* an application whose partner is the target itself (same server, same target) */ \
    X(RC_APPLICATION_OWN_PARTNER, -144, "a target cannot be its own partner: the partner address and port are this storage server's and the partner target is the target itself; choose another target or another server") \
    /* a second synchronous mirror on a target that has one */ \
    X(RC_APPLICATION_SECOND_MIRROR, -145, "the target has a synchronous mirror already; a target keeps one mirror (it may add asynchronous replications or snapshot schedules to other partner targets)") \
    /* a second failover pair on a target that has one */ \
    X(RC_APPLICATION_SECOND_FAILOVER, -146, "the target is in a failover pair already; a target keeps one failover pair") \
    /* the partner target already receives another application's copy */ \
    X(RC_PARTNER_TARGET_IN_USE, -147, "the partner target already receives another application's copy; each replication needs a partner target of its own (choose or make another one on the partner)") \
    /* a failover pair without a partner account that may send the partner commands */ \
    X(RC_FAILOVER_NEEDS_PARTNER_ACCOUNT, -148, "a failover pair needs a CHAP account on the partner target with read-write access (the partner commands are refused without it); link such an account to the partner target and give its user and secret to the pair") \
    /* an application change to the other partner kind without all of that kind's fields */ \
    X(RC_PARTNER_KIND_INCOMPLETE, -149, "a change to the other kind of partner needs every field of that kind (a partner target's address, port 1-65535 and name, or a partner file's path); nothing was changed") \
    /* a CDP medium with a device type whose unit keeps no CDP store */ \
    X(RC_CDP_NEEDS_CDP_DEVICE_TYPE, -150, "a CDP medium is served only with the CDP device type (240); with another device type no store would be made and every read and write would fail") \
    /* not available for VHD and VHDX media; units also answer it for a missing name */ \
    X(RC_SNAPSHOT_NOT_AVAILABLE, -151, "snapshots are not available for this medium") \
    X(RC_SNAPSHOT_NAME_EXISTS, -153, "a snapshot of that name exists already") \
    /* the medium has no snapshots */ \
    X(RC_NO_SNAPSHOTS, -154, "the medium has no snapshots") \
    /* a CDP link's time that its source's journal does not hold */ \
    X(RC_CDP_TIME_NOT_KEPT, -155, "the CDP journal holds no data for that time: it is older than the history kept or later than now; pick a time in between") \
    /* the partner's own record: its target takes the copy of another source target */ \
    X(RC_PARTNER_TARGET_CLAIMED, -156, "the partner target already receives the copy of another application (the partner server keeps a record of which source writes to each of its targets, whichever server that source is on); each replication needs a partner target of its own: choose or make another one on the partner, or delete the other application first (the log of the server asked names the address of the source that holds the partner target)") \
    /* a failover pair whose nodes both took host writes while apart: the administrator chooses */ \
    X(RC_FAILOVER_SPLIT, -165, "the failover pair is split: both nodes took host writes while they could not reach each other, and neither copied its writes over the other's (each keeps its own data and serves its own hosts). Choose the node whose data stays; the other node then takes a full copy of it") \
    /* a choice of side on a failover pair that is not split */ \
    X(RC_FAILOVER_NOT_SPLIT, -166, "the failover pair is not split: there is no side to choose") \
    /* contradicting choices on the two nodes of a split failover pair; the choice is kept, nothing is copied */ \
    X(RC_FAILOVER_BOTH_KEEP_OWN, -167, "the other node chose to keep its own data too, so neither node gives its data up: the pair stays split and both nodes keep their data. Choose \"Keep the partner's data\" on the node whose data should go") \
    X(RC_FAILOVER_BOTH_GIVE_UP, -168, "the other node chose to keep this node's data and this node chose the other's, so neither node's data would stay: the pair stays split and both nodes keep their data. Choose \"Keep this server's data\" on the node whose data should stay") \
    /* a choice on a split pair whose nodes agreed already */ \
    X(RC_FAILOVER_CHOICE_AGREED, -169, "both nodes of the failover pair agreed already that this node's data stays, and the other node takes a full copy of it; the choice no longer changes") \
    /* a new snapshot's layer could fill the disk that holds the image */ \
    X(RC_SNAPSHOT_NO_ROOM, -171, "the disk that holds the image has less free space than the target's size, which a new snapshot's layer may come to need; delete older snapshots (a schedule keeps fewer when told to) or free space on that disk") \
    /* already exists / not found in the store */ \
    X(RC_EXISTS, -160, "it exists already") \
    X(RC_NOT_FOUND, -161, "it was not found") \
    /* the partner target answered a login with "authentication failure" (class 2, detail 1) */ \
    X(RC_PARTNER_LOGIN_REFUSED, -172, "the partner target refused the CHAP login (it answered \"authentication failure\"): the partner target's login rule must name the pair's CHAP user with read-write access, and the secret must be that user's (a rule that lets anyone log in, or names other users, refuses it); set it on the partner's target page and try again") \
    /* the partner answered a write "space allocation failed" (its disk or quota is full) */ \
    X(RC_PARTNER_DISK_FULL, -173, "the partner's disk is full: it refuses the copy's writes for want of space. The copy is tried again by itself, less and less often (at most a minute apart), and goes on from where it got to once space is freed on the partner's disk") \
    /* one of the record's files (image, CDP data or journal, ...) is another target's already */ \
    X(RC_FILE_OF_ANOTHER_TARGET, -174, "the file is another target's already (the same file, whatever the spelling of its path: an image, a CDP disk's data file or journal, a parent image), on this storage server or on another server or program that holds a lock on it; a file serves one target, and the storage server's log names the file and the target or the other process that has it: choose another file, or delete that target or stop the other server first") \
    /* a host CD-ROM or SCSI device passed through, which this server cannot serve */ \
    X(RC_PASS_THROUGH_UNSUPPORTED, -175, "this storage server cannot pass a host CD-ROM or SCSI device through to initiators; serve an image of it (an image file, or a CD or DVD recorder) instead") \
    /* a failover node asked for a copy while its partner node copies to it */ \
    X(RC_FAILOVER_PARTNER_COPIES, -176, "the other node of the failover pair is copying its data to this node, or was asked to at the same moment; a pair copies one way at a time. Wait until the pair works again, then ask on the node whose data should stay") \
    /* a synchronisation or verification asked while the engine runs (or starts) another */ \
    X(RC_RUN_UNDER_WAY, -177, "a copy to the partner (a synchronisation) or a verification is under way already; wait until it ends (the application's state shows its progress) or cancel it, then ask again") \
    /* a CD/DVD recorder larger than its 32-bit block counts reach */ \
    X(RC_RECORDER_TOO_LARGE, -178, "a CD or DVD recorder's disc holds at most 4294967295 blocks (the most its track and format answers can count): 8 TiB less 2 KiB (8796093020160 bytes) in its 2048-byte blocks, or 2 TiB less 512 bytes (2199023255040 bytes) when it is served as a disk; choose a smaller size") \
    /* a path that leads to one of the server's own files (store, log, programs, replication work files) */ \
    X(RC_SERVER_OWN_FILE, -179, "the file is one of the storage server's own (its store, its log, its programs or libraries, their output, the console's settings, log, mail settings and pages beside them, or a replication's work files or the file it copies to); a target, a copy or a file command written there would destroy it, and the server's log names the file and what it is: choose a file of its own, such as one in a folder of images") \
    /* a file command or new image over a file a target serves, or a folder holding one */ \
    X(RC_FILE_SERVED, -180, "the file is one a target serves (its image, a CDP disk's data file or journal, a snapshot layer or a link's view, a differencing image's parent), or a folder holding one; removing, moving or writing over it would destroy the target's data, and the server's log names the target: delete that target first, or choose another file") \
    /* a disk on a character device, FIFO or socket, or a new image over anything but a regular file */ \
    X(RC_NOT_A_DISK_FILE, -181, "the path is a character device, a FIFO or a socket (or, for a new image, something else than a regular file, such as a device); a disk is served from a regular file or a block device, and a new image is made only as a regular file: choose an image file, or a block device without a new image") \
    /* a disk whose size (asked, or its file's) holds no whole block */ \
    X(RC_SIZE_NO_WHOLE_BLOCK, -184, "the disk's size holds no whole block: a disk is at least one block (512 bytes), so a size of 0 for a new image, a size below 512 bytes, or an existing file shorter than that cannot be served; choose a size of at least 512 bytes") \
    /* a CDP disk whose data file's name ends in "cls", the journal's name */ \
    X(RC_CDP_DATA_NAMED_AS_JOURNAL, -186, "a CDP disk's journal is named from its data file (the data file's name with \"cls\" for its last three letters, as vol.cdp and vol.cls), so a data file whose name ends in \"cls\" would be its own journal; choose a data file name with another ending, such as vol.cdp") \
    /* a storage pool added or deleted on a server that keeps none */ \
    X(RC_STORAGE_POOLS_NOT_KEPT, -185, "this storage server keeps no storage pools or volumes, so a pool is neither added nor deleted; serve disks as targets instead (Targets page)") \
    /* a copy, verification or repair asked while the application moves to another partner */ \
    X(RC_PARTNER_MOVING, -183, "the application is moving to another partner right now (it logs on to the new partner); a copy, a verification or a repair starts once the move has ended: ask again in a moment") \
    /* a name, secret or path of a management request with a zero byte inside its text */ \
    X(RC_TEXT_HOLDS_ZERO_BYTE, -190, "a name, secret or path holds a zero byte inside its text (more text follows the zero); the storage server takes such text neither cut nor whole, and nothing was changed: send the text without the zero byte") \
    /* a name, secret or path of a management request longer than the field it is read into */ \
    X(RC_TEXT_TOO_LONG, -193, "a name, secret or path is longer than the storage server takes; it was taken neither cut nor whole, and nothing was changed: send a shorter text") \
    /* a management login that waited behind others of its address until its time ran out */ \
    X(RC_LOGIN_QUEUE_FULL, -191, "too many management logins from this address are waiting at once; this one was not checked. Try again in a moment") \
    /* a management login whose turn in the pacing of wrong logins would come after its time-out */ \
    X(RC_LOGIN_PACED, -192, "too many wrong logins came from this address lately; this one was not checked, since its turn would come too late. Wait a little and try again with the right user name and password") \
    X(RC_MEMORY_DISK_TOO_LARGE, -170, "the memory disk is larger than the memory the storage server has free; choose a smaller size, or an image file") \
    X(RC_SSD_CACHE_UNSUPPORTED, -201, "an SSD cache is not supported here") \
    X(PELLARIX_ERR_NETWORK_ERROR, -302, "the partner could not be reached over the network") \
    X(PELLARIX_ERR_CHECK_APP_LOGIN_ERROR, -401, "the login to the partner's target failed") \
    X(PELLARIX_ERR_CHECK_APP_SIZE_NOT_SAME, -402, "the partner's target has another size") \
    X(PELLARIX_ERR_CHECK_APP_NOT_DISK, -403, "the partner's target is not a disk") \
    X(PELLARIX_ERR_CHECK_APP_TARGET_SMALLER, -404, "the partner's target is smaller") \
    X(PELLARIX_ERR_CHECK_APP_TARGET_LARGER, -405, "the partner's target is larger") \
    /* a test mail the SMTP server did not take, by the step that failed */ \
    X(RC_MAIL_SERVER_UNREACHABLE, -501, "the SMTP server could not be reached (nothing answers on its address and port)") \
    X(RC_MAIL_LOGIN_REFUSED, -502, "the SMTP server refused the login") \
    X(RC_MAIL_REFUSED, -503, "the SMTP server refused the mail (its sender, a recipient or the message)") \
    X(RC_MAIL_CONNECTION_LOST, -504, "the SMTP server closed the connection or stopped answering")

#define RESULT_CODE_CONSTANT(name, value, words) constexpr int name = value;
RESULT_CODE_LIST(RESULT_CODE_CONSTANT)
#undef RESULT_CODE_CONSTANT

#include <string>

// The constant's name of a code ("RC_UNKNOWN_HANDLE"), for log lines; null
// for a code that is not in the list.
const char* ResultCodeName(int code);

// What a call's codes mean: small negative codes are negated system errors
// from a management call (files, sockets), but the replication engine's own
// codes from a replication call; a connection to a storage server answers
// system errors and the console's connection codes.
enum class ResultContext { Management, Replication, Connection };

// The words for a code as an administrator reads them (without the code):
// the one table the service's codes and the console share.
std::string ResultWords(int code, ResultContext context);

// Whether a code is the negated socket error of a connection to a partner
// (refused, timed out, unreachable, reset): some of those numbers are also
// the service's own codes (-111: a name exists), which a partner never is.
bool IsSocketErrorCode(int code);

// What a replication run's or application's code means and what to do
// about it, in words for the log and the console; null for other codes.
const char* ReplicationResultWords(int code);
