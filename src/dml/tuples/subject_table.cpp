/*
 * Implements a two-way map between GUIDs and ids with two linear-probing tables of equal capacity
 * and an overflow vector. IdSlots holds no ids, only references that Resolve follows to a pair in
 * Slots or Extra, so code that moves a pair must rewrite its reference too. Add makes room first,
 * then stores the pair and its reference; Remove drops the reference first, then closes the gap
 * where the pair was. Probing stops only at a match or a free slot, so both tables must keep free
 * slots and unbroken runs.
 */
#include "dml/tuples/subject_table.h"

#include <cstring>

namespace Dml::Detail {

namespace {

constexpr uint64_t SubjectHashStep = 0x9E3779B9ull;

inline void CombineSubjectHash(uint64_t& seed, uint64_t value) {
    seed ^= value + SubjectHashStep + (seed << 6) + (seed >> 2);
}

// Data1, Data2, Data3 and Data4 read as one little-endian 64-bit value, combined in turn.
inline uint64_t HashSubject(const Common::Guid& guid) {
    uint64_t data4 = 0;
    std::memcpy(&data4, guid.Data4, sizeof data4);
    uint64_t seed = 0;
    CombineSubjectHash(seed, guid.Data1);
    CombineSubjectHash(seed, guid.Data2);
    CombineSubjectHash(seed, guid.Data3);
    CombineSubjectHash(seed, data4);
    return seed;
}

// 80% full at most; growing by half keeps every table at least 53% full.
inline bool Fits(size_t pairs, size_t capacity) { return pairs * 5 <= capacity * 4; }

}  // namespace

// Slots are reached by multiplying a mixed 32-bit hash into [0, Capacity), which needs no power
// of two and so lets the tables grow by half.
size_t SubjectTable::HomeOfGuid(const Common::Guid& guid) const {
    // The shift leaves a value below 2^32, so the scaled result stays below Capacity: with 24
    // slots, 0x80000000 gives slot 12.
    const uint64_t mixed = (HashSubject(guid) * 0x9E3779B97F4A7C15ull) >> 32;
    return static_cast<size_t>((mixed * Capacity) >> 32);
}

// Ids are mostly consecutive: a multiplication by a prime larger than any capacity, modulo the
// capacity, is one-to-one there, so a run of fewer ids than slots never collides.
size_t SubjectTable::HomeOfId(int32_t id) const {
    // The unsigned cast keeps a negative id from sign-extending, so the product fits 64 bits. With
    // 16 slots, ids 1, 2 and 3 get slots 1, 2 and 3, and id 17 shares slot 1.
    return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(id)) * 2654435761ull) %
                               Capacity);
}

size_t SubjectTable::FindGuidPosition(const Common::Guid& guid) const {
    // Before the first Reserve there is no slot to read; the 0 returned equals Capacity and so
    // means absent.
    if (Capacity == 0)
        return Capacity;
    for (size_t slot = HomeOfGuid(guid);; slot = Next(slot)) {
        const Entry& entry = Slots[slot];
        if (entry.Id == 0)
            return Capacity;
        if (entry.Guid == guid)
            return slot;
    }
}

size_t SubjectTable::FindIdSlot(int32_t id) const {
    if (Capacity == 0 || id == 0)
        return Capacity;
    for (size_t slot = HomeOfId(id);; slot = Next(slot)) {
        const uint32_t value = IdSlots[slot];
        // Must precede Resolve, which would turn a free slot's 0 into an index before the start of
        // Slots.
        if (value == 0)
            return Capacity;
        if (Resolve(value).Id == id)
            return slot;
    }
}

// Compares references without reading the pairs. Callers index with the result unchecked, so the
// reference must be present under this id.
size_t SubjectTable::FindIdSlotOfValue(int32_t id, uint32_t value) const {
    for (size_t slot = HomeOfId(id);; slot = Next(slot)) {
        if (IdSlots[slot] == value)
            return slot;
        if (IdSlots[slot] == 0)
            return Capacity;
    }
}

int32_t SubjectTable::FindId(const Common::Guid& guid) const {
    const size_t position = FindGuidPosition(guid);
    return position == Capacity ? 0 : Slots[position].Id;
}

bool SubjectTable::FindGuid(int32_t id, Common::Guid& guid) const {
    const size_t slot = FindIdSlot(id);
    if (slot == Capacity)
        return false;
    guid = Resolve(IdSlots[slot]).Guid;
    return true;
}

// Does not look for duplicates: the id must be absent and a slot free.
void SubjectTable::InsertIdSlot(int32_t id, uint32_t value) {
    size_t slot = HomeOfId(id);
    while (IdSlots[slot] != 0)
        slot = Next(slot);
    IdSlots[slot] = value;
}

// Backward-shift deletion: later members of the probe run move into the hole unless their home
// lies cyclically in (hole, member], so no run is ever broken.
void SubjectTable::EraseIdSlot(size_t hole) {
    // The loop resolves the remaining references to find their homes, so their pairs must still be
    // in place.
    IdSlots[hole] = 0;
    for (size_t slot = Next(hole); IdSlots[slot] != 0; slot = Next(slot)) {
        const size_t home = HomeOfId(Resolve(IdSlots[slot]).Id);
        // With hole 5 and member 7, home 6 stays but home 4 moves. Across the wrap, with hole 14
        // and member 1 of 16, homes 15, 0 and 1 stay.
        const bool stays =
            hole <= slot ? (hole < home && home <= slot) : (hole < home || home <= slot);
        if (stays)
            continue;
        IdSlots[hole] = IdSlots[slot];
        IdSlots[slot] = 0;
        hole = slot;
    }
}

void SubjectTable::EraseGuidPosition(size_t hole) {
    Slots[hole].Id = 0;
    --Size;
    for (size_t slot = Next(hole); Slots[slot].Id != 0; slot = Next(slot)) {
        const size_t home = HomeOfGuid(Slots[slot].Guid);
        const bool stays =
            hole <= slot ? (hole < home && home <= slot) : (hole < home || home <= slot);
        if (stays)
            continue;
        const int32_t id = Slots[slot].Id;
        // A pair moving from slot 7 to slot 5 has its reference changed from 8 to 6; otherwise its
        // id would resolve to the vacated slot.
        IdSlots[FindIdSlotOfValue(id, static_cast<uint32_t>(slot + 1))] =
            static_cast<uint32_t>(hole + 1);
        Slots[hole] = Slots[slot];
        Slots[slot].Id = 0;
        hole = slot;
    }
}

void SubjectTable::RemoveExtra(size_t index) {
    const size_t last = Extra.size() - 1;
    if (index != last) {
        // The last pair fills the gap, so its reference changes index. The removed pair's own
        // reference must already be erased or redirected, or two ids would share one index.
        const uint32_t lastValue = ExtraBit | static_cast<uint32_t>(last);
        IdSlots[FindIdSlotOfValue(Extra[last].Id, lastValue)] =
            ExtraBit | static_cast<uint32_t>(index);
        Extra[index] = Extra[last];
    }
    Extra.pop_back();
}

void SubjectTable::Reserve(size_t pairs) {
    if (Fits(pairs, Capacity))
        return;
    size_t capacity = Capacity < 16 ? 16 : Capacity;
    // 16 slots take 12 pairs (60 <= 64); a 13th needs 65, so the capacity becomes 24.
    while (!Fits(pairs, capacity))
        capacity += capacity / 2;
    std::vector<Entry> oldSlots(capacity, Entry{Common::Guid{}, 0});
    oldSlots.swap(Slots);
    IdSlots.assign(capacity, 0);
    // Set before reinserting, because the home and Next calculations depend on it.
    Capacity = capacity;
    for (const Entry& entry : oldSlots) {
        if (entry.Id == 0)
            continue;
        size_t slot = HomeOfGuid(entry.Guid);
        while (Slots[slot].Id != 0)
            slot = Next(slot);
        Slots[slot] = entry;
        InsertIdSlot(entry.Id, static_cast<uint32_t>(slot + 1));
    }
    // Extra pairs keep their indexes; only their id slots are rebuilt.
    for (size_t index = 0; index < Extra.size(); ++index)
        InsertIdSlot(Extra[index].Id, ExtraBit | static_cast<uint32_t>(index));
}

void SubjectTable::Add(int32_t id, const Common::Guid& guid) {
    if (id == 0)
        return;
    const size_t existing = FindIdSlot(id);
    if (existing != Capacity) {
        // A copy, because Remove may overwrite the entry while still comparing against the GUID
        // passed to it.
        const Entry held = Resolve(IdSlots[existing]);
        if (held.Guid == guid)
            return;
        Remove(held.Id, held.Guid);
    }
    // Extra pairs count too, since each takes an id slot. Growing moves positions, so this comes
    // before the GUID lookup.
    Reserve(Size + Extra.size() + 1);
    const size_t position = FindGuidPosition(guid);
    if (position != Capacity) {
        Extra.push_back(Entry{guid, id});
        InsertIdSlot(id, ExtraBit | static_cast<uint32_t>(Extra.size() - 1));
        return;
    }
    size_t slot = HomeOfGuid(guid);
    while (Slots[slot].Id != 0)
        slot = Next(slot);
    Slots[slot] = Entry{guid, id};
    ++Size;
    InsertIdSlot(id, static_cast<uint32_t>(slot + 1));
}

bool SubjectTable::Remove(int32_t id, const Common::Guid& guid) {
    const size_t idSlot = FindIdSlot(id);
    if (idSlot == Capacity)
        return false;
    // Read before EraseIdSlot, which clears this slot or refills it with another reference.
    const uint32_t value = IdSlots[idSlot];
    if (Resolve(value).Guid != guid)
        return false;
    EraseIdSlot(idSlot);
    if (value & ExtraBit) {
        RemoveExtra(value & ~ExtraBit);
        return true;
    }
    const size_t position = value - 1;
    // Another pair of the same GUID takes over the GUID's slot: the lowest id left answers.
    size_t heir = Extra.size();
    // If ids 9 and 7 wait in Extra when id 5 is removed, 7 takes over.
    for (size_t index = 0; index < Extra.size(); ++index) {
        if (Extra[index].Guid == guid && (heir == Extra.size() || Extra[index].Id < Extra[heir].Id))
            heir = index;
    }
    if (heir == Extra.size()) {
        EraseGuidPosition(position);
        return true;
    }
    const int32_t heirId = Extra[heir].Id;
    // Redirected before RemoveExtra, which may give the same index, and so the same reference
    // value, to another pair.
    IdSlots[FindIdSlotOfValue(heirId, ExtraBit | static_cast<uint32_t>(heir))] =
        static_cast<uint32_t>(position + 1);
    Slots[position].Id = heirId;
    RemoveExtra(heir);
    return true;
}

size_t SubjectTable::GetMemoryBytes() const {
    return Slots.capacity() * sizeof(Entry) + IdSlots.capacity() * sizeof(uint32_t) +
           Extra.capacity() * sizeof(Entry);
}

}  // namespace Dml::Detail
