#pragma once
// Dml::Detail::SubjectTable maps subject GUIDs to 32-bit ids and ids back to GUIDs, compactly,
// since every subject of a store stays in memory: the pairs sit in an open-addressing table keyed
// by GUID (20 bytes a slot) beside an index of 4-byte slots keyed by id, both at most 80% full and
// grown by half, so a subject costs 30 to 45 bytes. Ids need not be dense; id 0 means "none" and
// is never stored. Each pair (id, GUID) is unique by id; a GUID normally has one pair, and when it
// has more (it was registered twice) it answers the pair added first, then, once that is gone, the
// lowest id left. Not synchronised: the registry guards it.
#include "common/guid.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Dml::Detail {

class SubjectTable {
public:
    SubjectTable() = default;
    SubjectTable(const SubjectTable&) = delete;
    SubjectTable& operator=(const SubjectTable&) = delete;

    // The id the GUID answers, 0 when unknown.
    int32_t FindId(const Common::Guid& guid) const;
    // The GUID of an id; false when the id is unknown.
    bool FindGuid(int32_t id, Common::Guid& guid) const;

    // Adds the pair (id 0 is ignored). An id already paired with another GUID is re-paired with
    // this one. A GUID that already has a pair keeps answering it; the new id maps back to it.
    void Add(int32_t id, const Common::Guid& guid);
    // Removes exactly that pair; false when the id is unknown or paired with another GUID.
    bool Remove(int32_t id, const Common::Guid& guid);

    size_t GetSize() const { return Size + Extra.size(); }
    // Bytes held by the table's arrays.
    size_t GetMemoryBytes() const;

private:
    struct Entry {
        Common::Guid Guid;
        int32_t Id;  // 0: free slot
    };
    static_assert(sizeof(Entry) == 20, "subject pairs are packed");

    // Id slots: 0 free; otherwise the position of the pair + 1 in Slots, or, with ExtraBit set,
    // its index in Extra (the pairs whose GUID answers another pair).
    static constexpr uint32_t ExtraBit = 0x80000000u;

    size_t HomeOfGuid(const Common::Guid& guid) const;
    size_t HomeOfId(int32_t id) const;
    size_t Next(size_t slot) const { return slot + 1 == Capacity ? 0 : slot + 1; }
    const Entry& Resolve(uint32_t value) const {
        return value & ExtraBit ? Extra[value & ~ExtraBit] : Slots[value - 1];
    }

    size_t FindGuidPosition(const Common::Guid& guid) const;  // Capacity when absent
    size_t FindIdSlot(int32_t id) const;                      // Capacity when absent
    size_t FindIdSlotOfValue(int32_t id, uint32_t value) const;
    void InsertIdSlot(int32_t id, uint32_t value);
    void EraseIdSlot(size_t slot);
    void EraseGuidPosition(size_t position);
    void RemoveExtra(size_t index);
    void Reserve(size_t pairs);

    std::vector<Entry> Slots;
    std::vector<uint32_t> IdSlots;
    std::vector<Entry> Extra;
    size_t Capacity = 0;  // slots of each table
    size_t Size = 0;      // pairs in Slots
};

}  // namespace Dml::Detail
