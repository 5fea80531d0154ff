// The SendTargets answer of a Text Request.
#pragma once

struct iscsi_pdu_incore;
struct iscsi_session;
class CIocpServer;

// The whole answer in one PDU (at most 256 KiB of text): the targets of the
// server's pool that the connection may log in to, each with its portals
// (the connection's own address first). Null when memory runs out.
iscsi_pdu_incore* BuildSendTargetsReply(CIocpServer* server, iscsi_pdu_incore* request, iscsi_session* session);
