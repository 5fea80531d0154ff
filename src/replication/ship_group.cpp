/*
 * Collects journal records into partner writes that may be sent in any order. Take either refuses
 * a record or links it as a part of a new or existing write, without copying its data. Writes then
 * gives each write one contiguous buffer, and Clear ends the group, so callers must keep the data
 * valid until then.
 */
#include "replication/ship_group.h"

#include <cstring>

CShipGroup::Add CShipGroup::Take(ULONG lun, ULONGLONG offset, ULONG length, const void* data)
{
    size_t extends = kNone;
    for (size_t i = 0; i < m_writes.size(); ++i) {
        const CMirrorPartner::Piece& w = m_writes[i];
        if (w.lun != lun) continue;
        // Ranges are half-open: 0 to 4096 and 4096 to 8192 touch without overlapping. Refusing
        // here leaves the group unchanged.
        if (w.offset < offset + length && offset < w.offset + w.length) return Add::Overlaps;
        if (extends == kNone && w.offset + w.length == offset && w.length + static_cast<ULONGLONG>(length) <= kMaxWriteBytes)
            extends = i;
    }
    // A full group still accepts a record that extends a write.
    if (extends == kNone && m_writes.size() == kMaxWrites) return Add::Full;
    m_parts.push_back({data, length, kNone});
    const size_t part = m_parts.size() - 1;
    if (extends != kNone) {
        m_parts[m_chains[extends].last].next = part;
        m_chains[extends].last = part;
        m_writes[extends].length += length;
        m_spans[extends].length += length;
    } else {
        m_writes.push_back({lun, offset, length, data});
        m_chains.push_back({part, part});
        m_spans.push_back({offset, length});
    }
    return Add::Added;
}

const std::vector<CMirrorPartner::Piece>& CShipGroup::Writes()
{
    size_t bytes = 0;
    for (const Write& chain : m_chains)
        if (chain.first != chain.last)
            for (size_t p = chain.first; p != kNone; p = m_parts[p].next) bytes += m_parts[p].length;
    if (bytes == 0) return m_writes;
    // Sized once before any write points into it.
    m_gathered.resize(bytes);
    unsigned char* at = m_gathered.data();
    for (size_t i = 0; i < m_chains.size(); ++i) {
        if (m_chains[i].first == m_chains[i].last) continue;
        // Until now this pointed at the first part only, too short for the joined length.
        m_writes[i].data = at;
        for (size_t p = m_chains[i].first; p != kNone; p = m_parts[p].next) {
            memcpy(at, m_parts[p].data, m_parts[p].length);
            at += m_parts[p].length;
        }
    }
    return m_writes;
}

void CShipGroup::Clear()
{
    m_writes.clear();
    m_chains.clear();
    m_parts.clear();
    m_spans.clear();
}
