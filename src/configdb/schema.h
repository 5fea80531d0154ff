// Creation and upgrade of the store's tables at the first opening. Every
// step runs inside the store lock of the call that opens the database; a
// wrapper exception passes on to the opening, which logs it and closes the
// connection again.
#pragma once

#include "configdb/sqlite_wrapper.h"

#include <initializer_list>
#include <string>
#include <vector>

// The whole bootstrap in one transaction: the base tables, then the eight
// create-or-upgrade steps in their order.
void StoreBootstrap();

// Creates whichever of the nine base tables (Users, Groups, Relations,
// TargetChapRelations, Targets, Applications, PortalAddress, ServerConfig,
// Filters) is missing, so a fresh install starts from an empty folder.
void CreateBaseTables();

// The bootstrap steps, in the order the opening runs them.
void intifilters();
void InitStorageServers();
void InitPortalAddress6();
void intiserverconfig();
void InitTarget();
void InitISNSServers();
void InitHybridDisks();  // swallows its own failure
void InitStoragePools();

// One column a table must have, and the statement that adds it.
struct ColumnUpgrade {
    const char* column;
    const char* statement;
};

// Runs selectAll (a "SELECT * FROM <table>" of a fixed table) and, for each
// listed column that its result lacks (names compared ignoring case), the
// statement beside it, in list order. Answers the columns it added. The
// query is closed before any statement runs.
std::vector<std::string> AddMissingColumns(CppSQLite3DB& db, const char* selectAll,
                                           std::initializer_list<ColumnUpgrade> columns);

// Runs createStatement when the table is missing; true when it created it.
bool CreateTableIfMissing(CppSQLite3DB& db, const char* table, const char* createStatement);
