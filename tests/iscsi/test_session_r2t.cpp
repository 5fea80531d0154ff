// Sessions and their references, R2T tracking, and portal rebuilding.
#include "iscsi/pdu.h"
#include "iscsi/portal.h"
#include "iscsi/r2t.h"
#include "iscsi/session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Drives sessions, the R2T tracker and the portal rebuild directly, with hand-made PDUs and fake
// callbacks in place of a network. Session tests count references up and down to see when a
// session is closed and reset. R2T tests pass a write command to iscsi_handle_r2t_pdu and then
// Data-Out PDUs to DoDataOut, which reports whether more is due, a piece is ready or the write has
// ended. Until it ends the returned record stays the tracker's; after that the caller frees it.
// Hooks, g_closes and the host address lists are global, so tests set them up at the start and
// clear the hooks at the end.
struct PduDeleter {
    void operator()(iscsi_pdu_incore* p) const { free_pdu(p); }
};
using PduPtr = std::unique_ptr<iscsi_pdu_incore, PduDeleter>;

int g_closes = 0;
// Drops the connection pointer as well as counting, so the session no longer refers to a
// connection on the test's stack.
int countClose(iscsi_session* s) {
    ++g_closes;
    s->conn = nullptr;
    return 0;
}
const iscsi_session_hooks kHooks{countClose, nullptr, nullptr};

TEST(IscsiSession, InitialValues) {
    iscsi_session s;
    // Starts from dirty memory, so a checked field that init forgets to set does not pass by luck.
    memset(&s, 0x5A, sizeof s);
    ASSERT_EQ(iscsi_session_init(&s, nullptr), 0);
    // The isid is six bytes with no terminator, hence memcmp.
    EXPECT_EQ(memcmp(s.isid, "morvid", 6), 0);
    EXPECT_EQ(s.cmd_sn, 1u);
    EXPECT_EQ(s.exp_cmd_sn, 1u);
    EXPECT_EQ(s.next_task_tag, 1u);
    EXPECT_EQ(s.next_transfer_tag, 70u);
    EXPECT_EQ(s.refcount, 1);
    EXPECT_EQ(s.conn, nullptr);
    std::string longName(300, 'n');
    // A name of 300 characters is cut to 255, without an error.
    iscsi_session_init(&s, longName.c_str());
    EXPECT_EQ(std::string(s.initiator_name), longName.substr(0, 255));
}

// The count goes 1, 3 after two addrefs, 1 after two releases, and 0 at the last one. Only that
// last step closes, frees the tracker and client, and puts back initial values.
TEST(IscsiSession, LastReleaseResetsAndFreesOwnedObjects) {
    iscsi_session_set_hooks(&kHooks);
    g_closes = 0;
    iscsi_session s;
    iscsi_session_init(&s, "iqn.x");
    iscsi_conn conn;
    iscsi_conn_init(&conn);
    iscsi_session_add_conn(&s, &conn);
    s.r2t = R2tInitialize();
    // The session owns this block from here on and its last release frees it, so it must come from
    // malloc.
    s.client = static_cast<_CLIENTCONFIG*>(malloc(64));
    iscsi_session_addref(&s);
    iscsi_session_addref(&s);
    iscsi_session_release(&s);
    iscsi_session_release(&s);
    EXPECT_EQ(s.refcount, 1);
    EXPECT_STREQ(s.initiator_name, "iqn.x");
    iscsi_session_release(&s);  // ASan reports a leak if the tracker or client survive
    EXPECT_EQ(s.refcount, 0);
    EXPECT_EQ(g_closes, 1);
    EXPECT_STREQ(s.initiator_name, "");
    EXPECT_EQ(memcmp(s.isid, "morvid", 6), 0);
    EXPECT_EQ(s.r2t, nullptr);
    iscsi_session_set_hooks(nullptr);
}

TEST(IscsiSession, TerminateClosesButKeepsOtherReferences) {
    iscsi_session_set_hooks(&kHooks);
    g_closes = 0;
    iscsi_session s;
    iscsi_session_init(&s, "iqn.y");
    iscsi_conn a, b;
    iscsi_conn_init(&a);
    iscsi_conn_init(&b);
    iscsi_session_add_conn(&s, &a);
    iscsi_session_add_conn(&s, &b);
    EXPECT_EQ(a.cid, 1u);
    EXPECT_EQ(b.cid, 2u);
    // Connection ids count from 1, and the connection added last becomes the session's current
    // one.
    EXPECT_EQ(s.conn, &b);
    iscsi_session_addref(&s);
    // Terminate closes the session and drops one reference, 2 to 1. The name survives because
    // another holder remains.
    iscsi_session_terminate(&s);
    // The close callback runs once for the session, not once for each of its two connections.
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(s.refcount, 1);
    EXPECT_STREQ(s.initiator_name, "iqn.y");
    iscsi_session_set_hooks(nullptr);
}

TEST(IscsiSession, HeapRecordFreedOnlyWhenMarkedAndUnreferenced) {
    // Comes from malloc because the session code frees it.
    auto* s = static_cast<iscsi_session*>(malloc(sizeof(iscsi_session)));
    iscsi_session_init(s, nullptr);
    iscsi_session_free_heap_if_unreferenced(s);  // not marked: stays
    iscsi_session_mark_heap_allocated(s);
    iscsi_session_free_heap_if_unreferenced(s);  // count 1: stays
    EXPECT_EQ(s->refcount, 1);
    iscsi_session_release(s);
    // The release brings the count to 0 but leaves the record and its mark, which is the record's
    // own address. Only the separate call below gives the memory back, so the order release, then
    // free matters.
    EXPECT_EQ(s->heap_mark, s);
    iscsi_session_free_heap_if_unreferenced(s);  // freed; LSan reports a leak otherwise
}

// Tags and lengths are in host order; the pdu_set_be32 calls store them big-endian. Bytes 20 to 23
// hold the expected length of the whole write, of which immediate bytes travel with the command.
PduPtr writeCommand(uint32_t itt, uint32_t expected, uint32_t immediate) {
    PduPtr cmd(alloc_pdu(0, static_cast<int>(immediate), 1));
    cmd->bhs[0] = 0x01;
    // 0x80 is the final bit and 0x20 the write bit. Tests that want unsolicited data to follow
    // overwrite this with 0x20.
    cmd->bhs[1] = 0xA0;
    pdu_set_be32(cmd->bhs + 16, itt);
    pdu_set_be32(cmd->bhs + 20, expected);
    pdu_set_be32(cmd->bhs + 24, 10);
    pdu_set_data_length(cmd.get(), immediate);
    for (uint32_t i = 0; i < immediate; ++i) cmd->data[i] = static_cast<uint8_t>(i);
    return cmd;
}

PduPtr dataOut(uint32_t itt, uint32_t offset, uint32_t length, bool final) {
    PduPtr pdu(alloc_pdu(0, static_cast<int>(length), 1));
    pdu->bhs[0] = 0x05;
    pdu->bhs[1] = final ? 0x80 : 0;
    pdu_set_be32(pdu->bhs + 16, itt);
    pdu_set_be32(pdu->bhs + 40, offset);
    pdu_set_data_length(pdu.get(), length);
    // Each byte is the low byte of its position in the whole write, as in writeCommand, so
    // assembled data can be checked as data[i] == i modulo 256 whatever order the parts came in.
    for (uint32_t i = 0; i < length; ++i) pdu->data[i] = static_cast<uint8_t>(offset + i);
    return pdu;
}

class R2tTest : public ::testing::Test {
protected:
    void SetUp() override {
        iscsi_session_init(&session, "iqn.r2t");
        session.r2t = R2tInitialize();
        // No unsolicited data by default, so an R2T is due for all that follows the immediate
        // data.
        session.neg_first_burst_length = 0;
        session.neg_max_burst_length = 262144;
    }
    void TearDown() override { R2tFree(session.r2t); }
    // The Data-Out is a temporary that is freed when the call returns, so the result must not
    // point into it. Each call also overwrites nextOffset, nextLength and complete.
    iscsi_pdu_incore* feed(uint32_t itt, uint32_t offset, uint32_t length, bool final) {
        return session.r2t->DoDataOut(dataOut(itt, offset, length, final).get(), &session, &nextOffset, &nextLength,
                                      &complete);
    }
    iscsi_session session;
    uint32_t nextOffset = 0, nextLength = 0;
    int complete = 0;
};

TEST_F(R2tTest, NoR2TWhenFirstBurstCoversTheWrite) {
    session.neg_first_burst_length = 65536;
    PduPtr cmd = writeCommand(1, 65536, 8192);
    cmd->bhs[1] = 0x20;  // F clear: unsolicited Data-Out follow
    EXPECT_EQ(iscsi_handle_r2t_pdu(cmd.get(), &session), nullptr);
    // 0 means the write is known but has no R2T out; 0xFFFFFFFF, seen in later tests, means the
    // task is unknown.
    EXPECT_EQ(session.r2t->LookupTTT(htonl(1)), 0u);
}

// F set on the command: its immediate data are all that comes unasked, so
// the rest is asked for at once even though the first burst would cover it.
TEST_F(R2tTest, FinalCommandGetsAnR2TForTheRestOfTheFirstBurst) {
    session.neg_first_burst_length = 65536;
    PduPtr cmd = writeCommand(2, 65536, 8192);
    PduPtr r2t(iscsi_handle_r2t_pdu(cmd.get(), &session));
    ASSERT_NE(r2t, nullptr);
    // Bytes 40 to 43 of an R2T hold the offset asked for and bytes 44 to 47 the length: 65536 -
    // 8192 = 57344.
    EXPECT_EQ(pdu_get_be32(r2t->bhs + 40), 8192u);
    EXPECT_EQ(pdu_get_be32(r2t->bhs + 44), 57344u);
}

TEST_F(R2tTest, FirstR2TAndOutOfOrderCompletion) {
    PduPtr cmd = writeCommand(7, 65536, 8192);
    PduPtr r2t(iscsi_handle_r2t_pdu(cmd.get(), &session));
    ASSERT_NE(r2t, nullptr);
    EXPECT_EQ(r2t->bhs[0], 0x31);
    EXPECT_EQ(pdu_get_be32(r2t->bhs + 40), 8192u);
    EXPECT_EQ(pdu_get_be32(r2t->bhs + 44), 57344u);
    const uint32_t ttt = pdu_get_be32(r2t->bhs + 20);
    EXPECT_NE(ttt, 0u);
    EXPECT_NE(ttt, 0xFFFFFFFFu);
    // LookupTTT takes and returns tags in network order, unlike the values read with pdu_get_be32.
    EXPECT_EQ(session.r2t->LookupTTT(htonl(7)), htonl(ttt));

    // Covers 16384 to 65535. The final bit alone does not complete the write while 8192 to 16383
    // are missing, and the reported length stays at the unbroken 8192 bytes from the start.
    iscsi_pdu_incore* copy = feed(7, 16384, 49152, true);  // final, but a gap remains
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(complete, 0);
    EXPECT_EQ(pdu_data_length(copy), 8192u);
    copy = feed(7, 8192, 8192, false);  // fills the gap
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(complete, 1);
    // Completion passes the record to the caller, and the tracker forgets the task, as the last
    // lookup shows.
    PduPtr owned(copy);
    EXPECT_EQ(pdu_data_length(copy), 65536u);
    EXPECT_EQ(copy->bhs[2], 1);
    // The step of 4099 moves the expected byte on by 3 each time, so misplaced blocks are noticed
    // without checking every byte.
    for (uint32_t i = 0; i < 65536; i += 4099) EXPECT_EQ(copy->data[i], static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(session.r2t->LookupTTT(htonl(7)), 0xFFFFFFFFu);
}

TEST_F(R2tTest, NextWindowAndRefusals) {
    session.neg_max_burst_length = 16384;
    PduPtr cmd = writeCommand(9, 65536, 0);
    PduPtr r2t(iscsi_handle_r2t_pdu(cmd.get(), &session));
    ASSERT_NE(r2t, nullptr);
    EXPECT_EQ(pdu_get_be32(r2t->bhs + 44), 16384u);
    // The write is unfinished, so this record is not freed here. The burst limit makes the next
    // request 16384 bytes from offset 16384.
    ASSERT_NE(feed(9, 0, 16384, true), nullptr);
    EXPECT_EQ(nextOffset, 16384u);
    EXPECT_EQ(nextLength, 16384u);
    // 60000 + 8192 = 68192, past the end at 65536.
    EXPECT_EQ(feed(9, 60000, 8192, false), nullptr);  // beyond the transfer
    EXPECT_EQ(feed(12345, 0, 10, false), nullptr);     // unknown task tag
    // An expected length a peer made up is not allocated.
    PduPtr huge = writeCommand(11, 0xFFFFFFF0u, 0);
    PduPtr none(iscsi_handle_r2t_pdu(huge.get(), &session));
    EXPECT_EQ(none, nullptr);
    // Immediate data longer than the whole transfer is refused, not copied.
    PduPtr bogus = writeCommand(13, 16, 64);
    EXPECT_EQ(session.r2t->PostR2T(bogus.get(), 64, 0, 0), -1);
}

// A streamed write holds one window, not its whole data: each burst comes
// back as a piece ending on a block boundary, whose tail moves to the front
// once the piece ran; the last piece completes the write.
TEST_F(R2tTest, StreamedWriteHandsOutPiecesOfItsWindow) {
    constexpr uint32_t kBlock = 512;
    constexpr uint32_t kTotal = 8 * 16384;
    session.neg_first_burst_length = 1000;  // not a whole block
    session.neg_max_burst_length = 16384;
    PduPtr cmd = writeCommand(31, kTotal, 1000);
    cmd->bhs[1] = 0x20;  // the first burst is unsolicited
    // The third argument is the block size and selects streaming; without it the tracker gathers
    // the whole write.
    PduPtr r2t(iscsi_handle_r2t_pdu(cmd.get(), &session, kBlock));
    ASSERT_NE(r2t, nullptr);
    EXPECT_EQ(pdu_get_be32(r2t->bhs + 40), 1000u);
    EXPECT_EQ(pdu_get_be32(r2t->bhs + 44), 16384u);

    std::vector<uint8_t> landed;  // what the pieces carried, in order
    uint32_t burstStart = 1000, burstLength = 16384, base = 0;
    // After the 1000 immediate bytes, 130072 remain, which takes eight bursts of up to 16384. The
    // bound of 16 stops a write that never completes.
    for (int burst = 0; burst < 16; ++burst) {
        uint32_t windowBase = 0;
        iscsi_pdu_incore* copy = session.r2t->DoDataOut(dataOut(31, burstStart, burstLength, true).get(), &session,
                                                        &nextOffset, &nextLength, &complete, &windowBase);
        ASSERT_NE(copy, nullptr) << burst;
        EXPECT_EQ(windowBase, base) << burst;
        EXPECT_LE(copy->data_capacity, 1000u + 16384u + kBlock) << "the window, not the transfer";
        const uint32_t piece = pdu_data_length(copy);
        // Copied before PieceDone, which reuses the window and so ends the life of these bytes.
        landed.insert(landed.end(), copy->data, copy->data + piece);
        if (complete == R2T_DATA_COMPLETE) {
            free_pdu(copy);
            break;
        }
        ASSERT_EQ(complete, R2T_DATA_PIECE) << burst;
        // The first burst brings the window to 1000 + 16384 = 17384 bytes. 33 blocks of 512 make
        // 16896, and the 488 left over wait for the next burst.
        EXPECT_EQ(piece % kBlock, 0u) << burst;
        // Takes the task tag in host order, unlike LookupTTT. The tracker learns here that the
        // piece has been used and its room is free.
        session.r2t->PieceDone(31, piece);
        base += piece;
        burstStart = nextOffset;
        burstLength = nextLength;
    }
    ASSERT_EQ(landed.size(), kTotal);
    for (uint32_t i = 0; i < kTotal; ++i) ASSERT_EQ(landed[i], static_cast<uint8_t>(i)) << i;
    // Data outside the window were never asked for.
    PduPtr again = writeCommand(32, kTotal, 0);
    PduPtr first(iscsi_handle_r2t_pdu(again.get(), &session, kBlock));
    ASSERT_NE(first, nullptr);
    uint32_t windowBase = 0;
    // No R2T has asked for offset 65536 yet; the window is still at the start of the write.
    EXPECT_EQ(session.r2t->DoDataOut(dataOut(32, 65536, 4096, false).get(), &session, &nextOffset, &nextLength,
                                     &complete, &windowBase),
              nullptr);
    // Drops the unfinished write, after which its tag is unknown.
    session.r2t->Abandon(32);
    EXPECT_EQ(session.r2t->LookupTTT(htonl(32)), 0xFFFFFFFFu);
}

// One Data-Out of a write's sequence: where it lands, its DataSN, and
// whether it answers the R2T (solicited) or follows the command unasked.
struct DataOutStep {
    uint32_t offset, length;
    bool final;
    uint32_t dataSn;
    bool solicited;
};

// In each case the steps add up to the 32768 bytes of the write, so only the numbering decides
// between complete and broken.
struct SequenceCase {
    const char* name;
    uint32_t firstBurst, maxBurst;
    std::vector<DataOutStep> steps;
    int outcome;  // the R2tDataState of the last step
};

class DataSequence : public R2tTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(DataSequence, IsCheckedInArrivalOrder) {
    const SequenceCase& c = GetParam();
    session.neg_first_burst_length = c.firstBurst;
    session.neg_max_burst_length = c.maxBurst;
    PduPtr cmd = writeCommand(21, 32768, 0);
    PduPtr r2t(iscsi_handle_r2t_pdu(cmd.get(), &session));
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const DataOutStep& step = c.steps[i];
        PduPtr pdu = dataOut(21, step.offset, step.length, step.final);
        pdu_set_be32(pdu->bhs + 36, step.dataSn);
        // 0xFFFFFFFF marks unsolicited data. For the rest 0x1234 does, as the check needs only a
        // tag that is not the reserved one.
        pdu_set_be32(pdu->bhs + 20, step.solicited ? 0x1234u : 0xFFFFFFFFu);
        // Must run before DoDataOut for the same PDU: it notes a numbering error, and DoDataOut
        // reports it once the write ends. In "Reversed" the first step carries 1 instead of 0 and
        // still yields R2T_DATA_MORE.
        session.r2t->CheckDataSequence(pdu.get());
        iscsi_pdu_incore* copy =
            session.r2t->DoDataOut(pdu.get(), &session, &nextOffset, &nextLength, &complete);
        ASSERT_NE(copy, nullptr) << c.name << " step " << i;
        if (i + 1 < c.steps.size()) {
            EXPECT_EQ(complete, R2T_DATA_MORE) << c.name << " step " << i;
            continue;
        }
        EXPECT_EQ(complete, c.outcome) << c.name;
        // A broken write is handed over like a complete one, so both are freed here.
        free_pdu(copy);
    }
}

// In "UnsolicitedSkipped" the numbers run 0, 2 where 1 was due, and the correct R2T answer that
// follows does not mend it. The case names become part of the test names, so they must be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataSequence,
    ::testing::Values(
        SequenceCase{"InOrder", 0, 65536, {{0, 16384, false, 0, true}, {16384, 16384, true, 1, true}},
                     R2T_DATA_COMPLETE},
        SequenceCase{"Repeated", 0, 65536, {{0, 16384, false, 0, true}, {16384, 16384, true, 0, true}},
                     R2T_DATA_BROKEN},
        SequenceCase{"Reversed", 0, 65536, {{0, 16384, false, 1, true}, {16384, 16384, true, 0, true}},
                     R2T_DATA_BROKEN},
        SequenceCase{"Skipped", 0, 65536, {{0, 32768, true, 27, true}}, R2T_DATA_BROKEN},
        // Each R2T's answer counts from 0 again.
        SequenceCase{"TwoBursts", 0, 16384, {{0, 16384, true, 0, true}, {16384, 16384, true, 0, true}},
                     R2T_DATA_COMPLETE},
        // Unsolicited data have their own count beside the R2T's.
        SequenceCase{"UnsolicitedThenSolicited", 16384, 65536,
                     {{0, 8192, false, 0, false}, {8192, 8192, true, 1, false}, {16384, 16384, true, 0, true}},
                     R2T_DATA_COMPLETE},
        SequenceCase{"UnsolicitedSkipped", 16384, 65536,
                     {{0, 8192, false, 0, false}, {8192, 8192, true, 2, false}, {16384, 16384, true, 0, true}},
                     R2T_DATA_BROKEN}),
    [](const ::testing::TestParamInfo<SequenceCase>& i) { return std::string(i.param.name); });

TEST(R2tTags, SkipReservedValues) {
    for (int i = 0; i < 1000; ++i) {
        uint32_t tag = r2t_next_transfer_tag();
        EXPECT_NE(tag, 0u);
        EXPECT_NE(tag, 0xFFFFFFFFu);
    }
}

// Addresses in network order. An empty list makes the query fail.
std::vector<uint32_t> g_host4;
// size is in bytes both ways: room on entry, amount written on return. The strict comparison
// leaves the last slot unused, so 128 bytes take 31 addresses.
int fakeHost4(uint32_t* addresses, uint32_t* size) {
    if (g_host4.empty()) return -1;
    uint32_t n = 0;
    for (uint32_t a : g_host4)
        if ((n + 1) * 4 < *size) addresses[n++] = a;
    *size = 4 * n;
    return 0;
}
std::vector<std::array<uint8_t, 16>> g_host6;
// Copies the whole list without looking at size, so g_host6 must stay smaller than the caller's
// array.
int fakeHost6(uint8_t (*addresses)[16], uint32_t* size) {
    for (size_t i = 0; i < g_host6.size(); ++i) memcpy(addresses[i], g_host6[i].data(), 16);
    *size = static_cast<uint32_t>(16 * g_host6.size());
    return 0;
}

uint32_t ip(const char* text) { return inet_addr(text); }

TEST(Portal, Ipv4MergeKeepsForeignEntries) {
    portal_set_host_queries(fakeHost4, fakeHost6);
    g_host4 = {ip("10.0.0.5"), ip("192.168.0.2")};
    _ISCSI_TARGET_PORTAL list[32] = {};
    list[0] = {ip("10.0.0.5"), 0, 3260, {}};
    list[1] = {ip("203.0.113.7"), 1, 3260, {}};
    list[2] = {ip("10.0.0.5"), 0, 3261, {}};
    list[3] = {ip("172.16.0.1"), 0, 3260, {}};
    uint32_t count = 4;
    // Only entry 0 is replaced: a host address, type 0, on port 3260. The others differ in type,
    // port or address, so they close up in their old order, and the two host addresses follow: 3 +
    // 2 = 5.
    RebuildPortalAddress(3260, list, &count);
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(list[0].ulNatAddress, ip("203.0.113.7"));
    EXPECT_EQ(list[0].ulType, 1u);
    EXPECT_EQ(list[1].ulNatPort, 3261);
    EXPECT_EQ(list[2].ulNatAddress, ip("172.16.0.1"));
    EXPECT_EQ(list[3].ulNatAddress, ip("10.0.0.5"));
    EXPECT_EQ(list[4].ulNatAddress, ip("192.168.0.2"));

    g_host4.clear();
    for (uint32_t i = 1; i <= 40; ++i) g_host4.push_back(htonl(0x0A000000u + i));
    count = 0;
    RebuildPortalAddress(3260, list, &count);
    EXPECT_EQ(count, 31u);
    g_host4.clear();  // the query fails
    count = 3;
    RebuildPortalAddress(3260, list, &count);
    // A failed query empties the list, including the three entries it was given.
    EXPECT_EQ(count, 0u);
    portal_set_host_queries(nullptr, nullptr);
}

TEST(Portal, Ipv6MergeKeepsOnlyHostAddresses) {
    portal_set_host_queries(fakeHost4, fakeHost6);
    std::array<uint8_t, 16> mine{}, other{};
    mine[0] = 0xfd;
    mine[15] = 1;
    other[0] = 0xfd;
    other[15] = 2;
    g_host6 = {mine};
    _ISCSI_TARGET_PORTAL6 list[32] = {};
    memcpy(list[0].NatAddress, other.data(), 16);
    list[0].ulNatPort = 3260;
    memcpy(list[1].NatAddress, mine.data(), 16);
    list[1].ulNatPort = 3260;
    list[1].ulType = 1;
    uint32_t count = 2;
    // Unlike the IPv4 merge, this drops an address the host does not have. The host's own entry is
    // written anew, so its type goes from 1 to 0.
    RebuildPortalAddress6(3260, list, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(memcmp(list[0].NatAddress, mine.data(), 16), 0);
    EXPECT_EQ(list[0].ulType, 0u);
    EXPECT_EQ(IsZeroIpV6(list[5].NatAddress), 1);
    portal_set_host_queries(nullptr, nullptr);
}

}  // namespace
