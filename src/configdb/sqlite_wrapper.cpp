// The SQLite wrapper: every failure, SQLite's or the layer's own, becomes a
// CppSQLite3Exception carrying the SQLite result code or CPPSQLITE_ERROR.
#include "configdb/sqlite_wrapper.h"

#include "configdb/pagecipher_vfs.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Wraps SQLite's C handles in objects and turns SQLite failures into CppSQLite3Exception.
// CppSQLite3DB opens the connection through the page cipher VFS and compiles SQL, binding values
// by position. Results come back as a CppSQLite3Query, which steps a live statement, or as a
// CppSQLite3Table, which holds copies of the cells. Copying a query or a statement hands the
// handle over and empties the source, so it is not finalised twice. Live statements must be gone
// before the connection closes.
[[noreturn]] void throw_layer(const char* text)
{
    throw CppSQLite3Exception(CPPSQLITE_ERROR, text, false);
}

// sqlite3_errmsg() describes the latest call on the connection, so this must run before another
// call replaces the text. The exception copies it.
[[noreturn]] void throw_sqlite(int code, sqlite3* db)
{
    throw CppSQLite3Exception(code, db ? sqlite3_errmsg(db) : "", false);
}

}  // namespace

// ---- CppSQLite3Exception ----

CppSQLite3Exception::CppSQLite3Exception(int errCode, const char* errMess, bool deleteMsg)
    : mnErrCode(errCode)
{
    // The text is formatted into memory of its own, for example "SQLITE_BUSY[5]: database is
    // locked", so errMess need not outlive the call.
    mpszErrMess = sqlite3_mprintf("%s[%d]: %s", errorCodeAsString(errCode), errCode,
                                  errMess ? errMess : "");
    // Set for messages that sqlite3_exec() or sqlite3_get_table() allocated; freeing must wait
    // until the text has been formatted above.
    if (deleteMsg && errMess) sqlite3_free(const_cast<char*>(errMess));
}

CppSQLite3Exception::CppSQLite3Exception(const CppSQLite3Exception& e)
    : mnErrCode(e.mnErrCode), mpszErrMess(nullptr)
{
    if (e.mpszErrMess) mpszErrMess = sqlite3_mprintf("%s", e.mpszErrMess);
}

CppSQLite3Exception& CppSQLite3Exception::operator=(const CppSQLite3Exception& e)
{
    if (this != &e) {
        // The copy is made before the old text is freed.
        char* copy = e.mpszErrMess ? sqlite3_mprintf("%s", e.mpszErrMess) : nullptr;
        sqlite3_free(mpszErrMess);
        mpszErrMess = copy;
        mnErrCode = e.mnErrCode;
    }
    return *this;
}

CppSQLite3Exception::~CppSQLite3Exception()
{
    sqlite3_free(mpszErrMess);
}

const char* CppSQLite3Exception::errorCodeAsString(int errCode)
{
    // The position in the table is the result code, so entries cannot be reordered or left out.
    static const char* const kNames[] = {
        "SQLITE_OK",       "SQLITE_ERROR",    "SQLITE_INTERNAL", "SQLITE_PERM",
        "SQLITE_ABORT",    "SQLITE_BUSY",     "SQLITE_LOCKED",   "SQLITE_NOMEM",
        "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",   "SQLITE_CORRUPT",
        "SQLITE_NOTFOUND", "SQLITE_FULL",     "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
        "SQLITE_EMPTY",    "SQLITE_SCHEMA",   "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
        "SQLITE_MISMATCH", "SQLITE_MISUSE",   "SQLITE_NOLFS",    "SQLITE_AUTH",
        "SQLITE_FORMAT",   "SQLITE_RANGE",
    };
    // Codes past the table, extended ones such as 266 included, end as "UNKNOWN_ERROR" unless they
    // are one of the three tested below.
    if (errCode >= 0 && errCode < (int)(sizeof kNames / sizeof kNames[0])) return kNames[errCode];
    if (errCode == SQLITE_ROW) return "SQLITE_ROW";
    if (errCode == SQLITE_DONE) return "SQLITE_DONE";
    if (errCode == CPPSQLITE_ERROR) return "CPPSQLITE_ERROR";
    return "UNKNOWN_ERROR";
}

// ---- CppSQLite3Value ----

CppSQLite3Value CppSQLite3Value::blob(const void* data, int length)
{
    // Keeps the caller's pointer without copying, so the data must stay alive until bindTo() has
    // run. Text and blobs share mText, told apart by mKind.
    CppSQLite3Value v(nullptr);
    v.mKind = Blob;
    v.mText = static_cast<const char*>(data);
    v.mLength = length;
    return v;
}

// index counts from 1, as SQLite's placeholders do. SQLITE_TRANSIENT makes SQLite copy text and
// blobs, so the value may go away once this returns.
void CppSQLite3Value::bindTo(sqlite3_stmt* stmt, int index) const
{
    int rc = SQLITE_OK;
    const char* what = "Error binding NULL param";
    switch (mKind) {
    case Null:
        rc = sqlite3_bind_null(stmt, index);
        break;
    case Integer:
        rc = sqlite3_bind_int64(stmt, index, mInt);
        what = "Error binding int param";
        break;
    case Float:
        rc = sqlite3_bind_double(stmt, index, mFloat);
        what = "Error binding double param";
        break;
    case Text:
        rc = sqlite3_bind_text(stmt, index, mText, mLength, SQLITE_TRANSIENT);
        what = "Error binding string param";
        break;
    case Blob:
        rc = sqlite3_bind_blob(stmt, index, mText, mLength, SQLITE_TRANSIENT);
        what = "Error binding blob param";
        break;
    }
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, what, false);
}

// ---- CppSQLite3Query ----

CppSQLite3Query::CppSQLite3Query()
    : mpDB(nullptr), mpVM(nullptr), mbEof(true), mnCols(0), mbOwnVM(false)
{
}

// bEof tells whether the first step already found the end. With bOwnVM false the handle belongs to
// a CppSQLite3Statement, which must outlive this query.
CppSQLite3Query::CppSQLite3Query(sqlite3* pDB, sqlite3_stmt* pVM, bool bEof, bool bOwnVM)
    : mpDB(pDB), mpVM(pVM), mbEof(bEof), mnCols(sqlite3_column_count(pVM)), mbOwnVM(bOwnVM)
{
}

CppSQLite3Query::CppSQLite3Query(const CppSQLite3Query& rQuery)
    : mpDB(rQuery.mpDB), mpVM(rQuery.mpVM), mbEof(rQuery.mbEof), mnCols(rQuery.mnCols),
      mbOwnVM(rQuery.mbOwnVM)
{
    rQuery.mpVM = nullptr;  // the statement moves with the copy
}

// Takes the handle over like the copy constructor, after closing the one held here. Without the
// self-assignment test, release() would close the statement that is about to be taken.
CppSQLite3Query& CppSQLite3Query::operator=(const CppSQLite3Query& rQuery)
{
    if (this == &rQuery) return *this;
    release();
    mpDB = rQuery.mpDB;
    mpVM = rQuery.mpVM;
    mbEof = rQuery.mbEof;
    mnCols = rQuery.mnCols;
    mbOwnVM = rQuery.mbOwnVM;
    rQuery.mpVM = nullptr;
    return *this;
}

CppSQLite3Query::~CppSQLite3Query()
{
    release();
}

// For the destructor and assignment, where an error from finalize() must not escape. Call
// finalize() directly to see that error.
void CppSQLite3Query::release() noexcept
{
    try {
        finalize();
    } catch (...) {
    }
}

void CppSQLite3Query::checkVM() const
{
    if (!mpVM) throw_layer("Null Virtual Machine pointer");
}

void CppSQLite3Query::checkField(int nField) const
{
    checkVM();
    if (nField < 0 || nField >= mnCols) throw_layer("Invalid field index requested");
}

int CppSQLite3Query::numFields() const
{
    checkVM();
    return mnCols;
}

// Names compare with case here, so "id" does not find a column "ID", although fieldExists("id") is
// true for it.
int CppSQLite3Query::fieldIndex(const char* szField) const
{
    checkVM();
    if (szField) {
        for (int i = 0; i < mnCols; i++) {
            const char* name = sqlite3_column_name(mpVM, i);
            if (name && std::strcmp(szField, name) == 0) return i;
        }
    }
    throw_layer("Invalid field name requested");
}

const char* CppSQLite3Query::fieldName(int nCol) const
{
    checkField(nCol);
    return sqlite3_column_name(mpVM, nCol);
}

const char* CppSQLite3Query::fieldDeclType(int nCol) const
{
    checkField(nCol);
    return sqlite3_column_decltype(mpVM, nCol);
}

int CppSQLite3Query::fieldDataType(int nCol) const
{
    checkField(nCol);
    return sqlite3_column_type(mpVM, nCol);
}

// Ignores case and answers false, rather than throwing, when there is no statement or name.
bool CppSQLite3Query::fieldExists(const char* szField) const
{
    if (!mpVM || !szField) return false;
    for (int i = 0; i < mnCols; i++) {
        const char* name = sqlite3_column_name(mpVM, i);
        if (name && strcasecmp(szField, name) == 0) return true;
    }
    return false;
}

// A NULL cell gives a null pointer. The text belongs to the statement and is gone after the next
// step or finalize().
const char* CppSQLite3Query::fieldValue(int nField) const
{
    checkField(nField);
    return reinterpret_cast<const char*>(sqlite3_column_text(mpVM, nField));
}

const char* CppSQLite3Query::fieldValue(const char* szField) const
{
    return fieldValue(fieldIndex(szField));
}

// sqlite3_column_int() keeps the low 32 bits: a stored 4294967295 reads as -1. Use getInt64Field()
// for larger values.
int CppSQLite3Query::getIntField(int nField, int nNullValue) const
{
    if (fieldDataType(nField) == SQLITE_NULL) return nNullValue;
    return sqlite3_column_int(mpVM, nField);
}

int CppSQLite3Query::getIntField(const char* szField, int nNullValue) const
{
    return getIntField(fieldIndex(szField), nNullValue);
}

long long CppSQLite3Query::getInt64Field(int nField, unsigned long long nNullValue) const
{
    if (fieldDataType(nField) == SQLITE_NULL) return (long long)nNullValue;
    return sqlite3_column_int64(mpVM, nField);
}

long long CppSQLite3Query::getInt64Field(const char* szField, unsigned long long nNullValue) const
{
    return getInt64Field(fieldIndex(szField), nNullValue);
}

double CppSQLite3Query::getFloatField(int nField, double fNullValue) const
{
    if (fieldDataType(nField) == SQLITE_NULL) return fNullValue;
    return sqlite3_column_double(mpVM, nField);
}

double CppSQLite3Query::getFloatField(const char* szField, double fNullValue) const
{
    return getFloatField(fieldIndex(szField), fNullValue);
}

const char* CppSQLite3Query::getStringField(int nField, const char* szNullValue) const
{
    if (fieldDataType(nField) == SQLITE_NULL) return szNullValue;
    return reinterpret_cast<const char*>(sqlite3_column_text(mpVM, nField));
}

const char* CppSQLite3Query::getStringField(const char* szField, const char* szNullValue) const
{
    return getStringField(fieldIndex(szField), szNullValue);
}

// The length is asked for after the data, because fetching a blob may convert the value and so
// change its size. An empty blob gives a null pointer and length 0.
const unsigned char* CppSQLite3Query::getBlobField(int nField, int& nLen) const
{
    checkField(nField);
    const unsigned char* data = static_cast<const unsigned char*>(sqlite3_column_blob(mpVM, nField));
    nLen = sqlite3_column_bytes(mpVM, nField);
    return data;
}

const unsigned char* CppSQLite3Query::getBlobField(const char* szField, int& nLen) const
{
    return getBlobField(fieldIndex(szField), nLen);
}

bool CppSQLite3Query::fieldIsNull(int nField) const
{
    return fieldDataType(nField) == SQLITE_NULL;
}

bool CppSQLite3Query::fieldIsNull(const char* szField) const
{
    return fieldIsNull(fieldIndex(szField));
}

// The query already stands on its first row when it is created, so a loop reads the fields first
// and then calls this.
void CppSQLite3Query::nextRow()
{
    checkVM();
    int rc = sqlite3_step(mpVM);
    if (rc == SQLITE_ROW) return;
    if (rc == SQLITE_DONE) {
        mbEof = true;
        return;
    }
    // Both calls return the error of the failed step. An owned statement is destroyed, a borrowed
    // one just reset, since its CppSQLite3Statement still holds it.
    if (mbOwnVM) {
        rc = sqlite3_finalize(mpVM);
    } else {
        rc = sqlite3_reset(mpVM);
    }
    // Cleared before the throw so that the destructor does not finalise the statement again.
    mpVM = nullptr;
    throw_sqlite(rc, mpDB);
}

// Does nothing for a borrowed statement, which stays usable through its owner.
void CppSQLite3Query::finalize()
{
    if (!mpVM || !mbOwnVM) return;
    int rc = sqlite3_finalize(mpVM);
    mpVM = nullptr;
    if (rc != SQLITE_OK) throw_sqlite(rc, mpDB);
}

// ---- CppSQLite3Table ----

CppSQLite3Table::CppSQLite3Table() : mbHasResults(false), mnCols(0), mnRows(0), mnCurrentRow(0) {}

// Takes over an array from sqlite3_get_table() and frees it after copying. The first nCols entries
// are the names and the rows follow: with 2 columns, row 1, field 1 is entry 5 and becomes
// mCells[3].
CppSQLite3Table::CppSQLite3Table(char** paszResults, int nRows, int nCols)
    : mbHasResults(paszResults != nullptr), mnCols(nCols), mnRows(nRows), mnCurrentRow(0)
{
    if (!paszResults) return;
    for (int c = 0; c < nCols; c++) mNames.emplace_back(paszResults[c] ? paszResults[c] : "");
    const size_t cells = (size_t)nRows * (size_t)nCols;
    mCells.reserve(cells);
    mNull.reserve(cells);
    for (size_t i = 0; i < cells; i++) {
        const char* text = paszResults[nCols + i];
        mCells.emplace_back(text ? text : "");
        // mNull runs parallel to mCells, because a NULL and an empty string are both stored as "".
        mNull.push_back(text == nullptr);
    }
    sqlite3_free_table(paszResults);
}

CppSQLite3Table::~CppSQLite3Table() = default;

// Steps the statement to its end but does not finalise it; that stays with the caller, also when
// this throws. The names come from the statement itself, so they are there even without rows.
CppSQLite3Table CppSQLite3Table::fromStatement(sqlite3* db, sqlite3_stmt* stmt)
{
    CppSQLite3Table table;
    table.mbHasResults = true;
    table.mnCols = sqlite3_column_count(stmt);
    for (int c = 0; c < table.mnCols; c++) {
        const char* name = sqlite3_column_name(stmt, c);
        table.mNames.emplace_back(name ? name : "");
    }
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) throw_sqlite(rc, db);
        for (int c = 0; c < table.mnCols; c++) {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            table.mCells.emplace_back(text ? text : "");
            table.mNull.push_back(text == nullptr);
        }
        table.mnRows++;
    }
    return table;
}

// Fails for a default-constructed or finalised table. One with results but no rows passes.
void CppSQLite3Table::checkResults() const
{
    if (!mbHasResults) throw_layer("Null Results pointer");
}

int CppSQLite3Table::numFields() const
{
    checkResults();
    return mnCols;
}

int CppSQLite3Table::numRows() const
{
    checkResults();
    return mnRows;
}

const char* CppSQLite3Table::fieldName(int nCol) const
{
    checkResults();
    if (nCol < 0 || nCol >= mnCols) throw_layer("Invalid field index requested");
    return mNames[(size_t)nCol].c_str();
}

// Compares names with case, like CppSQLite3Query::fieldIndex().
int CppSQLite3Table::columnOf(const char* szField) const
{
    checkResults();
    if (szField) {
        for (int c = 0; c < mnCols; c++)
            if (mNames[(size_t)c] == szField) return c;
    }
    throw_layer("Invalid field name requested");
}

// Answers null for a NULL cell. On a table without rows it throws, because row 0 does not exist
// there either.
const std::string* CppSQLite3Table::cell(int nField) const
{
    checkResults();
    if (nField < 0 || nField >= mnCols) throw_layer("Invalid field index requested");
    if (mnCurrentRow < 0 || mnCurrentRow >= mnRows) throw_layer("Invalid row index requested");
    // Cells lie row after row: with 3 columns, field 1 of row 2 is at 2 * 3 + 1 = 7.
    size_t at = (size_t)mnCurrentRow * (size_t)mnCols + (size_t)nField;
    return mNull[at] ? nullptr : &mCells[at];
}

const char* CppSQLite3Table::fieldValue(int nField) const
{
    const std::string* text = cell(nField);
    return text ? text->c_str() : nullptr;
}

const char* CppSQLite3Table::fieldValue(const char* szField) const
{
    return fieldValue(columnOf(szField));
}

// Numbers are parsed from the text copy: "12abc" gives 12 and text without leading digits gives 0.
// The fallback is for NULL cells.
int CppSQLite3Table::getIntField(int nField, int nNullValue) const
{
    const std::string* text = cell(nField);
    return text ? std::atoi(text->c_str()) : nNullValue;
}

int CppSQLite3Table::getIntField(const char* szField, int nNullValue) const
{
    return getIntField(columnOf(szField), nNullValue);
}

long long CppSQLite3Table::getInt64Field(int nField, long long nNullValue) const
{
    const std::string* text = cell(nField);
    return text ? std::strtoll(text->c_str(), nullptr, 10) : nNullValue;
}

long long CppSQLite3Table::getInt64Field(const char* szField, long long nNullValue) const
{
    return getInt64Field(columnOf(szField), nNullValue);
}

double CppSQLite3Table::getFloatField(int nField, double fNullValue) const
{
    const std::string* text = cell(nField);
    return text ? std::atof(text->c_str()) : fNullValue;
}

double CppSQLite3Table::getFloatField(const char* szField, double fNullValue) const
{
    return getFloatField(columnOf(szField), fNullValue);
}

const char* CppSQLite3Table::getStringField(int nField, const char* szNullValue) const
{
    const std::string* text = cell(nField);
    return text ? text->c_str() : szNullValue;
}

const char* CppSQLite3Table::getStringField(const char* szField, const char* szNullValue) const
{
    return getStringField(columnOf(szField), szNullValue);
}

bool CppSQLite3Table::fieldIsNull(int nField) const
{
    return cell(nField) == nullptr;
}

bool CppSQLite3Table::fieldIsNull(const char* szField) const
{
    return fieldIsNull(columnOf(szField));
}

// An empty table refuses row 0 as well, since 0 is greater than mnRows - 1.
void CppSQLite3Table::setRow(int nRow)
{
    checkResults();
    if (nRow < 0 || nRow > mnRows - 1) throw_layer("Invalid row index requested");
    mnCurrentRow = nRow;
}

// Pointers handed out by fieldValue() and getStringField() end here. Later reads throw, because
// mbHasResults is false.
void CppSQLite3Table::finalize()
{
    mbHasResults = false;
    mnCols = mnRows = mnCurrentRow = 0;
    mNames.clear();
    mCells.clear();
    mNull.clear();
}

// ---- CppSQLite3Statement ----

CppSQLite3Statement::CppSQLite3Statement() : mpDB(nullptr), mpVM(nullptr) {}

CppSQLite3Statement::CppSQLite3Statement(sqlite3* pDB, sqlite3_stmt* pVM) : mpDB(pDB), mpVM(pVM) {}

// Moves the handle: the source keeps its database pointer, but its calls that need a statement now
// throw.
CppSQLite3Statement::CppSQLite3Statement(const CppSQLite3Statement& rStatement)
    : mpDB(rStatement.mpDB), mpVM(rStatement.mpVM)
{
    rStatement.mpVM = nullptr;
}

CppSQLite3Statement& CppSQLite3Statement::operator=(const CppSQLite3Statement& rStatement)
{
    if (this == &rStatement) return *this;
    // An error left by the old statement is swallowed so that the assignment still completes.
    try {
        finalize();
    } catch (...) {
    }
    mpDB = rStatement.mpDB;
    mpVM = rStatement.mpVM;
    rStatement.mpVM = nullptr;
    return *this;
}

CppSQLite3Statement::~CppSQLite3Statement()
{
    try {
        finalize();
    } catch (...) {
    }
}

void CppSQLite3Statement::checkDB() const
{
    if (!mpDB) throw_layer("Database not open");
}

void CppSQLite3Statement::checkVM() const
{
    if (!mpVM) throw_layer("Null Virtual Machine pointer");
}

// Runs the statement and resets it, so it can be bound and run again; bindings that are not
// replaced keep their values.
int CppSQLite3Statement::execDML()
{
    checkDB();
    checkVM();
    int rc = sqlite3_step(mpVM);
    if (rc == SQLITE_DONE) {
        // Counts the rows of the latest insert, update or delete. Other statements, such as a
        // create table, leave the count of an earlier one standing.
        int changes = sqlite3_changes(mpDB);
        rc = sqlite3_reset(mpVM);
        if (rc != SQLITE_OK) throw_sqlite(rc, mpDB);
        return changes;
    }
    // sqlite3_reset() repeats the error of the failed step, and the statement is ready for another
    // try.
    rc = sqlite3_reset(mpVM);
    throw_sqlite(rc, mpDB);
}

// The query borrows this statement, so the statement must outlive it. Call reset() after reading
// and before binding new values, since SQLite refuses to bind to a statement that is still
// running.
CppSQLite3Query CppSQLite3Statement::execQuery()
{
    checkDB();
    checkVM();
    int rc = sqlite3_step(mpVM);
    if (rc == SQLITE_DONE) return CppSQLite3Query(mpDB, mpVM, true, false);
    if (rc == SQLITE_ROW) return CppSQLite3Query(mpDB, mpVM, false, false);
    rc = sqlite3_reset(mpVM);
    throw_sqlite(rc, mpDB);
}

void CppSQLite3Statement::bind(int nParam, const char* szValue)
{
    checkVM();
    // With length -1 the text ends at its first zero byte; a null szValue binds NULL.
    int rc = sqlite3_bind_text(mpVM, nParam, szValue, -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding string param", false);
}

void CppSQLite3Statement::bind(int nParam, const int nValue)
{
    checkVM();
    int rc = sqlite3_bind_int(mpVM, nParam, nValue);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding int param", false);
}

void CppSQLite3Statement::bind(int nParam, const long long nValue)
{
    checkVM();
    int rc = sqlite3_bind_int64(mpVM, nParam, nValue);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding int param", false);
}

void CppSQLite3Statement::bind(int nParam, const double dValue)
{
    checkVM();
    int rc = sqlite3_bind_double(mpVM, nParam, dValue);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding double param", false);
}

void CppSQLite3Statement::bind(int nParam, const unsigned char* blobValue, int nLen)
{
    checkVM();
    int rc = sqlite3_bind_blob(mpVM, nParam, blobValue, nLen, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding blob param", false);
}

void CppSQLite3Statement::bindNull(int nParam)
{
    checkVM();
    int rc = sqlite3_bind_null(mpVM, nParam);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding NULL param", false);
}

// Fills placeholders from 1 upwards. Too many values fail with SQLITE_RANGE; with too few, the
// remaining placeholders keep their earlier binding, or NULL if they had none.
void CppSQLite3Statement::bindAll(CppSQLite3Params params)
{
    checkVM();
    int index = 1;
    for (const CppSQLite3Value& value : params) value.bindTo(mpVM, index++);
}

// Returns the statement to its start and keeps the bindings. If the last step failed, its error is
// thrown here, although the reset has been done.
void CppSQLite3Statement::reset()
{
    if (!mpVM) return;
    int rc = sqlite3_reset(mpVM);
    if (rc != SQLITE_OK) throw_sqlite(rc, mpDB);
}

void CppSQLite3Statement::finalize()
{
    if (!mpVM) return;
    int rc = sqlite3_finalize(mpVM);
    // Cleared before a possible throw, so the destructor that follows finds nothing to finalise.
    mpVM = nullptr;
    if (rc != SQLITE_OK) throw_sqlite(rc, mpDB);
}

// ---- CppSQLite3Buffer ----

CppSQLite3Buffer::~CppSQLite3Buffer()
{
    clear();
}

void CppSQLite3Buffer::clear()
{
    sqlite3_free(mpBuf);
    mpBuf = nullptr;
}

// Takes sqlite3_mprintf() formats, including %q and %Q for quoting. The result lasts until the
// next format() or clear(). The old text is freed first, so it cannot be one of the arguments.
const char* CppSQLite3Buffer::format(const char* szFormat, ...)
{
    clear();
    va_list va;
    va_start(va, szFormat);
    mpBuf = sqlite3_vmprintf(szFormat, va);
    va_end(va);
    return mpBuf;
}

// ---- CppSQLite3Binary ----

CppSQLite3Binary::CppSQLite3Binary()
    : mpBuf(nullptr), mnBinaryLen(0), mnBufferLen(0), mnEncodedLen(0), mbEncoded(false)
{
}

CppSQLite3Binary::~CppSQLite3Binary()
{
    clear();
}

void CppSQLite3Binary::clear()
{
    std::free(mpBuf);
    mpBuf = nullptr;
    mnBinaryLen = mnBufferLen = mnEncodedLen = 0;
    mbEncoded = false;
}

// Reserves room for the encoded form as well, so getEncoded() can write back into the same buffer.
// Encoding adds at most 3 * nLen / 254 escapes, an offset byte and a final zero: 254 bytes get
// 260, 1 byte gets 4.
unsigned char* CppSQLite3Binary::allocBuffer(int nLen)
{
    clear();
    if (nLen < 0) throw_layer("Cannot allocate memory");
    // 64-bit: (257 * n) would overflow 32 bits for large n.
    const long long size = 3 + (257LL * nLen) / 254;
    // The length fields are int, so a larger buffer could not be recorded.
    if (size > 0x7FFFFFFF) throw_layer("Cannot allocate memory");
    mnBinaryLen = nLen;
    mnBufferLen = (int)size;
    mpBuf = static_cast<unsigned char*>(std::malloc((size_t)mnBufferLen));
    if (!mpBuf) {
        mnBinaryLen = mnBufferLen = 0;
        throw_layer("Cannot allocate memory");
    }
    mbEncoded = false;
    return mpBuf;
}

// pBuf must not point into this object's own buffer, which allocBuffer() frees before the copy.
void CppSQLite3Binary::setBinary(const unsigned char* pBuf, int nLen)
{
    mpBuf = allocBuffer(nLen);
    if (nLen > 0) std::memcpy(mpBuf, pBuf, (size_t)nLen);
}

void CppSQLite3Binary::setEncoded(const unsigned char* pBuf)
{
    clear();
    const size_t length = std::strlen(reinterpret_cast<const char*>(pBuf));
    mpBuf = static_cast<unsigned char*>(std::malloc(length + 1));
    if (!mpBuf) throw_layer("Cannot allocate memory");
    std::memcpy(mpBuf, pBuf, length + 1);
    mnEncodedLen = (int)length;
    mnBufferLen = (int)length + 1;
    mbEncoded = true;
}

// The buffer holds one form at a time, and mbEncoded says which. Converting overwrites it, so a
// pointer obtained from getBinary() then shows encoded bytes.
const unsigned char* CppSQLite3Binary::getEncoded()
{
    if (!mbEncoded) {
        // Encoding can write two bytes for one read, so it works from a copy; in place it would
        // overwrite input not yet read.
        std::vector<unsigned char> temp(mpBuf, mpBuf + mnBinaryLen);
        mnEncodedLen = sqlite3_encode_binary(temp.data(), mnBinaryLen, mpBuf);
        mbEncoded = true;
    }
    return mpBuf;
}

const unsigned char* CppSQLite3Binary::getBinary()
{
    if (mbEncoded) {
        // Decoding in place works because it does not write more bytes than it has read.
        mnBinaryLen = sqlite3_decode_binary(mpBuf, mpBuf);
        if (mnBinaryLen == -1) throw_layer("Cannot decode binary");
        mbEncoded = false;
    }
    return mpBuf;
}

// Decodes first when needed, so an encoded buffer is converted by asking for its length.
int CppSQLite3Binary::getBinaryLength()
{
    getBinary();
    return mnBinaryLen;
}

// ---- CppSQLite3DB ----

CppSQLite3DB::CppSQLite3DB() : mpDB(nullptr), mnBusyTimeoutMs(kDefaultBusyTimeoutMs) {}

CppSQLite3DB::~CppSQLite3DB()
{
    close();
}

void CppSQLite3DB::open(const char* szFile)
{
    // The VFS must be registered before sqlite3_open_v2() can find it by name.
    int rc = PageCipherVfsRegister();
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "page cipher not available", false);
    rc = sqlite3_open_v2(szFile, &mpDB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kPageCipherVfsName);
    // A failed open usually still leaves a handle, from which the message is read; close() or the
    // destructor releases it.
    if (rc != SQLITE_OK) throw_sqlite(rc, mpDB);
    setBusyTimeout(mnBusyTimeoutMs);
}

// Queries and statements must be finalised beforehand, because sqlite3_close() refuses while one
// is open. Calling it on a closed database does nothing.
void CppSQLite3DB::close()
{
    if (mpDB) {
        sqlite3_close(mpDB);
        mpDB = nullptr;
    }
}

void CppSQLite3DB::checkDB() const
{
    if (!mpDB) throw_layer("Database not open");
}

// May be called before open(), which then applies the remembered value to the new connection.
void CppSQLite3DB::setBusyTimeout(int nMillisecs)
{
    mnBusyTimeoutMs = nMillisecs;
    if (mpDB) sqlite3_busy_timeout(mpDB, mnBusyTimeoutMs);
}

// The table name is bound, not pasted into the text.
bool CppSQLite3DB::tableExists(const char* szTable)
{
    // The comparison is case-sensitive, so the name must be spelled as in its create statement.
    // Views are not counted.
    return execScalar("select count(*) from sqlite_master where type='table' and name=?", {szTable}) > 0;
}

// Runs several statements separated by semicolons, if given, and answers the change count of the
// last insert, update or delete.
int CppSQLite3DB::execDML(const char* szSQL)
{
    checkDB();
    char* szError = nullptr;
    int rc = sqlite3_exec(mpDB, szSQL, nullptr, nullptr, &szError);
    // szError was allocated by SQLite; the true argument makes the exception free it after
    // copying.
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, szError, true);
    return sqlite3_changes(mpDB);
}

int CppSQLite3DB::execDML(const char* szSQL, CppSQLite3Params params)
{
    // The local object takes over the compiled statement and finalises it on return or throw.
    CppSQLite3Statement statement(mpDB, compileBound(szSQL, params));
    return statement.execDML();
}

// Takes ownership of pVM: it goes into an owning query, or is finalised here when the first step
// fails.
CppSQLite3Query CppSQLite3DB::firstStep(sqlite3_stmt* pVM)
{
    int rc = sqlite3_step(pVM);
    if (rc == SQLITE_DONE) return CppSQLite3Query(mpDB, pVM, true, true);
    if (rc == SQLITE_ROW) return CppSQLite3Query(mpDB, pVM, false, true);
    rc = sqlite3_finalize(pVM);
    throw_sqlite(rc, mpDB);
}

CppSQLite3Query CppSQLite3DB::execQuery(const char* szSQL)
{
    return firstStep(compile(szSQL));
}

CppSQLite3Query CppSQLite3DB::execQuery(const char* szSQL, CppSQLite3Params params)
{
    return firstStep(compileBound(szSQL, params));
}

int CppSQLite3DB::execScalar(const char* szSQL)
{
    CppSQLite3Query q = execQuery(szSQL);
    if (q.eof() || q.numFields() < 1) throw_layer("Invalid scalar query");
    // A NULL result counts as 0.
    int value = std::atoi(q.fieldValue(0) ? q.fieldValue(0) : "0");
    q.finalize();
    return value;
}

int CppSQLite3DB::execScalar(const char* szSQL, CppSQLite3Params params)
{
    CppSQLite3Query q = execQuery(szSQL, params);
    if (q.eof() || q.numFields() < 1) throw_layer("Invalid scalar query");
    int value = std::atoi(q.fieldValue(0) ? q.fieldValue(0) : "0");
    q.finalize();
    return value;
}

CppSQLite3Table CppSQLite3DB::getTable(const char* szSQL)
{
    checkDB();
    char* szError = nullptr;
    char** paszResults = nullptr;
    int nRows = 0, nCols = 0;
    int rc = sqlite3_get_table(mpDB, szSQL, &paszResults, &nRows, &nCols, &szError);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, szError, true);
    return CppSQLite3Table(paszResults, nRows, nCols);
}

// sqlite3_get_table() takes plain SQL text, so bound values need this route through a compiled
// statement.
CppSQLite3Table CppSQLite3DB::getTable(const char* szSQL, CppSQLite3Params params)
{
    sqlite3_stmt* pVM = compileBound(szSQL, params);
    try {
        CppSQLite3Table table = CppSQLite3Table::fromStatement(mpDB, pVM);
        sqlite3_finalize(pVM);
        return table;
    } catch (...) {
        // The exception already carries its own copy of the message, so finalising now does not
        // lose it.
        sqlite3_finalize(pVM);
        throw;
    }
}

CppSQLite3Statement CppSQLite3DB::compileStatement(const char* szSQL)
{
    return CppSQLite3Statement(mpDB, compile(szSQL));
}

// Belongs to the connection, so read it straight after the insert, before another one runs.
sqlite_int64 CppSQLite3DB::lastRowId() const
{
    return sqlite3_last_insert_rowid(mpDB);
}

// sqlite3_prepare_v2: the statement recompiles itself after a schema change
// instead of failing with SQLITE_SCHEMA; error codes are the same.
sqlite3_stmt* CppSQLite3DB::compile(const char* szSQL)
{
    checkDB();
    sqlite3_stmt* pVM = nullptr;
    // The unused tail pointer is null: just the first statement of szSQL is compiled and whatever
    // follows it is ignored.
    int rc = sqlite3_prepare_v2(mpDB, szSQL, -1, &pVM, nullptr);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, nullptr, false);
    if (!pVM) throw_layer("Null Virtual Machine pointer");  // empty statement text
    return pVM;
}

sqlite3_stmt* CppSQLite3DB::compileBound(const char* szSQL, CppSQLite3Params params)
{
    sqlite3_stmt* pVM = compile(szSQL);
    try {
        int index = 1;
        for (const CppSQLite3Value& value : params) value.bindTo(pVM, index++);
    } catch (...) {
        // No object owns the statement yet, so it is finalised here before the binding error
        // passes on.
        sqlite3_finalize(pVM);
        throw;
    }
    return pVM;
}

// ---- binary codec ----

int sqlite3_encode_binary(const unsigned char* in, int n, unsigned char* out)
{
    // Empty input still needs an offset byte; 'x' followed by the end decodes to length 0.
    if (n <= 0) {
        out[0] = 'x';
        out[1] = 0;
        return 1;
    }
    int cnt[256] = {0};
    // Counts the byte values. An offset e is subtracted from the data, and results 0, 1 and the
    // quote character need an escape, so an offset that makes few of them keeps the output short.
    for (int i = 0; i < n; i++) cnt[in[i]]++;
    int e = 0, best = n;
    for (int i = 1; i < 256; i++) {
        // The offset is written out as it is, so it cannot be a quote; the loop leaves out 0 for
        // the same reason.
        if (i == '\'') continue;
        // The number of escapes offset i would cause: bytes equal to i become 0, i + 1 become 1
        // and i + 39 become a quote. The counts over the 254 offsets add up to at most 3n, so one
        // below n is found.
        int sum = cnt[i] + cnt[(i + 1) & 0xff] + cnt[(i + '\'') & 0xff];
        if (sum < best) {
            best = sum;
            e = i;
            if (sum == 0) break;
        }
    }
    int j = 0;
    out[j++] = (unsigned char)e;
    for (int i = 0; i < n; i++) {
        // For the bytes 0 and 39, offset 1 causes no escapes: they become 255 and 38, and the
        // output is 1, 255, 38 and the final 0, with 3 returned.
        int x = (in[i] - e) & 0xff;
        if (x == 0) {
            out[j++] = 1;
            out[j++] = 1;
        } else if (x == 1) {
            out[j++] = 1;
            out[j++] = 2;
        } else if (x == '\'') {
            out[j++] = 1;
            out[j++] = 3;
        } else {
            out[j++] = (unsigned char)x;
        }
    }
    out[j] = 0;
    return j;
}

// Undoes the encoding: 1, 255, 38, 0 gives (255 + 1) & 255 = 0 and 38 + 1 = 39. in must end in a
// zero byte, and out may be the same buffer.
int sqlite3_decode_binary(const unsigned char* in, unsigned char* out)
{
    int e = *(in++);
    int i = 0, c;
    while ((c = *(in++)) != 0) {
        if (c == 1) {
            c = *(in++);
            if (c == 1) {
                c = 0;
            } else if (c == 2) {
                c = 1;
            } else if (c == 3) {
                c = '\'';
            } else {
                // A 1 must be followed by 1, 2 or 3; other values, the end of the text included,
                // make the input invalid.
                return -1;
            }
        }
        out[i++] = (unsigned char)((c + e) & 0xff);
    }
    return i;
}
