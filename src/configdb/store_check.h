// The checks a store file passes before it is used: a folder that can be
// written, a file that is not empty where the folder was used before, and a
// database that reads whole. A store that fails one is never bootstrapped,
// written or replaced; the failure is kept in words for the host to show.
#pragma once

#include "configdb/sqlite_wrapper.h"

#include <string>

// Files the service leaves in its data folder once it has run there; one of
// them beside an empty "Users.db" means the store lost its contents.
constexpr const char* kStoreEarlierUseFiles[] = {"SourceIdentity", "PartnerSources", "Quarvell.log"};

// The files SQLite keeps beside a database while it writes (its name and these).
constexpr const char* kStoreSideSuffixes[] = {"-journal", "-wal", "-shm"};

// What keeps the store at path from being opened at all ("" when nothing
// does): a folder or file that cannot be written, or a 0-byte file where
// the folder shows earlier use. Touches nothing.
std::string StoreFileProblem(const std::string& path);

// What is wrong with the opened database at path ("" when it reads whole):
// not a database, shorter than its header says, or pages that fail the
// integrity check. Reads only.
std::string StoreDatabaseDamage(CppSQLite3DB& db, const std::string& path);

// Opens the store now (bootstrap included). Answers "" when it is in use, or
// what keeps it from use in words, naming the file.
std::string StoreOpenAtStart();
