// Address text of the service: IPv4, IPv6 and Ethernet MAC addresses to and
// from text. The formatting differs from the C library's on purpose (stored
// texts and answers depend on it), so these live in their own namespace and
// glibc's inet_ntop/inet_pton stay untouched for everything else in the process.
#pragma once

#include <cstddef>
#include <sys/socket.h>

#include "platform/wintypes.h"

// Address families as records, tables and the wire carry them. IPv6 is 30 in
// every stored value; it becomes AF_INET6 only at the socket call.
constexpr int STORED_AF_INET = 2;
constexpr int STORED_AF_INET6 = 30;

namespace netaddr {

// Longest text inet_ntop can produce, terminating zero included
// ("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" is 39 characters).
constexpr size_t kMaxAddressText = 46;

// Stored family (2 or 30) to the socket family and back; -1 for any other.
int ToSocketFamily(int storedFamily);
int FromSocketFamily(int socketFamily);

// Binary (network order) to text. NULL for another family, or when the text
// and its terminating zero do not fit in size bytes; nothing is written then.
const char* inet_ntop(int family, const void* address, char* text, socklen_t size);
const char* inet_ntop4(const BYTE* address, char* text, socklen_t size);
// The all-zero address gives "::"; NULL only for a NULL address or no room.
const char* inet_ntop6(const BYTE* address, char* text, socklen_t size);

// Text to binary: 1 after writing 4 or 16 bytes, 0 for invalid text (address
// unchanged), -1 for a family other than 2 and 30.
int inet_pton(int family, const char* text, void* address);

// 1 when any of the 16 bytes is not zero.
int ipv6valid(const BYTE* address);

// Each byte as two upper-case hex digits joined by "-". The first form needs
// three characters a byte; the second writes nothing and answers NULL when
// the text does not fit in size bytes. count <= 0 gives the empty text.
char* MacToStr(const BYTE* bytes, int count, char* text);
char* MacToStr(const BYTE* bytes, int count, char* text, size_t size);

// Reads six pairs of hex digits, each pair optionally followed by "-", into
// mac[0..5] and zeroes mac[6..7]. After the sixth pair only further "-XX"
// pairs (as MacToStr of eight bytes writes) may follow. Answers 1, or 0 with
// all eight bytes zero when the text is not in that form.
int StrToMac(const char* text, BYTE* mac);

}  // namespace netaddr
