#pragma once
// The backend-independent serialization interfaces: a program object writes itself as a tree of
// named values and named blocks through a Serialization::Serializer and reads itself back through
// a Serialization::Deserializer; the backend (POR units, XML packets) decides the concrete form.
// Optional interfaces of a backend are found through Common::DynamicCaster. A serializer or
// deserializer belongs to one caller and one thread at a time; none of them takes a lock.
#include "common/dynamic_caster.h"
#include "common/error.h"
#include "common/guid.h"
#include "common/string.h"
#include "por/unit/category_holder.h"

#include <boost/shared_array.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Serialization {

// One meta trait: three constant texts that are not owned. Type is "StringValue" or "NilValue".
struct MetaInfoTrait {
    const char* Name = nullptr;
    const char* Type = nullptr;
    const char* Value = nullptr;
};
using MetaInfoTraits = std::shared_ptr<const std::vector<MetaInfoTrait>>;

// The description of one named value or block. A copy shares the two trait lists.
struct MetaInfo {
    MetaInfo() = default;
    MetaInfo(const char* name, uint64_t version = 0, MetaInfoTraits traits = nullptr,
             MetaInfoTraits extraTraits = nullptr, bool positional = false)
        : Name(name ? name : ""), Version(version), Traits(std::move(traits)),
          ExtraTraits(std::move(extraTraits)), Positional(positional) {}

    std::string Name;
    uint64_t Version = 0;  // 0: unversioned
    MetaInfoTraits Traits;
    MetaInfoTraits ExtraTraits;  // handled after Traits
    bool Positional = false;     // reading: the element must be the next one
    uint32_t ComponentVersion = 0;
    uint64_t ComponentObjectVersion = 0;
};

// Same name, and each trait list absent on both sides or equal entry by entry.
bool SameMeta(const MetaInfo& a, const MetaInfo& b);

// The shared constants of the polymorphic-object layout and the absent trait list.
extern const MetaInfo ClassIdMeta;  // "ClassID"
extern const MetaInfo ObjectMeta;   // "Object"
extern const MetaInfoTraits NoTraits;

// A shared byte array with its size.
struct SharedData {
    boost::shared_array<uint8_t> Data;
    uint32_t Size = 0;
};

class Serializer : public Common::DynamicCasterImpl {
public:
    virtual ~Serializer() = default;
    virtual void Write(const MetaInfo& meta, bool value) = 0;
    virtual void Write(const MetaInfo& meta, uint8_t value) = 0;
    virtual void Write(const MetaInfo& meta, const Common::Guid& value) = 0;
    virtual void Write(const MetaInfo& meta, const Common::Error& value) = 0;
    virtual void Write(const MetaInfo& meta, const Common::String& value) = 0;
    virtual void Write(const MetaInfo& meta, uint32_t value) = 0;
    virtual void Write(const MetaInfo& meta, double value) = 0;
    virtual void Write(const MetaInfo& meta, uint64_t value) = 0;
    virtual void Write(const MetaInfo& meta, int32_t value) = 0;
    virtual void Write(const MetaInfo& meta, int64_t value) = 0;
    virtual void Write(const MetaInfo& meta, const std::string& value) = 0;  // narrow (UTF-8)
    virtual void Write(const MetaInfo& meta, int16_t value) = 0;
    virtual void Write(const MetaInfo& meta, uint16_t value) = 0;
    virtual void Write(const MetaInfo& meta, const std::vector<uint8_t>& value) = 0;
    virtual void Write(const MetaInfo& meta, const SharedData& value) = 0;
    // Hand the serialized bytes over; backends without a byte form give none.
    virtual void GetData(std::vector<uint8_t>& out) = 0;
    virtual SharedData GetSharedData() = 0;
    // A MetaInfo naming the innermost open block.
    virtual MetaInfo GetCurrentMeta() = 0;
    virtual void BeginMeta(const MetaInfo& meta) = 0;
    virtual void EndMeta(const MetaInfo& meta) = 0;
    // An opaque value that travels with the serializer; stored, never looked at.
    virtual void SetContext(void* context) = 0;
    virtual void* GetContext() = 0;
};

class Deserializer : public Common::DynamicCasterImpl {
public:
    virtual ~Deserializer() = default;
    // The out value changes only when the read succeeds.
    virtual void Read(const MetaInfo& meta, bool& out) = 0;
    virtual void Read(const MetaInfo& meta, uint8_t& out) = 0;
    virtual void Read(const MetaInfo& meta, Common::Guid& out) = 0;
    virtual void Read(const MetaInfo& meta, Common::Error& out) = 0;
    virtual void Read(const MetaInfo& meta, Common::String& out) = 0;
    virtual void Read(const MetaInfo& meta, uint32_t& out) = 0;
    virtual void Read(const MetaInfo& meta, double& out) = 0;
    virtual void Read(const MetaInfo& meta, uint64_t& out) = 0;
    virtual void Read(const MetaInfo& meta, int32_t& out) = 0;
    virtual void Read(const MetaInfo& meta, int64_t& out) = 0;
    virtual void Read(const MetaInfo& meta, std::string& out) = 0;
    virtual void Read(const MetaInfo& meta, int16_t& out) = 0;
    virtual void Read(const MetaInfo& meta, uint16_t& out) = 0;
    virtual void Read(const MetaInfo& meta, std::vector<uint8_t>& out) = 0;
    virtual void Read(const MetaInfo& meta, SharedData& out) = 0;
    // Names the next element at the reading position without consuming it; empty name: none.
    virtual MetaInfo GetNextMeta() = 0;
    virtual void StartReadMetaInfo(const MetaInfo& meta) = 0;
    virtual void FinishReadMetaInfo(const MetaInfo& meta) = 0;
    // The version in effect for the current block.
    virtual uint64_t GetSubjectVersion() = 0;
};

// A cursor over a container handed to a container-aware serializer.
class ContainerIterator : public Common::NonCopyable {
public:
    virtual ~ContainerIterator() = default;
    virtual bool IsValid() = 0;
    virtual void MoveNext() = 0;
    virtual void SerializeCurrent(Serializer& serializer) = 0;
};

// Optional extension for writing whole containers, found as
// "PN13Serialization24ContainerAwareSerializerE". No serializer here offers it.
class ContainerAwareSerializer : public Common::NonCopyable {
public:
    virtual ~ContainerAwareSerializer() = default;
    virtual void SerializeVector(const MetaInfo& meta, ContainerIterator& items) = 0;
    virtual void SerializeList(const MetaInfo& meta, ContainerIterator& items) = 0;
    virtual void SerializeSet(const MetaInfo& meta, ContainerIterator& items) = 0;
    virtual void SerializeMap(const MetaInfo& meta, ContainerIterator& items) = 0;
};

inline constexpr const char* ContainerAwareSerializerName =
    "PN13Serialization24ContainerAwareSerializerE";

// An object that writes and reads itself.
class Serializable {
public:
    virtual ~Serializable() = default;
    virtual void Serialize(Serializer& serializer) = 0;
    virtual void Deserialize(Deserializer& deserializer) = 0;
    virtual uint32_t GetSerializationKind() = 0;
};

// Opens a block on construction and closes it with the same MetaInfo on destruction, unless
// dismissed; a Common::Error from the closing call is traced at level 4 and swallowed, so the
// first failure is the one the caller sees.
class MetaScope : public Common::NonCopyable {
public:
    MetaScope(Serializer& serializer, const MetaInfo& meta);
    ~MetaScope();
    void Dismiss() { Dismissed = true; }

private:
    Serializer& Target;
    MetaInfo Meta;
    bool Dismissed = false;
};

class ReadMetaScope : public Common::NonCopyable {
public:
    ReadMetaScope(Deserializer& deserializer, const MetaInfo& meta);
    ~ReadMetaScope();
    void Dismiss() { Dismissed = true; }

private:
    Deserializer& Source;
    MetaInfo Meta;
    bool Dismissed = false;
};

// Sets a new nonzero context different from the current one and restores the saved one at the
// end; zero or the current context changes and restores nothing.
class ContextScope : public Common::NonCopyable {
public:
    ContextScope(Serializer& serializer, void* context);
    ~ContextScope();

private:
    Serializer& Target;
    void* Saved;
    bool Armed = false;
};

// ---- containers ----------------------------------------------------------------------------

// The ContainerIterator over an element range; WriteItem(serializer, element) writes one.
template <typename It, typename WriteItem>
class ValueIterator final : public ContainerIterator {
public:
    ValueIterator(It begin, It end, WriteItem write) : Current(begin), End(end), Write(write) {}
    bool IsValid() override { return Current != End; }
    void MoveNext() override { ++Current; }
    void SerializeCurrent(Serializer& serializer) override { Write(serializer, *Current); }

private:
    It Current;
    It End;
    WriteItem Write;
};

// The ContainerIterator over a map whose mapped value is written under its key's name.
template <typename It>
class MapIterator final : public ContainerIterator {
public:
    MapIterator(It begin, It end) : Current(begin), End(end) {}
    bool IsValid() override { return Current != End; }
    void MoveNext() override { ++Current; }
    void SerializeCurrent(Serializer& serializer) override {
        serializer.Write(MetaInfo(Current->first.c_str()), Current->second);
    }

private:
    It Current;
    It End;
};

inline const MetaInfo& ItemMeta() {
    static const MetaInfo item("item");
    return item;
}

// The generic container procedure: the container block, the kind block ("vector", "set",
// "map", ...) and one element per item (WriteItem(serializer, element) writes it under "item").
// A container-aware serializer takes the whole container instead.
template <typename It, typename WriteItem>
void WriteContainer(Serializer& serializer, const MetaInfo& meta, const char* kind, It begin,
                    It end, WriteItem writeItem) {
    if (auto* aware = static_cast<ContainerAwareSerializer*>(
            serializer.DynamicCast(ContainerAwareSerializerName))) {
        ValueIterator<It, WriteItem> items(begin, end, writeItem);
        std::string k(kind);
        if (k == "set")
            aware->SerializeSet(meta, items);
        else if (k == "map")
            aware->SerializeMap(meta, items);
        else
            aware->SerializeVector(meta, items);
        return;
    }
    MetaScope container(serializer, meta);
    MetaScope kindBlock(serializer, MetaInfo(kind));
    for (It it = begin; it != end; ++it) {
        ContextScope context(serializer, nullptr);
        writeItem(serializer, *it);
    }
}

// Reads what WriteContainer wrote: ReadItem(deserializer, itemMeta) reads one element under the
// positional "item" MetaInfo, while GetNextMeta names "item".
template <typename ReadItem>
void ReadContainer(Deserializer& deserializer, const MetaInfo& meta, const char* kind,
                   ReadItem readItem) {
    ReadMetaScope container(deserializer, meta);
    ReadMetaScope kindBlock(deserializer, MetaInfo(kind));
    const MetaInfo item("item", 0, nullptr, nullptr, true);
    while (SameMeta(deserializer.GetNextMeta(), ItemMeta()))
        readItem(deserializer, item);
}

}  // namespace Serialization
