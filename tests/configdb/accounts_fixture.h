// A store in a private folder for the account, CHAP-link and access tests,
// with helpers that write target rows and read raw table contents.
#pragma once

#include "configdb/access.h"
#include "configdb/chaplinks.h"
#include "configdb/store.h"
#include "configdb/users.h"
#include "store_fixture.h"

#include <string>
#include <vector>

namespace configdb_test {

class AccountsStoreTest : public PrivateStoreTest {
protected:
    // Runs one statement; fails the test on a store error.
    void Exec(const std::string& sql, CppSQLite3Params params = {})
    {
        int rc = StoreCall([&] {
            g_db.execDML(sql.c_str(), params);
            return 0;
        });
        ASSERT_EQ(rc, 0) << sql;
    }

    int Count(const std::string& sql, CppSQLite3Params params = {})
    {
        int count = -1;
        int rc = StoreCall([&] {
            count = g_db.execScalar(sql.c_str(), params);
            return 0;
        });
        EXPECT_EQ(rc, 0) << sql;
        return count;
    }

    DWORD InsertRow(const std::string& sql, CppSQLite3Params params = {})
    {
        DWORD id = 0;
        int rc = StoreCall([&] {
            g_db.execDML(sql.c_str(), params);
            id = (DWORD)g_db.lastRowId();
            return 0;
        });
        EXPECT_EQ(rc, 0) << sql;
        return id;
    }

    DWORD AddTarget(const std::string& name)
    {
        return InsertRow("insert into Targets(TargetName) values(?)", {name});
    }

    // Super targets normally come from their own store functions; the
    // evaluation only needs the row.
    DWORD AddTargetEx(const std::string& name)
    {
        Exec("create table if not exists TargetExs (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
             "TargetName TEXT)");
        return InsertRow("insert into TargetExs(TargetName) values(?)", {name});
    }

    DWORD NewUser(const std::string& name, const std::string& password = "user-secret", int isMutual = 0,
                  const std::string& mutual = "")
    {
        EXPECT_EQ(addedituser(kStoreNewRowId, name.c_str(), password.c_str(), isMutual, mutual.c_str()), 0)
            << name;
        DWORD id = 0;
        EXPECT_EQ(getuserid(name.c_str(), &id), 0) << name;
        return id;
    }

    DWORD NewGroup(const std::string& name, DWORD access)
    {
        EXPECT_EQ(addeditgroup(kStoreNewRowId, name.c_str(), access), 0) << name;
        DWORD id = 0;
        EXPECT_EQ(getgroupid(name.c_str(), &id), 0) << name;
        return id;
    }

    void Join(const std::string& user, const std::string& group)
    {
        EXPECT_EQ(linkusergroup(user.c_str(), group.c_str()), 0) << user << " in " << group;
    }
};

// The IDs a list function wrote, after the two calls callers make.
template <class List>
std::vector<DWORD> ReadIdList(List list)
{
    DWORD needed = 0;
    int rc = list(nullptr, 0, &needed);
    if (needed == 0) {
        EXPECT_EQ(rc, 0);
        return {};
    }
    std::vector<DWORD> ids(needed / 4);
    EXPECT_EQ(list(ids.data(), needed, &needed), 0);
    return ids;
}

}  // namespace configdb_test
