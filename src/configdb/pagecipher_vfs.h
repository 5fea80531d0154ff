// A SQLite file-system layer that wraps the default "unix" layer and passes
// every read and write of every file it opens (database, journals, temporary
// files) through the page cipher. It offers no shared memory (so no WAL) and
// no memory mapping, which would expose ciphertext to the engine.
#pragma once

constexpr const char* kPageCipherVfsName = "pagecipher";

// Registers the layer once (not as the default); SQLITE_OK or an error code.
int PageCipherVfsRegister();
