// Thin wrappers the iSCSI library uses to reach sockets, the heap, random
// numbers and the log. Exported with C linkage so plug-ins bind them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Memory. PAL_VirtualAlloc blocks are aligned to 4096 bytes.
void* PAL_Alloc(size_t size);
void PAL_Free(void* memory);
void* PAL_VirtualAlloc(size_t size);
void PAL_VirtualFree(void* memory);

// Sockets. IPv4 addresses and ports are in network byte order.
int PAL_Create();
int PAL_Bind(int sock, uint32_t address, uint16_t port);
int PAL_Connect(int sock, uint32_t address, uint16_t port);
int PAL_Send(int sock, const void* buffer, int length);
int PAL_Recv(int sock, void* buffer, int size);
int PAL_Close(int sock);
// Makes the socket's close abortive: a reset, with whatever it still queues dropped.
void PAL_SetAbortiveLinger(int sock);
uint32_t PAL_Inet_addr(const char* text);
uint32_t PAL_Htonl(uint32_t value);
uint16_t PAL_Htons(uint16_t value);

// The calling thread's last system error, negated.
int PAL_GetLastError();
int PAL_WSAGetLastError();

// A process-wide pseudo-random number (not for secrets; see PAL_SecureRandom).
int PAL_Random();
// Fills buffer from the kernel's cryptographic source; 0 or -1.
int PAL_SecureRandom(void* buffer, size_t length);

// One log line; through the event log when bound, else to standard error.
int PAL_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // extern "C"

// Time-outs of PAL_Create and PAL_Connect, in milliseconds.
inline constexpr int PAL_IO_TIMEOUT_MS = 20000;
inline constexpr int PAL_CONNECT_TIMEOUT_MS = 5000;

// The event log binds itself here; null writes to standard error.
using PalLogSink = void (*)(const char* text);
void PAL_SetLogSink(PalLogSink sink);

// Copies outside text for a log line with control characters as \xNN, cut
// to fit size (terminator included).
void PAL_EscapeText(const char* text, char* out, size_t size);
