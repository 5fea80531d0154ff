// A minimal iSCSI initiator over a raw socket: login without
// authentication, hand-made PDUs, and whole SCSI commands on LUN 0 with
// their R2T and Data-Out, for protocol cases and for units (tapes,
// recorders) that the outside tools do not read or write.
#pragma once

#include "iscsi/pdu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

// What one SCSI command came back with.
struct ScsiAnswer {
    bool complete = false;
    uint8_t status = 0xFF;
    std::string data;
    std::string sense;
};

class RawInitiator {
public:
    static constexpr size_t kBhsBytes = ISCSI_BHS_SIZE;
    // What the initiator declares it receives, and the Data-Out segments it sends.
    static constexpr size_t kSegmentBytes = 8192;

    static uint32_t GetBe32(const uint8_t* p)
    {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    static void SetBe32(uint8_t* p, uint32_t value)
    {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }

    // source: a loopback address the connection comes from (127.0.0.2 is
    // another host to the server on 127.0.0.1); null for the system's choice.
    explicit RawInitiator(uint16_t port, const char* source = nullptr) {
        sock_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{10, 0};
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        const bool bound = source == nullptr || (::inet_pton(AF_INET, source, &from.sin_addr) == 1 &&
                                                 ::bind(sock_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
        connected_ = bound && ::connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawInitiator() {
        if (sock_ >= 0) ::close(sock_);
    }
    bool connected() const { return connected_; }
    // The name the next login gives (a second initiator of one test).
    void SetInitiatorName(const std::string& name) { initiatorName_ = name; }

    // Appends one PDU to `wire`: header with its data length, data padded
    // to 4 bytes.
    static void Frame(std::vector<uint8_t>& wire, const uint8_t* bhs, const std::string& data = "") {
        const size_t start = wire.size();
        wire.insert(wire.end(), bhs, bhs + kBhsBytes);
        wire[start + 5] = static_cast<uint8_t>(data.size() >> 16);
        wire[start + 6] = static_cast<uint8_t>(data.size() >> 8);
        wire[start + 7] = static_cast<uint8_t>(data.size());
        wire.insert(wire.end(), data.begin(), data.end());
        while (wire.size() % 4) wire.push_back(0);
    }

    // Sends header and data (padded to 4 bytes).
    bool Send(const uint8_t* bhs, const std::string& data = "") {
        std::vector<uint8_t> wire;
        Frame(wire, bhs, data);
        return SendFramed(wire);
    }

    // Sends PDUs framed together, in one write.
    bool SendFramed(const std::vector<uint8_t>& wire) {
        return ::send(sock_, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
    }

    // One PDU; false on close or time-out.
    bool Receive(uint8_t* bhs, std::string* data) {
        if (!readAll(bhs, kBhsBytes)) return false;
        uint32_t length = (bhs[5] << 16) | (bhs[6] << 8) | bhs[7];
        std::vector<uint8_t> buf((length + 3) & ~3u);
        if (!buf.empty() && !readAll(buf.data(), buf.size())) return false;
        if (data) data->assign(reinterpret_cast<char*>(buf.data()), length);
        return true;
    }

    // True when the peer closed the connection (bounded wait).
    bool ClosedByPeer() {
        uint8_t b;
        for (int i = 0; i < 100; ++i) {
            ssize_t n = ::recv(sock_, &b, 1, 0);
            if (n == 0) return true;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
        }
        return false;
    }

    static std::string Keys(const std::vector<std::string>& pairs) {
        std::string s;
        for (const std::string& p : pairs) {
            s += p;
            s.push_back('\0');
        }
        return s;
    }

    // Login in two steps (security, then operational), no authentication.
    bool Login(const std::string& sessionType, const std::string& target, std::string extraKeys = "",
               uint8_t* finalBhs = nullptr) {
        uint8_t bhs[kBhsBytes] = {};
        bhs[0] = 0x43;
        bhs[1] = 0x81;
        bhs[8] = 0x40;
        bhs[13] = 0x01;
        SetBe32(bhs + 16, itt_++);
        SetBe32(bhs + 24, cmdSn_);
        std::vector<std::string> keys = {"InitiatorName=" + initiatorName_, "SessionType=" + sessionType,
                                         "AuthMethod=None"};
        if (!target.empty()) keys.push_back("TargetName=" + target);
        if (!Send(bhs, Keys(keys))) return false;
        uint8_t rsp[kBhsBytes];
        std::string data;
        if (!Receive(rsp, &data) || rsp[36] != 0) return false;
        bhs[1] = 0x87;
        SetBe32(bhs + 16, itt_++);
        // The caller's keys come first: the first of a repeated key counts.
        std::string op = extraKeys + Keys({"HeaderDigest=None", "DataDigest=None", "MaxRecvDataSegmentLength=8192"});
        if (!Send(bhs, op)) return false;
        if (!Receive(rsp, &data) || rsp[36] != 0) return false;
        if (finalBhs) memcpy(finalBhs, rsp, kBhsBytes);
        expStatSn_ = GetBe32(rsp + 24) + 1;
        return true;
    }

    // One SCSI command on LUN 0: its data out as immediate data and as
    // Data-Out PDUs for each R2T, its data in gathered until the status.
    ScsiAnswer Command(const std::vector<uint8_t>& cdb, uint32_t expected, bool write, const std::string& out = "")
    {
        ScsiAnswer answer;
        uint8_t bhs[kBhsBytes] = {};
        bhs[0] = ISCSI_OP_SCSI_CMD;
        bhs[1] = 0x80 | 0x01 | (write ? 0x20 : (expected != 0 ? 0x40 : 0));
        const uint32_t itt = NextItt();
        SetBe32(bhs + 16, itt);
        SetBe32(bhs + 20, expected);
        SetBe32(bhs + 24, NextCmdSn());
        SetBe32(bhs + 28, ExpStatSn());
        memcpy(bhs + 32, cdb.data(), std::min<size_t>(cdb.size(), 16));
        if (!Send(bhs, out.substr(0, std::min(out.size(), kSegmentBytes)))) return answer;
        for (int pdus = 0; pdus < 1024; ++pdus) {
            uint8_t rsp[kBhsBytes];
            std::string data;
            if (!Receive(rsp, &data)) return answer;
            switch (rsp[0] & ISCSI_OP_MASK) {
            case ISCSI_OP_R2T:
                if (!SendDataOut(rsp, itt, out)) return answer;
                break;
            case ISCSI_OP_DATA_IN:
                answer.data += data;
                if (rsp[1] & 0x01) {
                    answer.status = rsp[3];
                    answer.complete = true;
                    return answer;
                }
                break;
            case ISCSI_OP_SCSI_RSP:
                answer.status = rsp[3];
                if (data.size() >= 2) answer.sense = data.substr(2, (uint8_t(data[0]) << 8) | uint8_t(data[1]));
                answer.complete = true;
                return answer;
            default:
                return answer;
            }
        }
        return answer;
    }

    uint32_t NextItt() { return itt_++; }
    uint32_t NextCmdSn() { return cmdSn_++; }
    uint32_t ExpStatSn() const { return expStatSn_; }
    int fd() const { return sock_; }

private:
    // The Data-Out PDUs one R2T asks for, in segments the target takes.
    bool SendDataOut(const uint8_t* r2t, uint32_t itt, const std::string& out)
    {
        const uint32_t offset = GetBe32(r2t + 40);
        const uint32_t length = GetBe32(r2t + 44);
        if (offset > out.size() || length > out.size() - offset) return false;
        uint32_t sent = 0, dataSn = 0;
        while (sent < length) {
            const uint32_t piece = std::min<uint32_t>(kSegmentBytes, length - sent);
            uint8_t bhs[kBhsBytes] = {};
            bhs[0] = ISCSI_OP_DATA_OUT;
            bhs[1] = sent + piece == length ? 0x80 : 0x00;
            SetBe32(bhs + 16, itt);
            memcpy(bhs + 20, r2t + 20, 4);  // target transfer tag
            SetBe32(bhs + 28, ExpStatSn());
            SetBe32(bhs + 36, dataSn++);
            SetBe32(bhs + 40, offset + sent);
            if (!Send(bhs, out.substr(offset + sent, piece))) return false;
            sent += piece;
        }
        return true;
    }

    bool readAll(uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(sock_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    int sock_ = -1;
    bool connected_ = false;
    uint32_t itt_ = 1;
    uint32_t cmdSn_ = 1;
    std::string initiatorName_ = "iqn.2026-01.test.raw:init";
    uint32_t expStatSn_ = 0;
};

}  // namespace test_support
