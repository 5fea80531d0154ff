// The store in a private folder of its own for one test: the store and the
// event log write there, and the store is closed again at the end.
#pragma once

#include "configdb/store.h"
#include "configdb_test_util.h"
#include "eventlog/eventlog.h"

namespace configdb_test {

class PrivateStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        initialize_users();
        StoreClose();
        SetStoreFolder(dir.path().c_str());
        SetSysLogFolder(dir.path().c_str());
    }
    void TearDown() override
    {
        StoreClose();
        SetStoreFolder(nullptr);
    }

    TempDir dir;
};

}  // namespace configdb_test
