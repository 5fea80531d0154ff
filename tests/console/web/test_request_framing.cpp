// Where the console's front takes a request to end, for requests as the
// HTTP layer reads them: each case given whole and byte by byte, the answer
// must be the same (the front scans as bytes come).
#include "console/web/request_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr size_t kMaxBody = 1024;

struct FramingCase {
    const char* name;
    std::string bytes;
    RequestFrame::State state;
    size_t length;  // Whole: where the request ends
    bool expectsContinue = false;
    bool bodyOverLimit = false;
};

void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

const std::string kPostHead = "POST /api/x HTTP/1.1\r\nHost: h\r\n";

class RequestFramingTest : public testing::TestWithParam<FramingCase> {};

TEST_P(RequestFramingTest, EndsWhereTheHttpLayerReadsTheRequestToEnd)
{
    const FramingCase& c = GetParam();
    // Whole at once.
    RequestFraming whole(kMaxBody);
    const RequestFrame once = whole.Scan(c.bytes);
    EXPECT_EQ(once.state, c.state);
    if (c.state == RequestFrame::State::Whole) {
        EXPECT_EQ(once.length, c.length);
    }
    EXPECT_EQ(once.bodyOverLimit, c.bodyOverLimit);
    // A byte at a time: never whole before the end, and the same end.
    RequestFraming trickle(kMaxBody);
    std::string so_far;
    RequestFrame last;
    bool sawContinue = false;
    for (char byte : c.bytes) {
        so_far += byte;
        last = trickle.Scan(so_far);
        sawContinue = sawContinue || last.expectsContinue;
        if (last.state != RequestFrame::State::NeedMore) break;
    }
    EXPECT_EQ(last.state, c.state);
    if (c.state == RequestFrame::State::Whole) {
        EXPECT_EQ(last.length, c.length);
        EXPECT_EQ(so_far.size(), c.length) << "whole only once its last byte came";
    }
    EXPECT_EQ(sawContinue, c.expectsContinue);
}

std::string Chunked(const std::string& chunks)
{
    return kPostHead + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestFramingTest,
    testing::Values(
        FramingCase{"GetEndsAtItsHead", "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /next", RequestFrame::State::Whole, 27},
        // The HTTP layer reads no body for a GET: what follows is the next request.
        FramingCase{"GetWithALengthStillEndsAtItsHead", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                    RequestFrame::State::Whole, 37},
        FramingCase{"PostWithALength", kPostHead + "Content-Length: 5\r\n\r\nhelloGET", RequestFrame::State::Whole,
                    kPostHead.size() + 21 + 5},
        FramingCase{"TheFirstLengthCounts", kPostHead + "content-length: 2\r\nContent-Length: 9\r\n\r\nhiXXXXXXX",
                    RequestFrame::State::Whole, kPostHead.size() + 40 + 2},
        FramingCase{"PostWithoutALengthHasNoBody", kPostHead + "\r\nabc", RequestFrame::State::Whole,
                    kPostHead.size() + 2},
        FramingCase{"ALengthNotDigitsEndsAtTheHead", kPostHead + "Content-Length: -1\r\n\r\nabc",
                    RequestFrame::State::Whole, kPostHead.size() + 22},
        FramingCase{"ALengthOverTheLimitEndsAtTheHead", kPostHead + "Content-Length: 5000\r\n\r\n",
                    RequestFrame::State::Whole, kPostHead.size() + 24, false, true},
        FramingCase{"ExpectContinueBeforeTheBody",
                    kPostHead + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nok", RequestFrame::State::Whole,
                    kPostHead.size() + 43 + 2, true},
        FramingCase{"Chunks", Chunked("3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\nNEXT"), RequestFrame::State::Whole,
                    kPostHead.size() + 30 + 24},
        FramingCase{"ChunkedWinsOverALength",
                    kPostHead + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
                    RequestFrame::State::Whole, kPostHead.size() + 51 + 11},
        FramingCase{"ChunkedDeleteIsReadToItsEnd",
                    "DELETE /api/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
                    RequestFrame::State::Whole, 54 + 12},
        FramingCase{"ChunksPastTheLimit", Chunked("400\r\n" + std::string(1024, 'a') + "\r\n1\r\n"),
                    RequestFrame::State::TooLarge, 0},
        FramingCase{"AChunkSizeThatIsNoNumber", Chunked("zz\r\n"), RequestFrame::State::Malformed, 0},
        FramingCase{"AHeadThatNeverEnds", "GET / HTTP/1.1\r\nX: " + std::string(kRequestHeadMax, 'x'),
                    RequestFrame::State::Malformed, 0}),
    [](const testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

// After Reset the next request is framed from the start of what is left.
TEST(RequestFraming, ResetFramesTheNextRequest)
{
    RequestFraming framing(kMaxBody);
    std::string bytes = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
    const RequestFrame first = framing.Scan(bytes);
    ASSERT_EQ(first.state, RequestFrame::State::Whole);
    EXPECT_EQ(framing.Scan(bytes).length, first.length) << "the answer holds until Reset";
    bytes.erase(0, first.length);
    framing.Reset();
    const RequestFrame second = framing.Scan(bytes);
    EXPECT_EQ(second.state, RequestFrame::State::Whole);
    EXPECT_EQ(second.length, bytes.size());
}

}  // namespace
