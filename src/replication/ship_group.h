// The journal records that go to the partner side by side in one exchange.
// Their ranges do not overlap, so the partner may take them in any order;
// records whose ranges follow each other on a LUN (a host writing in
// sequence) become one partner write, so the partner takes a run of small
// host writes as one command instead of one each.
#pragma once

#include "replication/mirror_partner.h"
#include "replication/range_guard.h"

#include <cstddef>
#include <vector>

class CShipGroup {
public:
    // Partner writes of one group, and the largest of them.
    static constexpr size_t kMaxWrites = 64;
    static constexpr ULONGLONG kMaxWriteBytes = 1u << 20;

    enum class Add { Added, Overlaps, Full };
    // Takes a record whose data stays valid until Clear: Overlaps when its
    // range meets one already taken (it must wait for the next group), Full
    // when it would be one write too many.
    Add Take(ULONG lun, ULONGLONG offset, ULONG length, const void* data);
    bool Empty() const { return m_writes.empty(); }
    // The partner writes, each record's data in place, or gathered into one
    // buffer for a write of several records; valid until Clear.
    const std::vector<CMirrorPartner::Piece>& Writes();
    // The ranges the writes cover, for the copy guard.
    const std::vector<CRangeGuard::Range::Span>& Spans() const { return m_spans; }
    void Clear();

private:
    struct Part {
        const void* data;
        ULONG length;
        size_t next;  // the write's next part, or kNone
    };
    static constexpr size_t kNone = static_cast<size_t>(-1);
    struct Write {
        size_t first;
        size_t last;
    };

    std::vector<CMirrorPartner::Piece> m_writes;
    std::vector<Write> m_chains;  // each write's parts, in range order
    std::vector<Part> m_parts;
    std::vector<CRangeGuard::Range::Span> m_spans;
    std::vector<unsigned char> m_gathered;  // kept between groups: its room is reused
};
