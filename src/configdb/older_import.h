// Import of an older release's database file (same page cipher, older
// tables) into the store: users, groups, memberships, targets, IPv4
// initiator filters, applications, IPv4 portals, target CHAP links and the
// default server's bind settings. Each older table is copied by one step;
// a row that cannot be copied is skipped, logged and counted.
#pragma once

#include "configdb/sqlite_wrapper.h"

#include <string>
#include <vector>

// What one step did with the rows of its older table.
struct ImportStepReport {
    std::string table;
    int copied = 0;
    int skipped = 0;
    // Why the step could not read its table ("" when it could).
    std::string problem;
};

struct ImportReport {
    std::vector<ImportStepReport> steps;
    // The step of that older table; null when no such step ran.
    const ImportStepReport* step(const std::string& table) const;
};

// Imports the file name (relative to the folder of "Users.db") under the
// store lock. 0 when the steps ran (whatever they skipped), with *report
// filled when given; 87 for an empty name; SQLite's 14 (cannot open) when
// no such file exists, which is then not created; the wrapper's code when
// the file is not a database or the store cannot be opened.
int ImportOlderDatabase(const char* name, ImportReport* report);

extern "C" {
// ImportOlderDatabase without the report.
int LoadFromDB20B(const char* name);
// Kept for hosts that bind it: does nothing and answers 0; the import
// copies table by table.
int CopyTables(CppSQLite3DB* target, CppSQLite3DB* source, const char* query);
}
