// Where one HTTP/1.1 request ends in the bytes a connection has sent so far,
// so the console's front hands a worker only a request that has arrived
// whole. It reads the head and the body's length as the HTTP layer does
// (the same lines, the same headers, the same methods with a body, chunks as
// it reads them), so both agree on where a request ends; the HTTP layer
// then parses the request itself. Bounded: a head or body larger than the
// console takes is told at once, without waiting for the rest.
#pragma once

#include <cstddef>
#include <string>

// The longest head (request line and headers) the front waits for.
constexpr size_t kRequestHeadMax = 64 * 1024;

struct RequestFrame {
    enum class State {
        NeedMore,   // the request is not whole yet
        Whole,      // the first `length` bytes are the request
        Malformed,  // no request ends within the bounds: the HTTP layer refuses what came
        TooLarge,   // its body is larger than the console takes
    };
    State state = State::NeedMore;
    size_t length = 0;
    // The head is whole and asks for "100 Continue" before a body that has
    // not come whole yet.
    bool expectsContinue = false;
    // The head is whole and announces a body longer than the console takes
    // (`announced` bytes): the HTTP layer refuses it from the head alone, and
    // the connection ends.
    bool bodyOverLimit = false;
    unsigned long long announced = 0;
    // The head asked for "100 Continue" before its body.
    bool continueAsked = false;
};

class RequestFraming {
public:
    explicit RequestFraming(size_t maxBody) : maxBody_(maxBody) {}

    // Where the request at the start of `bytes` ends, looking only at what
    // came since the last call (bytes only grow until Reset); once it is
    // known, the same answer until Reset.
    RequestFrame Scan(const std::string& bytes);
    // The next request begins (at the start of the bytes then given).
    void Reset();

private:
    enum class Part { RequestLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, LastLine };
    // The end (past the '\n') of the line that starts at at_, or npos when
    // it has not come whole. Bytes already looked at are not looked at
    // again, so a line sent a byte at a time costs no more than sent whole.
    size_t LineEnd(const std::string& bytes);
    void TakeHeader(const std::string& line);
    // The head is whole at `end`: what the body is and where the request ends.
    RequestFrame EndOfHead(size_t end);
    RequestFrame ScanChunks(const std::string& bytes);
    RequestFrame ScanOnce(const std::string& bytes);

    size_t maxBody_;
    Part part_ = Part::RequestLine;
    size_t at_ = 0;  // the first byte not yet taken
    size_t searched_ = 0;  // the bytes of the line at at_ already looked at for its end
    std::string method_;
    bool haveLength_ = false;
    std::string length_;  // Content-Length as the first such header gave it
    bool haveEncoding_ = false;
    bool chunked_ = false;
    bool haveExpect_ = false;
    bool expectContinue_ = false;
    size_t bodyStart_ = 0;
    size_t bodyLength_ = 0;
    size_t chunkLeft_ = 0;
    size_t decoded_ = 0;  // the chunked body's bytes so far
    bool known_ = false;  // the answer below is final
    RequestFrame answer_;
};
