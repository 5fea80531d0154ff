// The PDU codec: digests, framing, every PDU kind through a round trip, and
// the text segment.
#include "iscsi/pdu.h"
#include "iscsi/textkeys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds PDUs in memory, writes them to wire bytes with pdu_to_buffer and reads them back with
// buffer_to_pdu_ex, comparing lengths, digests and contents on the way. makePdu supplies records
// with a predictable fill, serialise turns them into bytes, and textPdu builds key=value segments
// for the lookup tests. Records sit in a PduPtr, whose deleter hands them to free_pdu, so a test
// that stops at a failed ASSERT still releases them. The chain test keeps raw pointers instead,
// because there free_pdu itself is under test.
struct PduDeleter {
    void operator()(iscsi_pdu_incore* p) const { free_pdu(p); }
};
using PduPtr = std::unique_ptr<iscsi_pdu_incore, PduDeleter>;

// The first call has no buffer: it returns -1 and leaves the needed byte count in size. The second
// gets that count as its capacity and must return exactly the same number, so a size query that
// disagrees with the writer fails in each test that serialises.
std::vector<uint8_t> serialise(const iscsi_pdu_incore* pdu, int flags) {
    int size = 0;
    EXPECT_EQ(pdu_to_buffer(pdu, nullptr, &size, flags), -1);
    std::vector<uint8_t> wire(static_cast<size_t>(size));
    EXPECT_EQ(pdu_to_buffer(pdu, wire.data(), &size, flags), size);
    return wire;
}

// Lengths are in bytes. ahs must be a multiple of 4, because header byte 4 counts the additional
// header in 4-byte words.
PduPtr makePdu(uint8_t opcode, int ahs, uint32_t dataLength) {
    PduPtr pdu(alloc_pdu(ahs, static_cast<int>(dataLength), 1));
    pdu->bhs[0] = opcode;
    pdu->bhs[1] = 0x80;
    pdu_set_be32(pdu->bhs + 16, 0x11223344);
    pdu_set_be32(pdu->bhs + 24, 7);
    pdu_set_data_length(pdu.get(), dataLength);
    // The fill starts 1, 8, 15 and, as 7 is odd, repeats only after 256 bytes, so a shifted or
    // dropped byte shows up in a comparison.
    for (uint32_t i = 0; i < dataLength; ++i) pdu->data[i] = static_cast<uint8_t>(i * 7 + 1);
    for (int i = 0; i < ahs; ++i) pdu->ahs[i] = static_cast<uint8_t>(0xA0 + i);
    return pdu;
}

// RFC 3720 appendix B.4 vectors.
TEST(IscsiDigest, MatchesPublishedVectors) {
    std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF), up(32), down(32);
    for (int i = 0; i < 32; ++i) {
        up[i] = static_cast<uint8_t>(i);
        down[i] = static_cast<uint8_t>(31 - i);
    }
    EXPECT_EQ(iscsi_digest(zeros.data(), 32), 0x8A9136AAu);
    EXPECT_EQ(iscsi_digest(ones.data(), 32), 0x62A8AB43u);
    EXPECT_EQ(iscsi_digest(up.data(), 32), 0x46DD794Eu);
    EXPECT_EQ(iscsi_digest(down.data(), 32), 0x113FDB5Cu);
    // A whole 48-byte command header: opcode 0x01 at byte 0 and a READ(10) command block, 0x28,
    // from byte 32.
    const uint8_t readCommand[48] = {0x01, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0,
                                     0, 0, 0x04, 0, 0, 0, 0, 0x14, 0, 0, 0, 0x18, 0x28, 0, 0, 0,
                                     0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(iscsi_digest(readCommand, 48), 0xD9963A56u);
}

TEST(IscsiDigest, HeaderAndDataDigestsWrittenLittleEndian) {
    // With no data segment only the header digest is added, though both flags are set: 48 + 4 = 52
    // bytes.
    PduPtr header(alloc_pdu(0, 0, 1));
    auto wire = serialise(header.get(), ISCSI_DIGEST_HEADER | ISCSI_DIGEST_DATA);
    ASSERT_EQ(wire.size(), 52u);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 48, wire.end()), (std::vector<uint8_t>{0xB9, 0x3A, 0x8C, 0x28}));

    PduPtr data(alloc_pdu(0, 32, 1));
    // The expected digest depends on these bytes, so they are set explicitly. 32 zeros give
    // 0x8A9136AA, which goes out low byte first as AA 36 91 8A.
    memset(data->data, 0, 32);
    pdu_set_data_length(data.get(), 32);
    wire = serialise(data.get(), ISCSI_DIGEST_DATA);
    ASSERT_EQ(wire.size(), 48u + 32 + 4);
    EXPECT_EQ(std::vector<uint8_t>(wire.end() - 4, wire.end()), (std::vector<uint8_t>{0xAA, 0x36, 0x91, 0x8A}));
}

struct RoundTripCase {
    const char* name;
    uint8_t opcode;
    int ahs;
    uint32_t data;
};

// Bit 0x40 asks for immediate delivery, so 0x41 is opcode 0x01. The data lengths leave remainders
// of 0, 1, 2 and 3 when divided by 4, which covers each amount of padding.
const RoundTripCase kKinds[] = {
    {"NopOut", 0x40, 0, 12},     {"ScsiCommand", 0x41, 8, 5}, {"TaskMgmt", 0x42, 0, 0},
    {"LoginRequest", 0x43, 0, 77}, {"TextRequest", 0x44, 0, 16}, {"DataOut", 0x05, 0, 8192},
    {"LogoutRequest", 0x46, 0, 0}, {"Snack", 0x10, 0, 0},        {"NopIn", 0x20, 0, 3},
    {"ScsiResponse", 0x21, 0, 18}, {"TaskMgmtResponse", 0x22, 0, 0}, {"LoginResponse", 0x23, 0, 130},
    {"TextResponse", 0x24, 0, 1},  {"DataIn", 0x25, 0, 65536},   {"LogoutResponse", 0x26, 0, 0},
    {"R2T", 0x31, 0, 0},           {"AsyncMessage", 0x32, 0, 20}, {"Reject", 0x3F, 0, 48},
};

TEST(IscsiCodec, EveryKindRoundTripsWithEachDigestSetting) {
    for (const auto& kind : kKinds) {
        // Bit 0 of flags turns on the header digest and bit 1 the data digest, so 0 to 3 are all
        // the combinations.
        for (int flags = 0; flags <= 3; ++flags) {
            for (int copy = 0; copy <= 1; ++copy) {
                SCOPED_TRACE(std::string(kind.name) + " flags=" + std::to_string(flags) + " copy=" + std::to_string(copy));
                PduPtr pdu = makePdu(kind.opcode, kind.ahs, kind.data);
                auto wire = serialise(pdu.get(), flags);
                // ScsiCommand with both digests: 48 + 8 of additional header + 5 data bytes padded
                // to 8 + 4 + 4 = 72.
                uint64_t expected = 48 + kind.ahs + ((kind.data + 3) & ~3u) + ((flags & 1) ? 4 : 0) +
                                    ((flags & 2) && kind.data ? 4 : 0);
                ASSERT_EQ(wire.size(), expected);
                EXPECT_EQ(pdu_wire_length(wire.data(), flags), expected);
                int status = 99;
                // The limit argument of 0 sets no maximum here; even the 65536-byte case must
                // parse.
                PduPtr back(buffer_to_pdu_ex(wire.data(), wire.size(), flags, copy, 0, &status));
                ASSERT_NE(back, nullptr);
                EXPECT_EQ(status, ISCSI_PARSE_OK);
                EXPECT_EQ(memcmp(back->bhs, wire.data(), 48), 0);
                EXPECT_EQ(back->bhs[4], kind.ahs / 4);
                ASSERT_EQ(back->ahs_length, kind.ahs);
                if (kind.ahs) {
                    EXPECT_EQ(memcmp(back->ahs, pdu->ahs, kind.ahs), 0);
                }
                ASSERT_EQ(pdu_data_length(back.get()), kind.data);
                if (kind.data) {
                    EXPECT_EQ(memcmp(back->data, pdu->data, kind.data), 0);
                }
                // Without a copy the record's data pointer refers to wire itself, so wire must
                // outlive back.
                if (!copy && kind.data) {
                    EXPECT_GE(back->data, wire.data());
                }
                // Serialising the parsed record gives the same bytes.
                EXPECT_EQ(serialise(back.get(), flags), wire);
            }
        }
    }
}

TEST(IscsiCodec, PaddingAndSizeQuery) {
    PduPtr pdu = makePdu(0x24, 0, 5);
    int size = 0;
    EXPECT_EQ(pdu_to_buffer(pdu.get(), nullptr, &size, 0), -1);
    // Five data bytes are padded to eight: 48 + 8 = 56.
    EXPECT_EQ(size, 56);
    auto wire = serialise(pdu.get(), 3);
    ASSERT_EQ(wire.size(), 48u + 4 + 8 + 4);
    // With both digests the header ends at 48, its digest at 52 and the five data bytes at 57, so
    // 57 to 59 are padding and must be zero.
    EXPECT_EQ(wire[57], 0);
    EXPECT_EQ(wire[58], 0);
    EXPECT_EQ(wire[59], 0);
    uint32_t digest = wire[60] | (wire[61] << 8) | (wire[62] << 16) | (uint32_t(wire[63]) << 24);
    // The digest covers the padding too: 8 bytes from offset 52, not 5.
    EXPECT_EQ(digest, iscsi_digest(wire.data() + 52, 8));
    // No data digest for an empty segment even when data digests are on.
    PduPtr empty = makePdu(0x20, 0, 0);
    EXPECT_EQ(serialise(empty.get(), ISCSI_DIGEST_DATA).size(), 48u);
}

TEST(IscsiCodec, BadDigestsAreReportedDistinctly) {
    PduPtr pdu = makePdu(0x05, 0, 100);
    auto good = serialise(pdu.get(), 3);
    // The 156 bytes are header 0-47, its digest 48-51, data 52-151 and their digest 152-155. The
    // cases flip one bit in each of these four areas.
    struct {
        size_t offset;
        int status;
    } cases[] = {{3, ISCSI_PARSE_HEADER_DIGEST}, {49, ISCSI_PARSE_HEADER_DIGEST},
                 {60, ISCSI_PARSE_DATA_DIGEST},  {good.size() - 1, ISCSI_PARSE_DATA_DIGEST}};
    for (const auto& c : cases) {
        auto bad = good;
        bad[c.offset] ^= 0x01;
        int status = 0;
        EXPECT_EQ(buffer_to_pdu_ex(bad.data(), bad.size(), 3, 1, 0, &status), nullptr);
        EXPECT_EQ(status, c.status) << "offset " << c.offset;
        // The short form has no status argument, so null is the only sign of failure.
        EXPECT_EQ(buffer_to_pdu(bad.data(), 3, 0), nullptr);
    }
}

TEST(IscsiCodec, PeerLengthsAreCheckedBeforeAllocation) {
    PduPtr pdu = makePdu(0x05, 0, 100);
    auto wire = serialise(pdu.get(), 0);
    int status = 0;
    // One byte short of the 148 the header announces.
    EXPECT_EQ(buffer_to_pdu_ex(wire.data(), wire.size() - 1, 0, 1, 0, &status), nullptr);
    EXPECT_EQ(status, ISCSI_PARSE_TRUNCATED);
    // The buffer is complete, but 100 data bytes exceed the limit of 64.
    EXPECT_EQ(buffer_to_pdu_ex(wire.data(), wire.size(), 0, 1, 64, &status), nullptr);
    EXPECT_EQ(status, ISCSI_PARSE_TOO_LONG);
    // The largest header a peer can send stays a plain 64-bit sum.
    uint8_t bhs[48] = {};
    // 255 words make 1020 bytes of additional header, and the data length 0xFFFFFF is padded up to
    // 0x1000000.
    bhs[4] = 0xFF;
    bhs[5] = bhs[6] = bhs[7] = 0xFF;
    EXPECT_EQ(pdu_wire_length(bhs, 3), 48u + 1020 + 4 + 0x1000000 + 4);
}

TEST(IscsiCodec, FreeChainLeavesBorrowedDataAlone) {
    std::vector<uint8_t> borrowed(64, 0x5A);
    iscsi_pdu_incore* first = alloc_pdu(4, 16, 1);
    // The last argument 0 means the record does not own its data, so the test may point it at its
    // own buffer.
    iscsi_pdu_incore* middle = alloc_pdu(0, 64, 0);
    middle->data = borrowed.data();
    first->next = middle;
    middle->next = alloc_pdu(0, 0, 0);
    EXPECT_EQ(get_last_pdu(first), middle->next);
    // Follows next and frees all three records, so none of the pointers may be used afterwards.
    free_pdu(first);  // ASan reports a bad free of the borrowed buffer
    EXPECT_EQ(borrowed[0], 0x5A);
    free_pdu(nullptr);
}

PduPtr textPdu(int capacity, const std::vector<std::pair<std::string, std::string>>& pairs) {
    PduPtr pdu(alloc_pdu(0, capacity, 1));
    for (const auto& [k, v] : pairs) EXPECT_EQ(add_key_value(pdu.get(), k.c_str(), v.c_str()), 0);
    return pdu;
}

TEST(IscsiTextKeys, AddRespectsCapacity) {
    PduPtr pdu(alloc_pdu(0, 48, 1));
    // A pair takes key, equals sign, value and terminator: 11 + 1 + 3 + 1 = 16.
    EXPECT_EQ(add_key_value(pdu.get(), "SendTargets", "All"), 0);
    EXPECT_EQ(pdu_data_length(pdu.get()), 16u);
    // This pair needs 45 bytes and 16 + 45 exceeds 48. A refused pair leaves the length as it was.
    EXPECT_EQ(add_key_value(pdu.get(), "InitiatorName", "iqn.2024-01.example:abcdefghij"), -1);
    EXPECT_EQ(pdu_data_length(pdu.get()), 16u);
    EXPECT_EQ(add_key_value(pdu.get(), "A", std::string(29, 'x').c_str()), 0);  // exactly 48
    EXPECT_EQ(pdu_data_length(pdu.get()), 48u);
}

TEST(IscsiTextKeys, LookupMatchesWholeNamesAndCutsValues) {
    PduPtr pdu = textPdu(1024, {{"Max", "1"}, {"MaxBurstLength", "262144"}, {"Long", std::string(300, 'v')}});
    char value[64];
    // "Max" comes first in the segment and must not be taken for the longer name it begins.
    EXPECT_EQ(get_key_value("MaxBurstLength", pdu.get(), value, sizeof value), 1);
    EXPECT_STREQ(value, "262144");
    // A value that does not fit still counts as found; it is cut to 63 characters plus the
    // terminator.
    EXPECT_EQ(get_key_value("Long", pdu.get(), value, sizeof value), 1);
    EXPECT_EQ(std::string(value), std::string(63, 'v'));
    EXPECT_EQ(get_key_value("Missing", pdu.get(), value, sizeof value), 0);
    EXPECT_EQ(get_key_value("Max", pdu.get(), value, sizeof value), 1);
    EXPECT_STREQ(value, "1");
}

TEST(IscsiTextKeys, HasKeyNeedsNonEmptyValue) {
    // The filled pair after it must not be mistaken for the empty key's value.
    EXPECT_EQ(has_key_value("CHAP_A", textPdu(64, {{"CHAP_A", ""}, {"X", "1"}}).get()), 0);
    EXPECT_EQ(has_key_value("CHAP_A", textPdu(64, {{"CHAP_A", "5"}, {"Y", ""}}).get()), 1);
    EXPECT_EQ(has_key_value("CHAP_A", textPdu(64, {}).get()), 0);
}

TEST(IscsiTextKeys, LookupNeverReadsPastTheSegment) {
    // A value without terminator at the very end of the segment.
    PduPtr pdu(alloc_pdu(0, 8, 1));
    // Copies 8 bytes without the literal's terminator, so the segment's length alone ends the
    // value.
    memcpy(pdu->data, "Key=abcd", 8);
    pdu_set_data_length(pdu.get(), 8);
    char value[16];
    EXPECT_EQ(get_key_value("Key", pdu.get(), value, sizeof value), 1);
    EXPECT_STREQ(value, "abcd");
}

TEST(IscsiTextKeys, FindNextKeyWalksPairs) {
    PduPtr pdu = textPdu(128, {{"A", "1"}, {"Bee", "two"}});
    char* cursor = reinterpret_cast<char*>(pdu->data);
    // "A=1" and "Bee=two" with their terminators take 4 + 8 = 12 bytes; each call moves the cursor
    // on and lowers remaining, down to 0.
    int remaining = static_cast<int>(pdu_data_length(pdu.get()));
    char* value = nullptr;
    char* name = find_next_key(&cursor, &remaining, &value);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "A");
    EXPECT_STREQ(value, "1");
    name = find_next_key(&cursor, &remaining, &value);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "Bee");
    EXPECT_STREQ(value, "two");
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(find_next_key(&cursor, &remaining, &value), nullptr);
    EXPECT_EQ(strcspn2("abc,def", ",;"), 3u);
}

}  // namespace
