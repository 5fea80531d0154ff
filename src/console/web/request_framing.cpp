#include "console/web/request_framing.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <strings.h>

namespace {

// Room for chunk-size lines and their line ends beside a chunked body, over
// the body itself.
constexpr size_t kChunkedOverhead = 64 * 1024;

bool IsHeadersEnd(const std::string& line)
{
    return line == "\r\n";
}

// A header's value as the HTTP layer takes it: after the colon, without the
// blanks around it and without the line end.
std::string HeaderValue(const std::string& line, size_t colon)
{
    size_t begin = colon + 1;
    while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
    size_t end = line.size();
    while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r' ||
                           line[end - 1] == '\n'))
        --end;
    return line.substr(begin, end - begin);
}

bool DigitsOnly(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

RequestFrame Frame(RequestFrame::State state, size_t length)
{
    RequestFrame frame;
    frame.state = state;
    frame.length = length;
    return frame;
}

}  // namespace

size_t RequestFraming::LineEnd(const std::string& bytes)
{
    const size_t newline = bytes.find('\n', std::max(at_, searched_));
    if (newline == std::string::npos) {
        searched_ = bytes.size();
        return std::string::npos;
    }
    searched_ = newline + 1;
    return newline + 1;
}

void RequestFraming::Reset()
{
    *this = RequestFraming(maxBody_);
}

void RequestFraming::TakeHeader(const std::string& line)
{
    // A line without CR LF at its end is skipped by the HTTP layer.
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0)
        return;
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
        return;
    const std::string name = line.substr(0, colon);
    // The first of a repeated header is the one the HTTP layer reads.
    if (!haveLength_ && strcasecmp(name.c_str(), "Content-Length") == 0) {
        haveLength_ = true;
        length_ = HeaderValue(line, colon);
    } else if (!haveEncoding_ && strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
        haveEncoding_ = true;
        chunked_ = strcasecmp(HeaderValue(line, colon).c_str(), "chunked") == 0;
    } else if (!haveExpect_ && strcasecmp(name.c_str(), "Expect") == 0) {
        haveExpect_ = true;
        expectContinue_ = HeaderValue(line, colon) == "100-continue";
    }
}

RequestFrame RequestFraming::EndOfHead(size_t end)
{
    bodyStart_ = end;
    // The methods whose body the HTTP layer reads; the front gives a chunked
    // DELETE a length header so its body is read too.
    const bool bodyRead = method_ == "POST" || method_ == "PUT" || method_ == "PATCH" || method_ == "PRI" ||
                          (method_ == "DELETE" && (haveLength_ || chunked_));
    if (!bodyRead)
        return Frame(RequestFrame::State::Whole, end);
    if (chunked_) {
        part_ = Part::ChunkSize;
        return Frame(RequestFrame::State::NeedMore, 0);
    }
    // No length: the body is what is left, which a whole request given
    // alone leaves empty. A length that is not digits is refused in words.
    if (!haveLength_ || !DigitsOnly(length_))
        return Frame(RequestFrame::State::Whole, end);
    const unsigned long long length = std::strtoull(length_.c_str(), nullptr, 10);
    if (length > maxBody_) {
        RequestFrame frame = Frame(RequestFrame::State::Whole, end);
        frame.bodyOverLimit = true;
        frame.announced = length;
        frame.continueAsked = expectContinue_;
        return frame;
    }
    bodyLength_ = static_cast<size_t>(length);
    part_ = Part::Body;
    return Frame(RequestFrame::State::NeedMore, 0);
}

RequestFrame RequestFraming::ScanChunks(const std::string& bytes)
{
    for (;;) {
        if (part_ == Part::ChunkData) {
            if (bytes.size() - at_ < chunkLeft_)
                return Frame(RequestFrame::State::NeedMore, 0);
            at_ += chunkLeft_;
            part_ = Part::ChunkEnd;
        }
        const size_t end = LineEnd(bytes);
        if (end == std::string::npos)
            return Frame(RequestFrame::State::NeedMore, 0);
        const std::string line = bytes.substr(at_, end - at_);
        at_ = end;
        if (part_ == Part::LastLine)
            return Frame(RequestFrame::State::Whole, end);
        if (part_ == Part::ChunkEnd) {
            // Anything but CR LF after a chunk ends the body there.
            if (!IsHeadersEnd(line))
                return Frame(RequestFrame::State::Whole, end);
            part_ = Part::ChunkSize;
            continue;
        }
        // A chunk's size, read as the HTTP layer reads it.
        char* parsed = nullptr;
        const unsigned long size = std::strtoul(line.c_str(), &parsed, 16);
        if (parsed == line.c_str() || size == ULONG_MAX)
            return Frame(RequestFrame::State::Malformed, end);
        if (size == 0) {
            part_ = Part::LastLine;
            continue;
        }
        if (size > maxBody_ || decoded_ + size > maxBody_)
            return Frame(RequestFrame::State::TooLarge, end);
        decoded_ += size;
        chunkLeft_ = size;
        part_ = Part::ChunkData;
    }
}

RequestFrame RequestFraming::Scan(const std::string& bytes)
{
    if (known_)
        return answer_;
    RequestFrame frame = ScanOnce(bytes);
    if (frame.state != RequestFrame::State::NeedMore) {
        known_ = true;
        answer_ = frame;
    }
    return frame;
}

RequestFrame RequestFraming::ScanOnce(const std::string& bytes)
{
    if (bytes.size() > kRequestHeadMax + 2 * maxBody_ + kChunkedOverhead)
        return Frame(RequestFrame::State::TooLarge, bytes.size());
    while (part_ == Part::RequestLine || part_ == Part::Headers) {
        const size_t end = LineEnd(bytes);
        if (end == std::string::npos || end > kRequestHeadMax)
            return Frame(bytes.size() > kRequestHeadMax ? RequestFrame::State::Malformed
                                                        : RequestFrame::State::NeedMore,
                         bytes.size());
        const std::string line = bytes.substr(at_, end - at_);
        at_ = end;
        if (part_ == Part::RequestLine) {
            method_ = line.substr(0, line.find(' '));
            part_ = Part::Headers;
        } else if (IsHeadersEnd(line)) {
            const RequestFrame head = EndOfHead(end);
            if (head.state != RequestFrame::State::NeedMore)
                return head;
        } else {
            TakeHeader(line);
        }
    }
    RequestFrame frame;
    if (part_ == Part::Body) {
        frame = bytes.size() - bodyStart_ >= bodyLength_ ? Frame(RequestFrame::State::Whole, bodyStart_ + bodyLength_)
                                                          : Frame(RequestFrame::State::NeedMore, 0);
    } else {
        frame = ScanChunks(bytes);
    }
    frame.expectsContinue = frame.state == RequestFrame::State::NeedMore && expectContinue_;
    return frame;
}
