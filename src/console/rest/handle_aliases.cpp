/*
 * Keeps two maps in step under one lock, handle to alias and alias to handle, both keyed with the
 * server, so equal handle values on two servers get different numbers.
 */
#include "console/rest/handle_aliases.h"

#include <map>
#include <mutex>
#include <utility>

namespace handle_aliases {

namespace {

struct Table {
    std::mutex lock;  // guards the fields below; nothing is taken under it
    std::map<std::pair<uint64_t, MHANDLE>, uint64_t> aliases;
    std::map<std::pair<uint64_t, uint64_t>, MHANDLE> handles;
    uint64_t next = 1;
};

Table& Shared()
{
    static Table table;
    return table;
}

}  // namespace

uint64_t Alias(uint64_t server, MHANDLE handle)
{
    if (handle == 0) return 0;
    Table& table = Shared();
    std::lock_guard<std::mutex> hold(table.lock);
    // A known handle keeps its number. Only a new one takes table.next, and the reverse entry is
    // written under the same lock, so Resolve never misses an alias already given out.
    auto [entry, added] = table.aliases.try_emplace({server, handle}, table.next);
    if (added) {
        table.handles[{server, table.next}] = handle;
        ++table.next;
    }
    return entry->second;
}

bool Resolve(uint64_t server, uint64_t alias, MHANDLE* handle)
{
    *handle = 0;
    if (alias == 0) return true;
    Table& table = Shared();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.handles.find({server, alias});
    if (found == table.handles.end()) return false;
    *handle = found->second;
    return true;
}

}  // namespace handle_aliases
