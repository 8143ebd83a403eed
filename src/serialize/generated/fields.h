#pragma once
// How a generated structure travels through any Serialization::Serializer and Deserializer. A
// structure writes its fields, in wire order, into the node its caller opened, and reads them
// back from the node its caller entered; it never writes a node of its own. Every field is a
// node named after it, in the form its type gives:
//   integer, bool, GUID, text   one value node
//   unit                        a node holding the unit as the unit transport writes it (a null
//                               unit too)
//   nested structure            a node with the structure's trait list, and its version unless
//                               the serializer's context already is that version
//   vector                      field, "vector", one "item" per element in order
//   set                         field, "set", one "item" per element in set order
//   pair (a set element)        "item" holding "first" and "second"
//   optional                    field, "optional_type", "is_null" and, when not null, "value"
// Reading is tolerant: a field that is missing or unreadable keeps the value it had and the
// next field is read. A container item of a structure from which no field at all can be read
// is not an item: it ends the container with one error. Nothing here keeps state or takes a lock; a serializer or deserializer is
// used by one thread at a time.
//
// A generated type T supplies WriteValue(Serializer&, const T&) and, where it is read,
// ReadValue(Deserializer&, T&) beside it (found by argument-dependent lookup). A type that is
// written nested also supplies static GetTraits() and the constant NestedVersion, or, when its
// class belongs to a layer that knows nothing of this pattern, a specialization of NestedForm.
#include "common/error.h"
#include "common/optional.h"
#include "common/trace.h"
#include "por/unit/unit.h"
#include "serialize/serializer.h"
#include "serialize/unit_transport.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

namespace Serialization::Generated {

using UnitPtr = std::shared_ptr<const Por::View::Unit>;

// The trait list and version of a structure written nested, taken from the type's own members.
// A type whose class cannot carry them gets an explicit specialization with the same two
// members, declared beside its WriteValue so that every writer of the type sees it.
template <typename T>
struct NestedForm {};

template <typename T>
    requires requires {
        { T::GetTraits() } -> std::convertible_to<MetaInfoTraits>;
        { T::NestedVersion } -> std::convertible_to<uint64_t>;
    }
struct NestedForm<T> {
    static const MetaInfoTraits& GetTraits() { return T::GetTraits(); }
    static constexpr uint64_t NestedVersion = T::NestedVersion;
};

template <typename T>
concept NestedStructure = requires {
    { NestedForm<T>::GetTraits() } -> std::convertible_to<MetaInfoTraits>;
    { NestedForm<T>::NestedVersion } -> std::convertible_to<uint64_t>;
};

// The serializer's context carries the version of the nested structure being written, so that
// the structures nested inside it need not repeat a version they share.
inline void* VersionContext(uint64_t version) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(version));
}

// The meta information of a container item when reading: any next node, which must be "item".
inline const MetaInfo& ReadItemMeta() {
    static const MetaInfo item("item", 0, nullptr, nullptr, true);
    return item;
}

namespace Detail {

template <typename T>
inline constexpr bool IsVector = false;
template <typename E, typename A>
inline constexpr bool IsVector<std::vector<E, A>> = true;
template <typename T>
inline constexpr bool IsSet = false;
template <typename E, typename C, typename A>
inline constexpr bool IsSet<std::set<E, C, A>> = true;
template <typename T>
inline constexpr bool IsPair = false;
template <typename A, typename B>
inline constexpr bool IsPair<std::pair<A, B>> = true;
template <typename T>
inline constexpr bool IsOptional = false;
template <typename V>
inline constexpr bool IsOptional<Common::Optional<V>> = true;

}  // namespace Detail

template <typename T>
void WriteField(Serializer& serializer, const char* name, const T& value);
template <typename T>
void ReadField(Deserializer& deserializer, const MetaInfo& meta, T& value);

namespace Detail {

// What became of the fields of the structure read as the current container item: whether
// one was asked for, and whether one was read.
struct ItemProgress {
    bool Asked = false;
    bool Read = false;
};

// The progress of the container item being read on this thread; null outside an item and
// inside a structure nested in one (its FieldReader takes it).
ItemProgress*& CurrentItem();

[[noreturn]] void ThrowUnreadableItem(const std::string& container);

// Reads one item of the container named container. An item of a structure that has fields of
// which none could be read raises: a peer that sends such items sends no values, and reading
// on would cost an error per field for every one of them.
template <typename E>
void ReadItem(Deserializer& deserializer, const std::string& container, E& item) {
    ItemProgress progress;
    ItemProgress* const saved = std::exchange(CurrentItem(), &progress);
    try {
        ReadField(deserializer, ReadItemMeta(), item);
    } catch (...) {
        CurrentItem() = saved;
        throw;
    }
    CurrentItem() = saved;
    if (progress.Asked && !progress.Read)
        ThrowUnreadableItem(container);
}

}  // namespace Detail

namespace Detail {

// An element handed to a container-aware serializer: a structure as a plain "item" node, with
// neither version nor traits; every other element as it is written in the explicit form.
template <typename E>
void WriteAwareItem(Serializer& serializer, const E& item) {
    if constexpr (NestedStructure<E>) {
        MetaScope node(serializer, MetaInfo("item"));
        WriteValue(serializer, item);
    } else {
        WriteField(serializer, "item", item);
    }
}

template <typename Container>
void WriteContainerField(Serializer& serializer, const char* name, const Container& items) {
    constexpr bool isSet = IsSet<Container>;
    const MetaInfo meta(name);
    if (auto* aware = static_cast<ContainerAwareSerializer*>(
            serializer.DynamicCast(ContainerAwareSerializerName))) {
        auto write = [](Serializer& out, const typename Container::value_type& item) {
            WriteAwareItem(out, item);
        };
        ValueIterator<typename Container::const_iterator, decltype(write)> cursor(
            items.begin(), items.end(), write);
        if constexpr (isSet)
            aware->SerializeSet(meta, cursor);
        else
            aware->SerializeVector(meta, cursor);
        return;
    }
    MetaScope field(serializer, meta);
    MetaScope kind(serializer, MetaInfo(isSet ? "set" : "vector"));
    for (const auto& item : items)
        WriteField(serializer, "item", item);
}

}  // namespace Detail

// Writes one field (or container item) named name by the form of its type. Failures of the
// serializer propagate; a failure to close a node is traced and dropped.
template <typename T>
void WriteField(Serializer& serializer, const char* name, const T& value) {
    if constexpr (std::is_same_v<T, UnitPtr>) {
        MetaScope node(serializer, MetaInfo(name));
        Por::Serialization::SerializeConstUnit(serializer, value);
    } else if constexpr (NestedStructure<T>) {
        using Form = NestedForm<T>;
        static_assert(Form::NestedVersion != 0, "a nested structure has a version");
        void* const wanted = VersionContext(Form::NestedVersion);
        const bool switches = serializer.GetContext() != wanted;
        // Restores the caller's context after the node is closed, also when writing fails.
        ContextScope context(serializer, wanted);
        MetaScope node(serializer,
                       MetaInfo(name, switches ? Form::NestedVersion : 0, Form::GetTraits()));
        WriteValue(serializer, value);
    } else if constexpr (Detail::IsVector<T> || Detail::IsSet<T>) {
        Detail::WriteContainerField(serializer, name, value);
    } else if constexpr (Detail::IsPair<T>) {
        MetaScope node(serializer, MetaInfo(name));
        WriteField(serializer, "first", value.first);
        WriteField(serializer, "second", value.second);
    } else if constexpr (Detail::IsOptional<T>) {
        MetaScope node(serializer, MetaInfo(name));
        MetaScope form(serializer, MetaInfo("optional_type"));
        serializer.Write(MetaInfo("is_null"), value.IsNull);
        if (!value.IsNull)
            WriteField(serializer, "value", value.Value);
    } else {
        serializer.Write(MetaInfo(name), value);
    }
}

// Reads one field (or container item) described by meta into value; raises what the
// deserializer raises. Containers are emptied only once their nodes were entered, and an
// element whose reading fails is not kept.
template <typename T>
void ReadField(Deserializer& deserializer, const MetaInfo& meta, T& value) {
    if constexpr (std::is_same_v<T, UnitPtr>) {
        ReadMetaScope node(deserializer, meta);
        Por::Serialization::DeserializeConstUnit(deserializer, value);
    } else if constexpr (NestedStructure<T>) {
        ReadMetaScope node(deserializer, meta);
        ReadValue(deserializer, value);
    } else if constexpr (Detail::IsVector<T>) {
        ReadMetaScope field(deserializer, meta);
        ReadMetaScope kind(deserializer, MetaInfo("vector"));
        value.clear();
        while (SameMeta(deserializer.GetNextMeta(), ReadItemMeta())) {
            value.emplace_back();
            try {
                Detail::ReadItem(deserializer, meta.Name, value.back());
            } catch (...) {
                // A half-read element (a null unit, a partly filled structure) would reach
                // code that trusts the elements it is given.
                value.pop_back();
                throw;
            }
        }
    } else if constexpr (Detail::IsSet<T>) {
        ReadMetaScope field(deserializer, meta);
        ReadMetaScope kind(deserializer, MetaInfo("set"));
        value.clear();
        // Inserted only when every item was read: a set read in part would answer lookups
        // wrongly, so one bad item leaves it empty.
        std::vector<typename T::value_type> items;
        while (SameMeta(deserializer.GetNextMeta(), ReadItemMeta())) {
            typename T::value_type item{};
            Detail::ReadItem(deserializer, meta.Name, item);
            items.push_back(std::move(item));
        }
        value.insert(items.begin(), items.end());
    } else if constexpr (Detail::IsPair<T>) {
        ReadMetaScope node(deserializer, meta);
        deserializer.Read(MetaInfo("first"), value.first);
        deserializer.Read(MetaInfo("second"), value.second);
    } else if constexpr (Detail::IsOptional<T>) {
        ReadMetaScope field(deserializer, meta);
        ReadMetaScope form(deserializer, MetaInfo("optional_type"));
        value = T();
        bool isNull = true;
        deserializer.Read(MetaInfo("is_null"), isNull);
        if (!isNull) {
            typename std::remove_cvref_t<decltype(value.Value)> read{};
            deserializer.Read(MetaInfo("value"), read);
            value = T(read);
        }
    } else {
        deserializer.Read(meta, value);
    }
}

// Reads the fields of one structure, each on its own: a field that is missing or unreadable
// keeps its value and reading goes on. The XML packet deserializer keeps a reading position that
// every lookup moves past one node, also a lookup that finds nothing, and once the position has
// passed the last node no lookup succeeds; a missing field in the middle would thus cost the
// fields after it. So when the node at the reading position is a later field of this structure,
// the field asked for is taken as absent and not looked up; so is every field once the position
// has passed the last node. Fields are asked for in wire order. A reader made for a container
// item tells the item whether any field was read.
class FieldReader {
public:
    // fields: the structure's field names in wire order; the array outlives the reader.
    template <size_t N>
    FieldReader(Deserializer& deserializer, const char* const (&fields)[N])
        : Source(deserializer), Fields(fields), Count(N), Guided(UsesReadingPosition()),
          Item(std::exchange(Detail::CurrentItem(), nullptr)) {}

    template <typename T>
    void Read(const char* name, T& value) {
        if (Item)
            Item->Asked = true;
        if (Guided && IsAbsent(name))
            return;
        try {
            ReadField(Source, MetaInfo(name), value);
            if (Item)
                Item->Read = true;
        } catch (const Common::Error& error) {
            Common::TraceError(1, error);
        }
    }

    // Reads a field whose failure fails the structure: what reading raises goes to the caller.
    template <typename T>
    void ReadOrRaise(const char* name, T& value) {
        if (Item)
            Item->Asked = true;
        ReadField(Source, MetaInfo(name), value);
        if (Item)
            Item->Read = true;
    }

private:
    bool UsesReadingPosition();
    bool IsAbsent(const char* name);

    Deserializer& Source;
    const char* const* Fields;
    size_t Count;
    bool Guided;
    Detail::ItemProgress* Item;  // the container item this structure is, or null
};

}  // namespace Serialization::Generated
