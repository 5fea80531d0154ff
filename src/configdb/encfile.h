// The page cipher over files opened through the host's file handles.
#pragma once

#include "platform/wintypes.h"

extern "C" {
// Reads count plaintext bytes at offset; *done receives the host's byte
// count for the whole span. 1, or 0 when the read failed.
BOOL EncReadFile(HANDLE hFile, LONGLONG offset, LPVOID buffer, DWORD count, LPDWORD done);
// Writes count plaintext bytes at offset, keeping the rest of partly covered
// blocks. 1, or 0 when a read or the write failed.
BOOL EncWriteFile(HANDLE hFile, LONGLONG offset, LPCVOID buffer, DWORD count, LPDWORD done);
}
