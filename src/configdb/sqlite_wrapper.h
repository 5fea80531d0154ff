// A thin object layer over SQLite's C interface: a connection, a forward-only
// cursor, a whole result in memory, prepared statements with bound values,
// and one exception type for every failure. Every database it opens goes
// through the page cipher.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Code of the layer's own errors (never a SQLite result code).
constexpr int CPPSQLITE_ERROR = 1000;

// The connection's busy wait, in milliseconds.
constexpr int kDefaultBusyTimeoutMs = 60000;

class CppSQLite3Exception {
public:
    // The message is "<code name>[<code>]: <text>". With deleteMsg the text
    // came from SQLite's allocator and is released here.
    CppSQLite3Exception(int errCode, const char* errMess, bool deleteMsg = false);
    CppSQLite3Exception(const CppSQLite3Exception& e);
    CppSQLite3Exception& operator=(const CppSQLite3Exception& e);
    virtual ~CppSQLite3Exception();

    int errorCode() const { return mnErrCode; }
    const char* errorMessage() const { return mpszErrMess ? mpszErrMess : ""; }

    static const char* errorCodeAsString(int errCode);

private:
    int mnErrCode;
    char* mpszErrMess;
};

// One value bound to a statement parameter. Unsigned 32-bit values bind as
// their signed 32-bit reading, as the store writes them; a null text binds
// SQL NULL. Texts and blobs are borrowed until the statement has run.
class CppSQLite3Value {
public:
    enum Kind { Null, Integer, Float, Text, Blob };

    CppSQLite3Value(std::nullptr_t) : mKind(Null) {}
    CppSQLite3Value(int v) : mKind(Integer), mInt(v) {}
    CppSQLite3Value(unsigned v) : mKind(Integer), mInt((int32_t)v) {}
    CppSQLite3Value(long v) : mKind(Integer), mInt(v) {}
    CppSQLite3Value(long long v) : mKind(Integer), mInt(v) {}
    CppSQLite3Value(unsigned long v) : mKind(Integer), mInt((long long)v) {}
    CppSQLite3Value(unsigned long long v) : mKind(Integer), mInt((long long)v) {}
    CppSQLite3Value(double v) : mKind(Float), mFloat(v) {}
    CppSQLite3Value(const char* v) : mKind(v ? Text : Null), mText(v) {}
    CppSQLite3Value(const std::string& v) : mKind(Text), mText(v.c_str()), mLength((int)v.size()) {}
    static CppSQLite3Value blob(const void* data, int length);

    Kind kind() const { return mKind; }
    void bindTo(sqlite3_stmt* stmt, int index) const;

private:
    Kind mKind;
    long long mInt = 0;
    double mFloat = 0;
    const char* mText = nullptr;
    int mLength = -1;  // -1: the text runs to its terminator
};

typedef std::initializer_list<CppSQLite3Value> CppSQLite3Params;

class CppSQLite3Query {
public:
    CppSQLite3Query();
    CppSQLite3Query(sqlite3* pDB, sqlite3_stmt* pVM, bool bEof, bool bOwnVM = true);
    // Copying or assigning moves the statement: exactly one cursor owns it.
    CppSQLite3Query(const CppSQLite3Query& rQuery);
    CppSQLite3Query& operator=(const CppSQLite3Query& rQuery);
    virtual ~CppSQLite3Query();

    int numFields() const;
    int fieldIndex(const char* szField) const;
    const char* fieldName(int nCol) const;
    const char* fieldDeclType(int nCol) const;
    int fieldDataType(int nCol) const;
    // Case-insensitive; schema upgrades test for columns with it.
    bool fieldExists(const char* szField) const;

    const char* fieldValue(int nField) const;
    const char* fieldValue(const char* szField) const;

    int getIntField(int nField, int nNullValue = 0) const;
    int getIntField(const char* szField, int nNullValue = 0) const;
    long long getInt64Field(int nField, unsigned long long nNullValue = 0) const;
    long long getInt64Field(const char* szField, unsigned long long nNullValue = 0) const;
    double getFloatField(int nField, double fNullValue = 0.0) const;
    double getFloatField(const char* szField, double fNullValue = 0.0) const;
    const char* getStringField(int nField, const char* szNullValue = "") const;
    const char* getStringField(const char* szField, const char* szNullValue = "") const;
    const unsigned char* getBlobField(int nField, int& nLen) const;
    const unsigned char* getBlobField(const char* szField, int& nLen) const;

    bool fieldIsNull(int nField) const;
    bool fieldIsNull(const char* szField) const;

    bool eof() const { return mbEof; }
    void nextRow();
    void finalize();

private:
    void checkVM() const;
    void checkField(int nField) const;
    void release() noexcept;

    mutable sqlite3* mpDB;
    mutable sqlite3_stmt* mpVM;
    mutable bool mbEof;
    mutable int mnCols;
    mutable bool mbOwnVM;
};

class CppSQLite3Table {
public:
    CppSQLite3Table();
    // From the result array of sqlite3_get_table, which is copied and freed.
    CppSQLite3Table(char** paszResults, int nRows, int nCols);
    CppSQLite3Table(const CppSQLite3Table& rTable) = default;
    CppSQLite3Table& operator=(const CppSQLite3Table& rTable) = default;
    virtual ~CppSQLite3Table();

    // Fills the table from a statement's remaining rows (the bound form of
    // CppSQLite3DB::getTable).
    static CppSQLite3Table fromStatement(sqlite3* db, sqlite3_stmt* stmt);

    int numFields() const;
    int numRows() const;
    const char* fieldName(int nCol) const;
    const char* fieldValue(int nField) const;
    const char* fieldValue(const char* szField) const;
    int getIntField(int nField, int nNullValue = 0) const;
    int getIntField(const char* szField, int nNullValue = 0) const;
    long long getInt64Field(int nField, long long nNullValue = 0) const;
    long long getInt64Field(const char* szField, long long nNullValue = 0) const;
    double getFloatField(int nField, double fNullValue = 0.0) const;
    double getFloatField(const char* szField, double fNullValue = 0.0) const;
    const char* getStringField(int nField, const char* szNullValue = "") const;
    const char* getStringField(const char* szField, const char* szNullValue = "") const;
    bool fieldIsNull(int nField) const;
    bool fieldIsNull(const char* szField) const;
    void setRow(int nRow);
    void finalize();

private:
    void checkResults() const;
    int columnOf(const char* szField) const;
    const std::string* cell(int nField) const;  // null for a NULL entry

    bool mbHasResults;
    int mnCols;
    int mnRows;
    int mnCurrentRow;
    std::vector<std::string> mNames;
    std::vector<std::string> mCells;  // row after row
    std::vector<char> mNull;
};

class CppSQLite3Statement {
public:
    CppSQLite3Statement();
    CppSQLite3Statement(sqlite3* pDB, sqlite3_stmt* pVM);
    // Copying or assigning moves the statement with its connection.
    CppSQLite3Statement(const CppSQLite3Statement& rStatement);
    CppSQLite3Statement& operator=(const CppSQLite3Statement& rStatement);
    virtual ~CppSQLite3Statement();

    int execDML();
    // The cursor does not own the statement; it stays valid until the next
    // reset, finalize or execution of this statement.
    CppSQLite3Query execQuery();

    void bind(int nParam, const char* szValue);
    void bind(int nParam, const int nValue);
    void bind(int nParam, const long long nValue);
    void bind(int nParam, const double dwValue);
    void bind(int nParam, const unsigned char* blobValue, int nLen);
    void bindNull(int nParam);
    // Binds values to parameters 1, 2, ... in order.
    void bindAll(CppSQLite3Params params);

    void reset();
    void finalize();

private:
    void checkDB() const;
    void checkVM() const;

    mutable sqlite3* mpDB;
    mutable sqlite3_stmt* mpVM;
};

class CppSQLite3Buffer {
public:
    CppSQLite3Buffer() : mpBuf(nullptr) {}
    CppSQLite3Buffer(const CppSQLite3Buffer&) = delete;
    CppSQLite3Buffer& operator=(const CppSQLite3Buffer&) = delete;
    ~CppSQLite3Buffer();

    // sqlite3_vmprintf: %q doubles quotes, %Q also adds them (or NULL).
    const char* format(const char* szFormat, ...);
    operator const char*() const { return mpBuf; }
    void clear();

private:
    char* mpBuf;
};

class CppSQLite3Binary {
public:
    CppSQLite3Binary();
    CppSQLite3Binary(const CppSQLite3Binary&) = delete;
    CppSQLite3Binary& operator=(const CppSQLite3Binary&) = delete;
    ~CppSQLite3Binary();

    void setBinary(const unsigned char* pBuf, int nLen);
    void setEncoded(const unsigned char* pBuf);
    const unsigned char* getEncoded();
    const unsigned char* getBinary();
    int getBinaryLength();
    unsigned char* allocBuffer(int nLen);
    void clear();

private:
    unsigned char* mpBuf;
    int mnBinaryLen;
    int mnBufferLen;
    int mnEncodedLen;
    bool mbEncoded;
};

class CppSQLite3DB {
public:
    CppSQLite3DB();
    CppSQLite3DB(const CppSQLite3DB&) = delete;
    CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
    virtual ~CppSQLite3DB();

    // Opens (creating when missing) through the page cipher. A failed open
    // throws and keeps the handle: Isopen() stays true until close().
    void open(const char* szFile);
    void close();
    bool Isopen() const { return mpDB != nullptr; }

    bool tableExists(const char* szTable);
    int execDML(const char* szSQL);
    int execDML(const char* szSQL, CppSQLite3Params params);
    CppSQLite3Query execQuery(const char* szSQL);
    CppSQLite3Query execQuery(const char* szSQL, CppSQLite3Params params);
    int execScalar(const char* szSQL);
    int execScalar(const char* szSQL, CppSQLite3Params params);
    CppSQLite3Table getTable(const char* szSQL);
    CppSQLite3Table getTable(const char* szSQL, CppSQLite3Params params);
    CppSQLite3Statement compileStatement(const char* szSQL);
    sqlite_int64 lastRowId() const;

    void interrupt() { sqlite3_interrupt(mpDB); }
    void setBusyTimeout(int nMillisecs);
    static const char* SQLiteVersion() { return SQLITE_VERSION; }
    sqlite3* handle() const { return mpDB; }

private:
    void checkDB() const;
    sqlite3_stmt* compile(const char* szSQL);
    sqlite3_stmt* compileBound(const char* szSQL, CppSQLite3Params params);
    CppSQLite3Query firstStep(sqlite3_stmt* pVM);

    sqlite3* mpDB;
    int mnBusyTimeoutMs;
};

// The binary-to-text codec: the text holds no zero byte and no quote.
int sqlite3_encode_binary(const unsigned char* in, int n, unsigned char* out);
int sqlite3_decode_binary(const unsigned char* in, unsigned char* out);
