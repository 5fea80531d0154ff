// The console's connection to the management port of one storage server:
// connect with time-outs, the protocol handshake, a reconnect thread, one
// request at a time on the wire, and one operation per RemoteCall command.
#pragma once

#include "common/records.h"
#include "common/rpc_codec.h"
#include "common/rpc_protocol.h"
#include "platform/hostdisks.h"
#include "platform/winbase.h"
#include "platform/wintypes.h"
#include "platform/wstring16.h"
#include "common/probe_records.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

// Result codes of the client (besides the server's results and the negated
// errno of a failed resolve, connect, send or receive).
constexpr int RC_CLIENT_NO_MEMORY = -2;          // the request could not be built
constexpr int RC_CLIENT_CONNECTING = -3;         // a background connection was started
constexpr int RC_CLIENT_NOT_CONNECTED = -4;      // no socket, or the peer closed it
constexpr int RC_CLIENT_LOGIN_REFUSED = -321;    // wrong user name or password
constexpr int RC_CLIENT_NOT_OUR_SERVICE = -322;  // wrong service name
constexpr int RC_CLIENT_BAD_VERSION = -323;      // protocol version is not "8.0"
constexpr int RC_CLIENT_NOT_ANSWERING = -330;    // connected, but no answer in time
constexpr int RC_CLIENT_BUSY = -331;             // an earlier request still waits for its answer
constexpr int RC_CLIENT_NAME_UNKNOWN = -332;     // the host name could not be resolved
constexpr int RC_CLIENT_LOGIN_PACED = -333;      // login not checked: paused after wrong passwords
// The server refused the stored password it took before: nothing is tried
// again with it until the entry is given a new one (Change).
constexpr int RC_CLIENT_PASSWORD_OUTDATED = -334;

// Waiting times of the client. A request that only reads, the handshake
// and the connect wait a few seconds: a server that stops answering is
// told apart quickly and never holds a page, while a busy server's slower
// read is not taken for a hung one. A change may take longer on the server
// (an image is made, a partner logged in to).
constexpr uint32_t kRpcClientSocketTimeoutMs = 30000;
constexpr uint32_t kRpcClientAnswerTimeoutMs = 5000;
constexpr uint32_t kRpcClientConnectTimeoutMs = 3000;
// A read whose answer has not begun after kRpcClientProbeAfterMs asks the
// server, on a connection of its own, whether it answers at all: a busy
// server answers that at once and the read waits on for its answer, a hung
// one (stopped, stuck) is not answering within about two seconds.
constexpr uint32_t kRpcClientProbeAfterMs = 1000;
constexpr uint32_t kRpcClientProbeAnswerMs = 1000;
// A read of a server that answers on a connection of its own waits this
// long for its answer.
constexpr uint32_t kRpcClientBusyAnswerTimeoutMs = 10000;
// The login's answer may wait for its turn in the server's pacing of wrong
// passwords (at most two of its 8-second pauses): it is not taken for a hung
// server before then.
constexpr uint32_t kRpcClientLoginAnswerTimeoutMs = 20000;
// A login refused unchecked by that pacing is not tried again sooner.
constexpr uint32_t kRpcClientPacedPauseMs = 8000;
// Between attempts while a server is not answering.
constexpr uint32_t kRpcClientProbePauseMs = 500;
constexpr uint32_t kRpcClientReconnectPauseMs = 5000;
constexpr uint32_t kRpcClientReconnectStepMs = 50;
constexpr uint32_t kRpcClientDiscoveryWaitMs = 3000;
// The console's own management port.
constexpr uint32_t kRpcClientDiscoveryPort = 3261;

class RpcReplyStream;

// Exactly length bytes on a RemoteCall socket: 0, -4 when the peer closed
// it, or -errno (-EAGAIN after the socket's time-out).
int RpcClientSend(int socket, const void* data, size_t length);
int RpcClientRecv(int socket, void* buffer, size_t length);

class CRemoteCallClient {
public:
    CRemoteCallClient();
    ~CRemoteCallClient();
    CRemoteCallClient(const CRemoteCallClient&) = delete;
    CRemoteCallClient& operator=(const CRemoteCallClient&) = delete;

    // Stores the settings (unless HostName is this client's own stored
    // name) and connects: at once, or with bLoad set in the reconnect
    // thread (-3). 0 after a good handshake; -321, -322, -323, or the
    // negated errno of the resolve or connect.
    DWORD ConnectTo(const char* HostName, USHORT Port, const char* User, const char* Password, DWORD bLoad);
    // Called once when the server refuses the stored password, with the
    // host, port and user (the console's log says so in words).
    using PasswordRefusedNotice = std::function<void(const char* host, unsigned port, const char* user)>;
    void SetPasswordRefusedNotice(PasswordRefusedNotice notice);

    // Handshake operations on the current connection.
    DWORD RemoteCallGetVersion(char* Version, DWORD BufferLen);
    // 1 when the server accepts the stored login, else 0.
    DWORD RemoteCallCheckPassword();
    DWORD GetServiceName(char* lpServiceName, DWORD ServiceNameLen);
    // -322 unless the service name is exactly ours.
    DWORD CheckValid();

    // Exactly Length bytes on the current connection: 0, -4, or -errno.
    int SendBuffer(const void* Buffer, DWORD Length);
    int RecvBuffer(void* Buffer, DWORD Length);

    const char* GetHostName() const { return m_strHostName; }
    DWORD GetHostName(char* buffer, DWORD length) const;
    const char* GetUserName() const { return m_strUser; }
    const char* GetPassword() const { return m_strPassword; }
    USHORT GetPort() const { return m_wPort; }
    BOOL GetConnected() const { return m_bConnected.load(); }
    // True from a request or handshake that got no answer in time until the
    // next good handshake; requests meanwhile answer -330 at once.
    bool NotAnswering() const { return m_bNotAnswering.load(); }
    // Whether the last request this thread sent (to any server) failed on
    // the way: no connection, lost, or no answer in time. Its code is then
    // the client's, not one the server answered.
    static bool LastRequestFailedOnTheWay();
    // Starts this thread's record afresh (a new REST request begins).
    static void ForgetLastRequest();
    // The outcome of the last connection attempt (0 after a good one).
    int LastConnectResult() const { return m_lLastConnectResult.load(); }
    BOOL StateChanged() const { return m_bStateChanged.load(); }
    void SetStateChanged(DWORD changed) { m_bStateChanged = changed ? 1 : 0; }
    BOOL GetWaitState() const { return m_bWaitState.load(); }
    // When connected: the family (2 or 30) and the 4- or 16-byte address; 1.
    // 0 with the outputs untouched otherwise.
    DWORD GetIP(DWORD* Family, void* IPBuf) const;

    // Broadcasts the discovery question to the port and collects the
    // answers for 3 seconds: per server its address text and host name,
    // each zero-terminated. *HostListSize: capacity in, bytes written out.
    static DWORD Discovery(DWORD dwPort, char* HostList, DWORD* HostListSize);
    // The same to one address (a unicast or a subnet broadcast), waiting
    // waitMs for answers.
    static DWORD DiscoveryAt(const char* address, DWORD dwPort, char* HostList, DWORD* HostListSize,
                             DWORD waitMs);

    // Users, groups and memberships (codes 90-102, 109, 111, 112).
    DWORD GetUsers(const char* GroupName, DWORD* Buffer, DWORD* BufferLength);
    DWORD GetUserNameFromID(DWORD id, char* name, DWORD namelen, unsigned int* bMutual);
    DWORD DeleteUser(DWORD id);
    DWORD AddEditUser(DWORD id, const char* username, const char* password, int bmutual,
                      const char* mutualpassword, int accessmode, DWORD* newId);
    DWORD SetUserName(DWORD id, const char* username);
    DWORD SetGroupName(DWORD id, const char* groupName);
    DWORD GetGroups(const char* UserName, DWORD* Buffer, DWORD* BufferLength);
    DWORD GetGroupName(DWORD id, char* name, DWORD namelen);
    DWORD GetGroupAccess(DWORD id, unsigned int* access);
    DWORD DeleteGroup(DWORD id);
    DWORD AddEditGroup(DWORD id, const char* groupname, unsigned int Access, DWORD* newId);
    DWORD LinkUserGroup(const char* username, const char* groupname);
    DWORD UnlinkUserGroup(const char* username, const char* groupname);
    DWORD GetChapAccess(DWORD chapid, int* Access);
    DWORD LinkUserGroupByID(DWORD UserId, DWORD GroupId);
    DWORD UnLinkUserGroupByID(DWORD UserId, DWORD GroupId);

    // CHAP links of targets (103-108) and super targets (121-126).
    DWORD GetTargetGroups(MHANDLE hTarget, DWORD* Buffer, DWORD* BufferLength);
    DWORD GetTargetUsers(MHANDLE hTarget, DWORD* Buffer, DWORD* BufferLength);
    DWORD LinkTargetChap(MHANDLE hTarget, const char* ChapName, unsigned int Type, unsigned int Access);
    DWORD LinkTargetChapByID(MHANDLE hTarget, DWORD ChapID, unsigned int Type, int Access);
    DWORD UnlinkTargetChap(MHANDLE hTarget, const char* ChapName, unsigned int Type);
    DWORD GetTargetChapAccess(MHANDLE hTarget, DWORD ChapID, int Type, int* Access);
    DWORD GetTargetExGroups(MHANDLE hTargetEx, DWORD* Buffer, DWORD* BufferLength);
    DWORD GetTargetExUsers(MHANDLE hTargetEx, DWORD* Buffer, DWORD* BufferLength);
    DWORD LinkTargetExChap(MHANDLE hTargetEx, const char* ChapName, unsigned int Type, unsigned int Access);
    DWORD LinkTargetExChapByID(MHANDLE hTargetEx, DWORD ChapID, unsigned int Type, int Access);
    DWORD UnlinkTargetExChap(MHANDLE hTargetEx, const char* ChapName, unsigned int Type);
    DWORD GetTargetExChapAccess(MHANDLE hTargetEx, DWORD ChapID, int Type, int* Access);

    // The server and its server pools (10-18); hServer 0 = the default
    // server. Fixed reply fields are written whatever the result.
    DWORD SetServerConfig(MHANDLE hServer, _ISCSI_SERVER_CONFIG* ServiceConfig);
    DWORD GetServerConfig(MHANDLE hServer, _ISCSI_SERVER_CONFIG* ServiceConfig);
    DWORD ServerIsStarted(MHANDLE hServer, DWORD* bStarted);
    DWORD StartServer(MHANDLE hServer);
    DWORD StopServer(MHANDLE hServer);
    DWORD GetServerFeatureSet(DWORD* FeatureSet);
    DWORD FindNextServerPool(MHANDLE StartServer, MHANDLE* FindServer);
    DWORD AddServerPool(MHANDLE* hServer, _ISCSI_SERVER_CONFIG* ServiceConfig);
    DWORD DeleteServerPool(MHANDLE hServer);

    // Targets (21-32).
    DWORD AddTarget(MHANDLE* hServer, _ISCSI_TARGET* ServiceConfig);
    DWORD DeleteTarget(MHANDLE hServer);
    DWORD FindNextTarget(MHANDLE StartServer, MHANDLE* FindServer);
    DWORD GetTargetConfig(MHANDLE hServer, _ISCSI_TARGET* ServiceConfig);
    DWORD SetTargetConfig(MHANDLE hServer, _ISCSI_TARGET* ServiceConfig);
    DWORD SetTargetEnabled(MHANDLE hServer, DWORD bEnable);
    DWORD SetTargetCapacity(MHANDLE hTarget, LONGLONG Size);
    DWORD TargetCommitChange(MHANDLE hTarget);
    DWORD GetTargetPerformance(MHANDLE hTarget, DWORD* ReadSpeed, DWORD* WriteSpeed, DWORD* AvgReadSpeed,
                               DWORD* AvgWriteSpeed, DWORD* AvgReadAccess, DWORD* AvgWriteAccess);
    DWORD GetTargetProperties(MHANDLE hTarget, DWORD* Properties, MHANDLE* hParam);
    // Whether the target serves its medium (TARGET_SERVING_STATE) and the
    // server's words of why it does not.
    DWORD GetTargetServing(MHANDLE hTarget, DWORD* State, std::string* Words);
    // A CDP disk's journal: the oldest time a link may name and the newest
    // write's time (microseconds since 1970; 0: no write yet).
    DWORD GetCdpHistory(MHANDLE hTarget, ULONGLONG* First, ULONGLONG* Newest);
    DWORD AttachToPoolByID(MHANDLE hTarget, DWORD PoolID);
    DWORD AttachToPool(MHANDLE hTarget, MHANDLE hPool);

    // Super targets (40-51).
    DWORD AddTargetEx(MHANDLE* hTargetEx, _ISCSI_TARGET_EX* ServiceConfig);
    DWORD DeleteTargetEx(MHANDLE hTargetEx);
    DWORD FindNextTargetEx(MHANDLE StartTargetEx, MHANDLE* FindTargetEx);
    DWORD GetTargetConfigEx(MHANDLE hTargetEx, _ISCSI_TARGET_EX* ServiceConfig);
    DWORD SetTargetConfigEx(MHANDLE hTargetEx, _ISCSI_TARGET_EX* ServiceConfig);
    DWORD SetTargetEnabledEx(MHANDLE hTargetEx, DWORD bEnable);
    DWORD GetIsTargetEx(MHANDLE hTargetEx, DWORD* bValue);
    DWORD GetTargetExLunStatus(MHANDLE hTargetEx, DWORD* Status, DWORD* Param);
    DWORD RebuildTargetEx(MHANDLE hTargetEx);

    // IP filters (61-65; owner 0 = server-wide) and connected clients (71-74).
    DWORD AddStaticClient(MHANDLE hServer, _CLIENTCONFIG* ClientConfig, MHANDLE* hNew);
    DWORD FindNextStaticClient(MHANDLE hServer, MHANDLE hStartClient, MHANDLE* FindClient);
    DWORD DeleteStaticClient(MHANDLE hServer, MHANDLE hClient);
    DWORD SetStaticClientConfig(MHANDLE hTarget, MHANDLE hClient, _CLIENTCONFIG* ClientConfig);
    DWORD GetStaticClientConfig(MHANDLE hTarget, MHANDLE hClient, _CLIENTCONFIG* ClientConfig);
    // Command 70: a client added to a target by hand. A service of this
    // system does not serve it and ends the connection (transport failure).
    DWORD AddClient(MHANDLE hServer, _CLIENTCONFIG* ClientConfig);
    DWORD FindNextClient(MHANDLE hServer, MHANDLE hStartClient, MHANDLE* FindClient);
    DWORD DeleteClient(MHANDLE hServer, MHANDLE hClient);
    DWORD SetClientConfig(MHANDLE hTarget, MHANDLE hClient, _CLIENTCONFIG* ClientConfig);
    DWORD GetClientConfig(MHANDLE hTarget, MHANDLE hClient, _CLIENTCONFIG* ClientConfig);

    // Snapshots of a target's medium (140-153, 159). Fixed reply fields are
    // written whatever the result; callers trust them for result 0 only.
    // 1 when the target's medium takes snapshots; 0 for any other answer or
    // a lost connection; -2 without a request.
    BOOL GetSnapshotEnabled(MHANDLE hTarget);
    // A null SnapshotDesp goes as an absent text.
    DWORD CreateSnapshot(MHANDLE hTarget, MHANDLE hParent, char* SnapshotName, char* SnapshotDesp, BOOL bGoto);
    DWORD GetSnapshotCount(MHANDLE hTarget, DWORD* Count);
    DWORD GetSnapshot(MHANDLE hTarget, MHANDLE hSnapshot, _SNAPSHOT_INFO* SnapshotInfo);
    DWORD SetSnapshotInfo(MHANDLE hTarget, MHANDLE hSnapshot, _SNAPSHOT_INFO* SnapshotInfo);
    // The children of hParentSnap (0: the base image). *cbSize: capacity in
    // bytes in, the server's size out; a short capacity gets the server's
    // non-zero result and the size needed, pSnapshots untouched.
    DWORD GetSnapshots(MHANDLE hTarget, MHANDLE hParentSnap, _SNAPSHOT_INFO* pSnapshots, DWORD* cbSize);
    // The handle of the snapshot of that name, stored only when the reply
    // came whole.
    DWORD GetSnapshotByName(MHANDLE hTarget, const char* SnapshotName, MHANDLE* hSnapshot);
    // The server answers the handle alone, which this form reads and drops
    // (the form above keeps it): the texts come back empty, *dwClusterSize
    // and *bCurrent 0.
    DWORD GetSnapshotByName(MHANDLE hTarget, char* SnapshotName, char* ParentName, char* SnapshotDesp,
                            DWORD* dwClusterSize, BOOL* bCurrent);
    DWORD GetCurrentSnapshot(MHANDLE hTarget, MHANDLE* hSnapshot);
    DWORD SetCurrentSnapshot(MHANDLE hTarget, MHANDLE hSnapshot);
    DWORD GetSnapshotStat(MHANDLE hTarget, MHANDLE hSnapshot, _SNAPSHOT_STAT* SnapStat);
    DWORD CommitSnapshot(MHANDLE hTarget, MHANDLE hSnapshot);
    DWORD RevertToSnapshot(MHANDLE hTarget, MHANDLE hSnapshot);
    DWORD DeleteSnapshot(MHANDLE hTarget, MHANDLE hSnapshot);
    DWORD DeleteSnapshotByName(MHANDLE hTarget, char* SnapshotName);
    DWORD RevertToSnapshotByName(MHANDLE hTarget, char* SnapshotName);

    // Replication applications of a target (220-229, 165-167). Fixed reply
    // fields are written whatever the result; partner passwords come back
    // blank, and an empty one in SetApplicationConfig keeps the stored one.
    DWORD CheckApplicationCreate(LPCSTR TargetName, _ISCSI_APPLICATION* Application);
    DWORD CreateApplication(MHANDLE* hApplication, LPCSTR TargetName, _ISCSI_APPLICATION* Application);
    DWORD FindNextApplication(MHANDLE hTarget, MHANDLE hFirst, MHANDLE* hNext);
    DWORD GetApplicationConfig(MHANDLE hTarget, MHANDLE hApp, _ISCSI_APPLICATION* pAppConfig);
    DWORD SetApplicationConfig(MHANDLE hTarget, MHANDLE hApp, _ISCSI_APPLICATION* pAppConfig);
    DWORD StartApplicationVerify(MHANDLE hTarget, MHANDLE hApp);
    // The range goes only when both Offset and Length are given, else zeros.
    DWORD StartApplicationSync(MHANDLE hTarget, MHANDLE hApp, BOOL FullSync, LARGE_INTEGER* Offset,
                               LARGE_INTEGER* Length);
    DWORD CancelApplicationSync(MHANDLE hTarget, MHANDLE hApp);
    // A split failover pair: KeepLocal keeps that server's data, else its partner's.
    DWORD ChooseApplicationSplitSide(MHANDLE hTarget, MHANDLE hApp, BOOL KeepLocal);
    DWORD RepareAppConnection(MHANDLE hTarget, MHANDLE hApp);
    DWORD DeleteApplication(MHANDLE hTarget, MHANDLE hApplication);
    DWORD GetApplicationSyncStatus(MHANDLE hTarget, MHANDLE hApp, DWORD* Status, DWORD* Param);
    DWORD SetApplicationSyncStatus(MHANDLE hTarget, MHANDLE hApp, DWORD Status);
    DWORD GetApplicationDifferData(MHANDLE hTarget, MHANDLE hApp, DWORD Lun, LARGE_INTEGER* Offset,
                                   LARGE_INTEGER* Length);

    // Object lookup (245): the live handle of the object of kind Type
    // (MIdType) under hParent (0 = the whole server) with stored ID Id;
    // *MId all ones when there is none, so callers test the handle too.
    DWORD GetMIdById(MHANDLE* MId, DWORD Type, MHANDLE hParent, MHANDLE Id);

    // The server's host (160, 173-176, 181, 185, 186, 189-191, 200-204).
    // The disk and address lists come as a size and that many bytes
    // whatever the result: a list beyond the capacity fills the buffer,
    // leaves the server's size in the size variable and answers -112.
    DWORD GetScsiDevices(DWORD* dwBufSize, _SPTI_SCSI_DEVICE_DESP* DeviceDesp);
    DWORD GetOSVersion(LPOSVERSIONINFOA lpVersionInfo);
    DWORD GetDriveTypeI(LPCSTR lpPath);
    DWORD GetDiskSize(LPCSTR lpPath, LARGE_INTEGER* pSize);
    DWORD GetVolumeSize(LPCSTR lpPath, LARGE_INTEGER* pSize);
    // The drive mask; 0 after a transport failure, -2 without a request.
    DWORD GetLogicalDrivesI();
    DWORD GetRemoteComputerName(LPSTR lpBuffer, DWORD lpnSize);
    DWORD GetHostIPAddress(unsigned char* Buffer, DWORD* BufSize);
    DWORD GetHostIPAddress6(unsigned char* Buffer, DWORD* BufSize);
    DWORD GetDiskFreeSpaceExI(LPCSTR lpDirectoryName, ULARGE_INTEGER* lpFreeBytesAvailableToCaller,
                              ULARGE_INTEGER* lpTotalNumberOfBytes, ULARGE_INTEGER* lpTotalNumberOfFreeBytes);
    DWORD GetRemoteTempPath(LPSTR lpBuffer, DWORD lpnSize);
    DWORD Inquiry(LPCSTR strDevice, PINQUIRYDATA pInquiry);
    DWORD ReadCaps(LPCSTR strDevice, PREAD_CAPACITY_DATA pCaps);
    // NameLen is in code units.
    DWORD GetVolumeName(const WCHAR* strDevice, WCHAR* VolumeName, DWORD NameLen);
    // Entries follow each other every 780 bytes.
    DWORD GetVolumes(PISCSI_VOLUMES pVolumes, DWORD dwBufferLen, DWORD* ReturnLen);
    DWORD GetVolumeMountPoint(char* volumename, char* mountpoint, DWORD bufferlen);

    // Files and folders of the server's host (170-172, 177, 178, 182-184,
    // 187, 188). Paths go as UTF-16 code units.
    DWORD FileIsExist(LPCSTR lpFile);
    DWORD FilePathIsExist(LPCSTR lpPath);
    // The listing's number for result 0; -1 for a failure of any kind, -2
    // without a request. The server answers -1 itself for a folder it
    // cannot list.
    MHANDLE FindFirstFileI(const WCHAR* lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
    // Non-zero while another entry came; 0 after a transport failure.
    BOOL FindNextFileI(MHANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
    BOOL FindCloseI(MHANDLE hFind);
    // The security attributes are neither sent nor written.
    BOOL CreateDirectoryI(const WCHAR* lpPathName, void* lpSecurityAttributes);
    BOOL CreateDirectoryExI(const WCHAR* lpTemplateDirectory, const WCHAR* lpPathName, void* lpSecurityAttributes);
    BOOL MoveFileI(const WCHAR* lpExistingFileName, const WCHAR* lpNewFileName);
    // The attributes when the request completed, else the transport code.
    DWORD GetFileAttributesI(const WCHAR* lpFileName);
    BOOL DeleteFileI(const WCHAR* lpFileName);
    // Command 192: the path made absolute as the server takes it (a
    // relative one inside its data folder) and the server's allowed
    // folders (':'-separated, "" when any path is allowed); 0 when the
    // server would use the path, -13 outside its allowed folders.
    DWORD ResolveManagementPath(LPCSTR lpPath, char* Absolute, DWORD AbsoluteLen, char* Allowed, DWORD AllowedLen);

    // iSCSI probes of another portal, run by the server (205, 206). Empty
    // ChapName and Password: no CHAP. Either output of Iscsi_QueryInfo may
    // be null; its bytes are then read and dropped.
    DWORD Iscsi_Discovery(LPCSTR HostName, USHORT Port, LPCSTR ChapName, LPCSTR Password, PVOID Targets,
                          DWORD* BufLen, BOOL FindAll);
    DWORD Iscsi_QueryInfo(LPCSTR HostName, USHORT Port, LPCSTR ChapName, LPCSTR Password, LPCSTR Target,
                          PINQUIRYDATA Inquiry, PREAD_CAPACITY_DATA_EX ReadCaps);

    // The server's event log (210-214). The reads come as a size and that
    // many bytes whatever the result (see the host lists above); Buffer of
    // ReadLogBuffer holds Length bytes.
    DWORD ReadLogBuffer(DWORD Offset, DWORD Length, PVOID Buffer, DWORD* ReturnLength);
    DWORD ExportLog(LPCSTR lpLogPath);
    DWORD ClearLog();
    // The number of lines; 0 after a transport failure, -2 without a request.
    DWORD GetLogLines();
    DWORD ReadLogLines(DWORD StartLine, DWORD EndLine, PVOID Buffer, DWORD* ReturnLength);

    // Mail notification (240-242): the 1808-byte SMTP_HEADER. The server
    // never sends the SMTP password; a record sent with an empty password
    // keeps the stored one.
    DWORD SmtpGetHeader(PVOID pHeader);
    DWORD SmtpSetHeader(PVOID pHeader);
    DWORD SmtpSentNotifyMail(LPCSTR Title, LPCSTR Content);
    // A test mail with the settings given (a form not saved yet).
    DWORD SmtpSendTestMailWith(PVOID pHeader, LPCSTR Title, LPCSTR Content);

    // The text of the last failing result this client received from its
    // server, from the result-code table ("RC_UNKNOWN_HANDLE (-116)"); empty
    // when there was none or the code is not in the table (callers then
    // show the system's text for the code). Small codes are shared with
    // negated system errors (-2 is also ENOENT); the table's name is given.
    // Nothing is sent: the service has no command for it, and asking would
    // cost the connection. 0.
    DWORD GetErrorMessage(char* lpErrorMessage, DWORD ErrMsgLen);

    // The request frame every operation runs: build the parameters, make
    // the connection again if the server closed it, take the turn, send,
    // read the i32 result, then the reply fields. A request lost with its
    // connection is sent once more on a fresh one when it had not gone out
    // or only reads. Answers the result (which read may change), -2 when
    // the request cannot be built, or the transport code, after which the
    // connection is closed and marked lost. Operations of later command
    // groups use it too.
    using BuildRequest = std::function<void(RpcWriter&)>;
    using ReadReply = std::function<int(RpcReplyStream&, int* result)>;
    DWORD Request(uint32_t command, const BuildRequest& build, const ReadReply& read);

private:
    static DWORD ConnectThread(void* client);
    // One connection attempt with the stored settings; a handshake without
    // an answer in time marks the server not answering.
    int Connect();
    // Whether the last login was refused unchecked less than
    // kRpcClientPacedPauseMs ago.
    bool PausedAfterPacedLogin() const;
    // Tells the owner, once, of a stored password the server refused.
    void NoticeOutdatedPassword() const;
    int ConnectOnce();
    // The handshake on a socket that is not yet the client's connection.
    int Handshake(int socket);
    // Makes the socket the connection (under the turn).
    void Publish(int socket, int family, const void* address);
    void StoreSettings(const char* host, USHORT port, const char* user, const char* password);
    void StartThread();
    // The frame on a given socket, without the turn: 0 or transport code;
    // *sent (when asked for) tells whether the whole request went out.
    // With answerBegins, the wait for the answer after the request went out
    // ends early (-EAGAIN) when it returns false.
    static int Exchange(int socket, const RpcWriter& request, const ReadReply& read, int* result,
                        bool* sent = nullptr, const std::function<bool(int socket)>& answerBegins = nullptr);
    // Exchange on the connection under the turn, the answer awaited a few
    // seconds for a read and longer for a change; a failed one drops the
    // connection, and no answer in time marks the server not answering.
    int ExchangeTimed(const RpcWriter& request, const ReadReply& read, bool reads, int* result, bool* sent);
    // False when a read's answer has not begun within kRpcClientProbeAfterMs
    // and the server does not answer the version on a connection of its own.
    bool AnswerBeginsOrServerAnswers(int socket);
    bool AnswersOnAConnectionOfItsOwn();
    // A connection the server closed while idle (its time-out, a restart)
    // is made again before a request goes out; the admin never meets it.
    // True when it tried to connect.
    bool ReopenIfClosed();
    void TakeTurn();
    // The turn within waitMs; false when another request kept it.
    bool TakeTurnWithin(uint32_t waitMs);
    // A request or handshake without an answer in time: the connection is
    // dropped and the server marked not answering until a handshake works.
    void MarkNotAnswering();
    void ReleaseTurn();
    void DropConnection();

    std::atomic<int> m_hSocket{-1};
    char m_strHostName[256] = {};
    USHORT m_wPort = 0;
    char m_strUser[256] = {};
    char m_strPassword[256] = {};
    std::atomic<BOOL> m_bConnected{0};
    std::atomic<bool> m_bNotAnswering{false};
    std::atomic<int> m_lLastConnectResult{0};
    // When the last login was refused unchecked (steady clock, ms; 0: never):
    // no connection is tried again before kRpcClientPacedPauseMs.
    std::atomic<int64_t> m_lPacedAtMs{0};
    // The server refused the password: no attempt is made with it again (each
    // would only count against this console's own address); new settings
    // are a new client (Change).
    std::atomic<bool> m_bPasswordRefused{false};
    PasswordRefusedNotice m_passwordRefused;  // under mSettingsLock
    // Set by the first good login: only then is a lost connection made
    // again at a request.
    std::atomic<bool> m_bEverConnected{false};
    HANDLE m_hThread = nullptr;
    std::atomic<BOOL> m_bBreak{0};
    DWORD m_dwIPFamily = 2;
    DWORD m_dwIPV4 = 0;
    BYTE m_ucIPV6[16] = {};
    std::atomic<BOOL> m_bStateChanged{0};
    // Held with the turn, from TakeTurn to ReleaseTurn: the socket and the
    // request on it. Taken after the turn's event and mConnectLock, before
    // mSettingsLock.
    CRITICAL_SECTION m_CriticalSection;
    HANDLE m_hEvent = nullptr;  // auto-reset, set while no request holds the turn (a wait may time out)
    std::atomic<BOOL> m_bWaitState{0};
    // The last negative result of a completed request (GetErrorMessage);
    // positive results are values (line counts, drive masks), not failures.
    std::atomic<int> m_lLastServerResult{0};

    // Guards the settings and the connected address against the reconnect
    // thread; one connection attempt at a time.
    mutable std::mutex mSettingsLock;
    std::mutex mConnectLock;  // one connection attempt at a time; taken before the turn
};

// Reads reply fields from the socket of one request. Every read answers 0,
// or the transport code that ends the request (-4 closed, -errno failed,
// -EPROTO for a reply that announces more than any command sends).
class RpcReplyStream {
public:
    explicit RpcReplyStream(int socket) : mSocket(socket) {}

    int Fixed(void* out, size_t length);
    int U32(DWORD* out) { return Fixed(out, sizeof *out); }
    // u16 L and L bytes; the first min(L, capacity) into the buffer as text,
    // always terminated within the capacity.
    int String(char* buffer, size_t capacity);
    // u32 size, then the list only for result 0. *size is the capacity on
    // entry and the server's size after; a list beyond the capacity is cut
    // and makes *result -112.
    int SizedList(void* buffer, DWORD* size, int* result);
    // Reads and drops length bytes.
    int Skip(size_t length);

private:
    int mSocket;
};
