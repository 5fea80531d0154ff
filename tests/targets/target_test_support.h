// Support of the target tests: a store and log in a private folder, a fake
// server that captures what a target sends, a logged-in session, PDU and CDB
// builders, and a scripted logical unit.
#pragma once

#include "support/cdb.h"
#include "support/temp_dir.h"
#include "configdb/store.h"
#include "eventlog/eventlog.h"
#include "iscsi/pdu.h"
#include "iscsi/pools.h"
#include "iscsi/r2t.h"
#include "iscsi/session.h"
#include "platform/threadcs.h"
#include "scsi/logical_unit.h"
#include "scsi/unit_seams.h"
#include "targets/iscsi_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace target_test {

using test_support::Cdb10;

using TempDir = test_support::TempDir;

// One PDU as it went out.
struct SentPdu {
    uint8_t bhs[ISCSI_BHS_SIZE];
    // This is a copy, so it stays readable after the PDU it came from is freed.
    std::vector<uint8_t> data;
    // The opcode is the low six bits. The mask drops the immediate bit, so 0x41 reads as 0x01.
    uint8_t op() const { return bhs[0] & 0x3F; }
    uint8_t flags() const { return bhs[1]; }
    // The offset counts bytes from the start of the header, and the four bytes read must lie
    // within it.
    uint32_t be32(int offset) const { return pdu_get_be32(bhs + offset); }
};

// A server with one connection; every SendPdu2 is captured.
class FakeServer : public ITargetServerImpl {
public:
    FakeServer() { QzPduInfoPool_Init(&pool, 64); }
    ~FakeServer() override { QzPduInfoPool_Destroy(&pool); }

    QzPduInfoPool* GetPduInfoPool() override { return &pool; }
    CThreadCriticalSection* GetContextLock() override { return &lock; }
    // One flag answers for every context. It is atomic so a test can make contexts look gone while
    // target threads are running.
    BOOL IsContextValid(void*) override { return valid.load() ? TRUE : FALSE; }
    // The counter holds references taken minus references given back, so a balanced run ends at
    // zero.
    void CtxtAddRef(void*) override { ++contextRefs; }
    void CtxtFree(void*) override { --contextRefs; }
    iscsi_session* GetContextSession(void*) override { return contextSession; }
    void UnlockIoContext(void*) override { ++ioUnlocks; }
    // Takes over the PDU chain. One call becomes one entry of sends however many PDUs are linked,
    // so two linked PDUs give one entry holding two SentPdu.
    int SendPdu2(iscsi_pdu_incore* pdu, void*, void*) override {
        std::vector<SentPdu> chain;
        for (iscsi_pdu_incore* p = pdu; p != nullptr; p = p->next) {
            SentPdu s;
            memcpy(s.bhs, p->bhs, ISCSI_BHS_SIZE);
            const uint32_t length = pdu_data_length(p);
            // A PDU without data leaves the vector empty, and its data pointer is never read.
            if (length != 0) s.data.assign(p->data, p->data + length);
            chain.push_back(std::move(s));
        }
        // Freed only after the loop, because the copies above read both the headers and the data.
        free_pdu(pdu);
        std::lock_guard<std::mutex> guard(mutex);
        // Both lists grow under the same lock, so entry i of senders is the thread that made entry
        // i of sends.
        senders.push_back(std::this_thread::get_id());
        sends.push_back(std::move(chain));
        cv.notify_all();
        return 0;
    }
    // Data a streamed read sends while it runs is captured like an answer.
    BOOL SendDataNow(iscsi_pdu_incore* pdu, void* context) override {
        // Counted before the capture, so a test woken by WaitForSends already sees this send in
        // dataSends. Streamed sends count towards the total awaited there too.
        ++dataSends;
        SendPdu2(pdu, context, nullptr);
        return TRUE;
    }
    // A receive thread may run a command itself when the test allows it.
    BOOL EnterInlineCommand(void*) override { return inlineAllowed.load() ? TRUE : FALSE; }
    void LeaveInlineCommand(void*) override {}
    iscsi_pdu_incore* iscsi_handle_nop_pdu(iscsi_pdu_incore*, iscsi_session*) override { return nullptr; }
    int QueueTargetClientClose(CISCSITarget*, CISCSITargetEx*) override { return closeAnswer; }
    _ISCSI_SERVER_CONFIG* GetServerConfigPtr() override { return nullptr; }

    // Waits (bounded) until n sends were captured.
    bool WaitForSends(size_t n, int seconds = 20) {
        // The condition is tested before the first wait, so earlier sends are not missed. n is the
        // total since the server was built: after two sends, waiting for one more takes n = 3.
        // False means that the time ran out first.
        std::unique_lock<std::mutex> guard(mutex);
        return cv.wait_for(guard, std::chrono::seconds(seconds), [&] { return sends.size() >= n; });
    }
    std::vector<std::vector<SentPdu>> Sends() {
        // The result is a copy made under the lock, so a test can inspect it while other threads
        // go on sending.
        std::lock_guard<std::mutex> guard(mutex);
        return sends;
    }
    // The threads that sent, in the order of Sends().
    std::vector<std::thread::id> Senders() {
        std::lock_guard<std::mutex> guard(mutex);
        return senders;
    }

    QzPduInfoPool pool;
    CThreadCriticalSection lock;
    std::atomic<bool> valid{true};
    std::atomic<int> contextRefs{0};
    std::atomic<int> ioUnlocks{0};
    std::atomic<int> dataSends{0};
    std::atomic<bool> inlineAllowed{false};
    // A plain pointer, unlike the atomics above, so set it before any thread that may ask for it
    // starts.
    iscsi_session* contextSession = nullptr;
    int closeAnswer = -1;

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<SentPdu>> sends;
    std::vector<std::thread::id> senders;
};

// A session in the full-feature phase with an R2T tracker.
struct LoggedInSession {
    // The init calls come first so that the state and limits assigned after them are the ones that
    // stand.
    explicit LoggedInSession(const char* name = "iqn.2024-01.test:initiator") {
        iscsi_session_init(&session, name);
        iscsi_conn_init(&conn);
        conn.state = ISCSI_CONN_LOGGED_IN;
        iscsi_session_add_conn(&session, &conn);
        session.r2t = R2tInitialize();
        session.neg_first_burst_length = 65536;
        session.neg_max_burst_length = 262144;
        // Assigned rather than OR-ed, which leaves immediate data as the only boolean key switched
        // on.
        session.bool_keys = ISCSI_KEY_IMMEDIATE_DATA;
    }
    // The tracker belongs to this object. A copy would free the same tracker again, so build
    // sessions in place and don't copy them.
    ~LoggedInSession() { R2tFree(session.r2t); }
    iscsi_session session;
    iscsi_conn conn;
};

inline void PutBe32(uint8_t* p, uint32_t v) { pdu_set_be32(p, v); }

// Read and write bits for byte 1 of a SCSI command header. MakeCommand adds the final bit, so a
// write goes out as 0xA0.
constexpr uint8_t kRead = 0x40;
constexpr uint8_t kWrite = 0x20;

// edtl is the length of the whole transfer, not of the immediate part: with edtl 4096 and 512
// immediate bytes, 3584 are still to come in Data-Out PDUs. The caller holds the returned PDU
// until it passes it on or frees it.
inline iscsi_pdu_incore* MakeCommand(const std::vector<uint8_t>& cdb, uint8_t direction, uint32_t edtl, uint32_t itt,
                                     uint32_t cmdSn, const std::vector<uint8_t>& immediate = {}) {
    const int dsl = static_cast<int>(immediate.size());
    iscsi_pdu_incore* pdu = alloc_pdu(0, dsl, dsl != 0 ? 1 : 0);
    pdu->bhs[0] = ISCSI_OP_SCSI_CMD;
    pdu->bhs[1] = 0x80 | direction;
    pdu_set_data_length(pdu, static_cast<uint32_t>(dsl));
    PutBe32(pdu->bhs + 16, itt);
    PutBe32(pdu->bhs + 20, edtl);
    PutBe32(pdu->bhs + 24, cmdSn);
    // The header has room for 16 CDB bytes. A shorter CDB copies just its own length, and a longer
    // one is cut.
    memcpy(pdu->bhs + 32, cdb.data(), std::min<size_t>(cdb.size(), 16));
    if (dsl != 0) memcpy(pdu->data, immediate.data(), immediate.size());
    return pdu;
}

// To send 1024 bytes in two halves, use dataSn 0 at offset 0 with final false, then dataSn 1 at
// offset 512 with final true.
inline iscsi_pdu_incore* MakeDataOut(uint32_t itt, uint32_t ttt, uint32_t dataSn, uint32_t offset,
                                     const uint8_t* data, uint32_t length, bool final) {
    iscsi_pdu_incore* pdu = alloc_pdu(0, static_cast<int>(length), 1);
    pdu->bhs[0] = ISCSI_OP_DATA_OUT;
    pdu->bhs[1] = final ? 0x80 : 0;
    pdu_set_data_length(pdu, length);
    PutBe32(pdu->bhs + 16, itt);
    memcpy(pdu->bhs + 20, &ttt, 4);  // wire order as the R2T carried it
    PutBe32(pdu->bhs + 36, dataSn);
    PutBe32(pdu->bhs + 40, offset);
    memcpy(pdu->data, data, length);
    return pdu;
}

// Collects a response chain and frees it.
inline std::vector<SentPdu> TakeChain(iscsi_pdu_incore* chain) {
    std::vector<SentPdu> out;
    for (iscsi_pdu_incore* p = chain; p != nullptr; p = p->next) {
        SentPdu s;
        memcpy(s.bhs, p->bhs, ISCSI_BHS_SIZE);
        const uint32_t length = pdu_data_length(p);
        if (length != 0) s.data.assign(p->data, p->data + length);
        out.push_back(std::move(s));
    }
    // The copies in out are independent of the chain, whose pointer the caller must not use again.
    free_pdu(chain);
    return out;
}

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    // The i >> 9 term shifts each 512-byte block by one. Without it all blocks would be equal, as
    // 512 * 131 is a multiple of 256, and a swapped block would go unnoticed. With seed 1, byte 0
    // is 7, byte 1 is 138 and byte 512 is 8.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return v;
}

// A unit whose answer the test scripts; counts the commands it ran.
class ScriptedUnit : public CSCSIRef {
public:
    explicit ScriptedUnit(void* owner) : CSCSIRef(owner) {}
    UCHAR ScsiCommand(SRB srb) override {
        ++calls;
        // The scripted amount is capped by the request, so the buffer is not overrun. A transfer
        // of 512 against a request for 4096 reports 512, a short read; the default of 0 moves
        // nothing.
        const ULONG n = std::min<ULONG>(transfer, srb->DataTransferLength);
        if (srb->Data != nullptr && srb->DataIn == SRB_DATA_IN) memset(srb->Data, fill, n);
        srb->DataTransferLength = n;
        // Row 0 is a usable sense row, so only a negative value means success. The length above is
        // already written back, so a failed command reports it too.
        if (senseRow >= 0) {
            SetSrbSenseCode(srb, static_cast<ULONG>(senseRow));
            return SCSI_CMD_FAILED;
        }
        srb->ScsiStatus = SCSISTAT_GOOD;
        return SCSI_CMD_DONE;
    }
    ULONG GetBlockSize() override { return 512; }
    BOOL WriteComplete(SRB) override { return TRUE; }
    std::atomic<int> calls{0};
    // These script fields are not atomic, so set them before a command can run on another thread.
    ULONG transfer = 0;
    uint8_t fill = 0xA5;
    int senseRow = -1;
};

// A target whose unit a test can set.
class TestTarget : public CISCSITarget {
public:
    using CISCSITarget::CISCSITarget;
    // Only the pointer is replaced; nothing is done here with the unit set before.
    void SetUnit(CSCSIRef* unit) { m_unit = unit; }
};

inline _ISCSI_TARGET MemoryTargetRecord(const char* name, LONGLONG size) {
    _ISCSI_TARGET t;
    memset(&t, 0, sizeof t);
    // The last byte stays zero from the memset, so a name that is too long is cut but still
    // terminated.
    strncpy(t.TargetName, name, sizeof t.TargetName - 1);
    t.ID = 0xFFFFFFFF;
    t.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_MEMORY;
    t.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
    t.DeviceSize = size;
    t.bMultipleInitiator = 1;
    return t;
}

// A store and an event log in a private folder.
class StoreTest : public testing::Test {
protected:
    void SetUp() override {
        initialize_users();
        // The store is closed before the folder changes, so that one left open by an earlier test
        // is not carried into this one.
        StoreClose();
        SetStoreFolder(dir.path().c_str());
        SetSysLogFolder(dir.path().c_str());
    }
    void TearDown() override {
        // Runs while dir still exists, since members are destroyed only after TearDown.
        StoreClose();
        SetStoreFolder(nullptr);
    }
    TempDir dir;
};

}  // namespace target_test
