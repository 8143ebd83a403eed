/*
 * Reads typed values out of a tree of POR units, driven by the names in MetaInfo.
 * StartReadMetaInfo pushes a frame for the node it enters and FinishReadMetaInfo pops it, so the
 * calls must be paired; a read resolves its own name against the innermost frame without staying
 * in it. ProcessNode does that resolving: reserved names such as "vector", "item" or "shared_ptr"
 * have handlers that test kinds and traits, and other names are looked up as properties. The
 * frames point into the source tree and own none of it.
 */
#include "serialize/por_deserializer.h"

#include "common/critical_section.h"
#include "common/error_params.h"
#include "common/format.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/value_kind.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <string>

namespace Por::Serialization {
namespace {

using ::Serialization::MetaInfo;

// One entered node: the unit it reads, the container cursor, the meta it was entered with and
// the dotted path that names it in messages.
struct ReadFrame {
    ReadFrame() = default;
    // The polymorphic flag is worked out once, on entry, from the source's traits; a null source,
    // possible for the root, counts as not polymorphic. A count above 0 is passed just by
    // ProcessContainer, so other frames have no items to offer.
    ReadFrame(const View::Unit* source, const MetaInfo& meta, std::string path, uint64_t count)
        : Source(source), ElementCount(count), Meta(meta),
          Polymorphic(source != nullptr && Util::HasTrait(*source, Title("IsPolymorph"))),
          Path(std::move(path)) {}

    const View::Unit* Source = nullptr;
    // Index of the next container element; ProcessContainerItem moves it, whether the item is
    // entered or read directly.
    uint64_t NextIndex = 0;
    uint64_t ElementCount = 0;
    MetaInfo Meta;
    bool Polymorphic = false;
    // Set when GetNextMeta has announced "ClassID", so that a frame announces it once.
    bool ClassIdOffered = false;
    std::string Path;
};

// 0xFA001A with the message and the dump of the unit in question as "Unit".
[[noreturn]] void ThrowUnitError(const Common::String& message, const View::Unit* unit,
                                 Common::LineTag tag) {
    // Without a unit the error still carries the "Unit" parameter, with an empty dump.
    Common::String dump = unit ? Util::UnitToString(*unit) : Common::String();
    Common::ThrowError(Common::MakeParameterError(DeserializerErrorCode,
                                                  Common::LocalizeMessage(message), tag,
                                                  {Common::Text16Parameter("Unit", dump)}));
}

// For failures where there is no unit to dump, such as a null root.
[[noreturn]] void ThrowPlainError(const char16_t* message, Common::LineTag tag) {
    Common::ThrowError(Common::Error(DeserializerErrorCode, Common::LocalizeMessage(message), tag));
}

// Accept calls the Visit overload for the unit's own kind, so Found stays null unless the unit is
// an array. The result points into the unit and lives no longer than it does. The using
// declaration keeps the base's other overloads visible, which the override would otherwise hide.
const View::ArrayValue* AsArray(const View::Unit& unit) {
    struct Caster final : View::NullVisitor {
        using View::NullVisitor::Visit;
        void Visit(const View::ArrayValue& value) override { Found = &value; }
        const View::ArrayValue* Found = nullptr;
    } caster;
    unit.Accept(caster);
    return caster.Found;
}

// Works like AsArray, for units that hold named properties.
const View::CompositeValue* AsComposite(const View::Unit& unit) {
    struct Caster final : View::NullVisitor {
        using View::NullVisitor::Visit;
        void Visit(const View::CompositeValue& value) override { Found = &value; }
        const View::CompositeValue* Found = nullptr;
    } caster;
    unit.Accept(caster);
    return caster.Found;
}

// The value unit of the first trait of that name, or null.
const View::Unit* FindTrait(const View::Unit& unit, const Title& name) {
    const View::Unit* found = nullptr;
    // Returning true ends the search, which makes the first match the result.
    auto processor = MakeProcessor<const View::Trait>([&](const View::Trait& trait) {
        found = &trait.GetUnit();
        return true;
    });
    unit.GetTraits().Find(name, processor);
    return found;
}

// The value unit of the first trait of that name whose String value equals the text.
const View::Unit* FindTraitWithText(const View::Unit& unit, const Title& name,
                                    const Common::String& text) {
    const View::Unit* found = nullptr;
    auto processor = MakeProcessor<const View::Trait>([&](const View::Trait& trait) {
        // A trait whose value is not a String reads as the empty string instead of raising an
        // error. The texts searched for here are handler names, which are not empty, so such a
        // trait is passed over and the search goes on.
        Util::Detail::UnitValueGetter<Common::String,
                                      Util::TypeMismatchHandlers::ReturnFailSafeValue<Common::String>>
            getter{Util::TypeMismatchHandlers::ReturnFailSafeValue<Common::String>(Common::String())};
        trait.GetUnit().Accept(getter);
        if (getter.Get() != text)
            return false;
        found = &trait.GetUnit();
        return true;
    });
    unit.GetTraits().Find(name, processor);
    return found;
}

using Handler = void (*)(const MetaInfo&, ReadFrame&, ReadFrame&);

const View::Unit& ParentUnit(const ReadFrame& parent) {
    if (parent.Source == nullptr)
        ThrowPlainError(u"POR: Cannot retrieve the source object.", COMMON_LINE_TAG);
    return *parent.Source;
}

// An empty name adds no level: the new frame is a copy of the parent's, with its cursor and flags,
// and the composite check is skipped. Any other name must be a property of a composite unit, and a
// missing property is an error, not a default.
void ProcessProperty(const MetaInfo& meta, ReadFrame& parent, ReadFrame& out) {
    if (meta.Name.empty()) {
        out = parent;
        return;
    }
    const View::Unit& unit = ParentUnit(parent);
    const View::CompositeValue* composite = AsComposite(unit);
    if (composite == nullptr)
        ThrowUnitError(Common::FormatPlaceholders(
                           Common::String(u"POR: An error occurred while deserializing the composite "
                                          u"value. Object '{0}' is not of type 'Composite'."),
                           parent.Path),
                       &unit, COMMON_LINE_TAG);
    const View::Unit* found = nullptr;
    auto processor = MakeProcessor<const View::Property>([&](const View::Property& property) {
        found = &property.GetUnit();
        return true;
    });
    composite->Find(Title(meta.Name), processor);
    if (found == nullptr)
        ThrowUnitError(Common::FormatPlaceholders(
                           Common::String(u"POR: An error occurred while deserializing property "
                                          u"'{0}'. Object '{1}' does not have such property."),
                           meta.Name, parent.Path),
                       &unit, COMMON_LINE_TAG);
    // With parent path "Root" and name "Items" the path becomes "Root.Items"; an empty parent path
    // gives just "Items". The count is 0 even if the property holds an array, since its elements
    // become available after a container name such as "vector" is entered.
    out = ReadFrame(found, meta, parent.Path.empty() ? meta.Name : parent.Path + "." + meta.Name, 0);
}

[[noreturn]] void ThrowNotContainer(const ReadFrame& parent, const View::Unit& unit,
                                    Common::LineTag tag) {
    ThrowUnitError(Common::FormatPlaceholders(
                       Common::String(u"POR: An error occurred while deserializing the container "
                                      u"value. Object '{0}' is not of type 'Container'."),
                       parent.Path),
                   &unit, tag);
}

// Stays on the parent's unit and records its element count. A list under a property therefore
// takes two steps: enter the property, then the container name, after which GetNextMeta starts to
// answer "item".
void ProcessContainer(const MetaInfo& meta, ReadFrame& parent, ReadFrame& out) {
    const View::Unit& unit = ParentUnit(parent);
    const View::ArrayValue* array = AsArray(unit);
    if (array == nullptr)
        ThrowNotContainer(parent, unit, COMMON_LINE_TAG);
    out = ReadFrame(&unit, meta, parent.Path, array->Size());
}

void ProcessContainerItem(const MetaInfo& meta, ReadFrame& parent, ReadFrame& out) {
    const View::Unit& unit = ParentUnit(parent);
    const View::ArrayValue* array = AsArray(unit);
    if (array == nullptr)
        ThrowNotContainer(parent, unit, COMMON_LINE_TAG);
    // The cursor moves before the lookup, so a failed item is still used up. In an array of 2 the
    // items get indexes 0 and 1; a third request asks for 2, finds nothing and raises the error
    // for "Root.Items[2]".
    uint64_t index = parent.NextIndex++;
    const View::Unit* found = nullptr;
    auto processor = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
        found = &element;
        return true;
    });
    array->At(index, processor);
    if (found == nullptr)
        ThrowUnitError(Common::FormatPlaceholders(
                           Common::String(u"POR: An error occurred while deserializing the container "
                                          u"element. No data found at '{0}[{1}]'."),
                           parent.Path, std::to_string(index)),
                       &unit, COMMON_LINE_TAG);
    // The item keeps the container's path without an index, so messages about its inner nodes
    // don't tell which element they belong to.
    out = ReadFrame(found, meta, parent.Path, 0);
}

// Enters the parent unit itself when it carries the marker trait naming the value; otherwise
// raises the message (with the parent's path for "{0}").
void ProcessIfMarked(const MetaInfo& meta, ReadFrame& parent, ReadFrame& out, const char* marker,
                     const char16_t* message, Common::LineTag tag) {
    const View::Unit& unit = ParentUnit(parent);
    // The marker's text must equal the requested name: a unit with "IsReference" set to "raw_ptr"
    // can be entered as "raw_ptr" but not as "shared_ptr", although both share this handler.
    if (FindTraitWithText(unit, Title(marker), Common::FromUtf8(meta.Name)) == nullptr)
        ThrowUnitError(Common::FormatPlaceholders(Common::String(message), parent.Path), &unit,
                       tag);
    out = ReadFrame(&unit, meta, parent.Path, 0);
}

void ProcessIfReference(const MetaInfo& meta, ReadFrame& parent, ReadFrame& out) {
    ProcessIfMarked(meta, parent, out, "IsReference",
                    u"POR: An error occurred while deserializing the pointer value. Object '{0}' "
                    u"is not of type 'Pointer'.",
                    COMMON_LINE_TAG);
}

void ProcessIfOptional(const MetaInfo& meta, ReadFrame& parent, ReadFrame& out) {
    ProcessIfMarked(meta, parent, out, "IsOptional",
                    u"POR: An error occurred while deserializing the optional value. Object '{0}' "
                    u"is not of type 'Optional'.",
                    COMMON_LINE_TAG);
}

// A pointer and its value share one unit, with the pointer's details kept in traits beside the
// value, so this opens a new frame on the same unit.
void ProcessPointerValue(const MetaInfo& meta, ReadFrame& parent, ReadFrame& out) {
    out = ReadFrame(&ParentUnit(parent), meta, parent.Path, 0);
}

// Enters the trait's value as a node of its own. The path stays that of the object carrying the
// trait.
void ProcessTraitValue(const char* traitName, const MetaInfo& meta, ReadFrame& parent,
                       ReadFrame& out) {
    const View::Unit& unit = ParentUnit(parent);
    const View::Unit* value = FindTrait(unit, Title(std::string(traitName)));
    if (value == nullptr)
        ThrowUnitError(Common::FormatPlaceholders(
                           Common::String(u"POR: An error occurred while deserializing trait '{0}'. "
                                          u"Object '{1}' does not have such trait."),
                           traitName, parent.Path),
                       &unit, COMMON_LINE_TAG);
    out = ReadFrame(value, meta, parent.Path, 0);
}

void ProcessMark(const MetaInfo& meta, ReadFrame& parent, ReadFrame& out) {
    ProcessTraitValue("ptr_mark", meta, parent, out);
}
// The requested name is also the trait's name, so "is_null" and "is_init" can share this handler.
void ProcessState(const MetaInfo& meta, ReadFrame& parent, ReadFrame& out) {
    ProcessTraitValue(meta.Name.c_str(), meta, parent, out);
}
// The class identifier has no node of its own; it is the value of the same "IsPolymorph" trait
// that marks the unit as polymorphic.
void ProcessClassId(const MetaInfo& meta, ReadFrame& parent, ReadFrame& out) {
    ProcessTraitValue("IsPolymorph", meta, parent, out);
}

// On a polymorphic unit "Object" means the unit itself, since the class identifier sits in a
// trait. Otherwise it is an ordinary property name and fails if there is no such property.
void ProcessObject(const MetaInfo& meta, ReadFrame& parent, ReadFrame& out) {
    const View::Unit& unit = ParentUnit(parent);
    if (Util::HasTrait(unit, Title("IsPolymorph")))
        out = ReadFrame(&unit, meta, parent.Path, 0);
    else
        ProcessProperty(meta, parent, out);
}

// A unit marked "IsRecursive" wraps its content in a property called "value", so one more level is
// opened. An unmarked unit is its own value.
void ProcessRecursiveValue(const MetaInfo& meta, ReadFrame& parent, ReadFrame& out) {
    const View::Unit& unit = ParentUnit(parent);
    if (Util::HasTrait(unit, Title("IsRecursive")))
        out = ReadFrame(&Util::GetViewProperty(unit, Title("value")).GetUnit(), meta, parent.Path, 0);
    else
        out = ReadFrame(&unit, meta, parent.Path, 0);
}

Common::CriticalSection NodeProcessorsLock;
std::atomic<const std::map<std::string, Handler>*> NodeProcessorsTable{nullptr};

// Double-checked creation: the acquire load pairs with the release store, so a thread that sees
// the pointer also sees the finished map. Later calls skip the lock. The map isn't changed after
// it is published, which lets threads search it without locking.
const std::map<std::string, Handler>& NodeProcessors() {
    const auto* table = NodeProcessorsTable.load(std::memory_order_acquire);
    if (table != nullptr)
        return *table;
    NodeProcessorsLock.Enter();
    // Another thread may have published the table while this one waited for the lock. A relaxed
    // load is enough here because the lock already orders the two.
    table = NodeProcessorsTable.load(std::memory_order_relaxed);
    if (table == nullptr) {
        static const std::map<std::string, Handler> processors = {
            {"vector", &ProcessContainer},       {"map", &ProcessContainer},
            {"multimap", &ProcessContainer},     {"set", &ProcessContainer},
            {"list", &ProcessContainer},         {"item", &ProcessContainerItem},
            {"shared_ptr", &ProcessIfReference}, {"auto_ptr", &ProcessIfReference},
            {"raw_ptr", &ProcessIfReference},    {"optional_type", &ProcessIfOptional},
            {"optional", &ProcessIfOptional},    {"checked_type", &ProcessIfOptional},
            {"ptr_value", &ProcessPointerValue}, {"ptr_mark", &ProcessMark},
            {"is_null", &ProcessState},          {"is_init", &ProcessState},
            {"ClassID", &ProcessClassId},        {"Object", &ProcessObject},
            {"value", &ProcessRecursiveValue}};
        table = &processors;
        NodeProcessorsTable.store(table, std::memory_order_release);
    }
    NodeProcessorsLock.Leave();
    return *table;
}

// Table names win over properties: asking for "list" runs the container handler even if the
// composite has a property of that name. A new handler therefore takes its name away from property
// lookup.
void ProcessNode(const MetaInfo& meta, ReadFrame& parent, ReadFrame& out) {
    const auto& processors = NodeProcessors();
    auto handler = processors.find(meta.Name);
    if (handler == processors.end())
        ProcessProperty(meta, parent, out);
    else
        handler->second(meta, parent, out);
}

class PORDeserializer final : public PorAwareDeserializer {
public:
    // A null root is accepted here and raises an error at the first read that needs it. The root
    // and the factory are borrowed and must outlive the deserializer.
    PORDeserializer(const View::Unit* root, uint64_t defaultVersion,
                    Construction::UnitFactory& factory)
        : RootUnit(root), DefaultVersion(defaultVersion), Factory(factory) {
        RegisterInterface(PorAwareDeserializerName, static_cast<PorAwareDeserializer*>(this));
    }

    void Read(const MetaInfo& meta, bool& out) override { out = Fetch<bool>(meta); }
    void Read(const MetaInfo& meta, uint8_t& out) override { out = Fetch<uint8_t>(meta); }
    void Read(const MetaInfo& meta, Common::Guid& out) override { out = Fetch<Common::Guid>(meta); }
    void Read(const MetaInfo& meta, Common::Error& out) override { out = Fetch<Common::Error>(meta); }
    void Read(const MetaInfo& meta, Common::String& out) override { out = Fetch<Common::String>(meta); }
    void Read(const MetaInfo& meta, uint32_t& out) override { out = Fetch<uint32_t>(meta); }
    void Read(const MetaInfo& meta, double& out) override { out = Fetch<double>(meta); }
    void Read(const MetaInfo& meta, uint64_t& out) override { out = Fetch<uint64_t>(meta); }
    void Read(const MetaInfo& meta, int32_t& out) override { out = Fetch<int32_t>(meta); }
    void Read(const MetaInfo& meta, int64_t& out) override { out = Fetch<int64_t>(meta); }
    // Text is held in the tree as a UTF-16 String, so a narrow string is fetched as such and
    // converted to UTF-8.
    void Read(const MetaInfo& meta, std::string& out) override {
        out = Common::ToUtf8(Fetch<Common::String>(meta));
    }
    void Read(const MetaInfo& meta, int16_t& out) override { out = Fetch<int16_t>(meta); }
    void Read(const MetaInfo& meta, uint16_t& out) override { out = Fetch<uint16_t>(meta); }
    void Read(const MetaInfo& meta, std::vector<uint8_t>& out) override { out = Fetch<Blob>(meta); }
    // The result is built in a local and moved at the end, so a failed fetch leaves the caller's
    // object untouched. An empty blob replaces it with a default-constructed SharedData.
    void Read(const MetaInfo& meta, ::Serialization::SharedData& out) override {
        const Blob bytes = Fetch<Blob>(meta);
        ::Serialization::SharedData result;
        if (!bytes.empty()) {
            result.Data.reset(new uint8_t[bytes.size()]);
            std::memcpy(result.Data.get(), bytes.data(), bytes.size());
            result.Size = static_cast<uint32_t>(bytes.size());
        }
        out = std::move(result);
    }

    // Tells the caller what can be read next. A container of 2 answers "item" until both are
    // consumed, as the cursor moves on reading and not on asking. A polymorphic frame then answers
    // "ClassID" once, and that answer is used up by the question itself. After that the frame's
    // own meta comes back, and with no frame open the result is an empty MetaInfo.
    MetaInfo GetNextMeta() override {
        if (Frames.empty())
            return MetaInfo();
        ReadFrame& frame = Frames.back();
        if (frame.NextIndex < frame.ElementCount)
            return MetaInfo("item");
        if (!frame.Polymorphic || frame.ClassIdOffered)
            return frame.Meta;
        frame.ClassIdOffered = true;
        return MetaInfo("ClassID");
    }

    void StartReadMetaInfo(const MetaInfo& meta) override {
        // The first node entered is the root, whatever it is called; its name isn't looked up and
        // merely starts the path used in messages.
        if (Frames.empty()) {
            Frames.emplace_back(RootUnit, meta, meta.Name, 0);
            return;
        }
        ReadFrame frame;
        // The frame is pushed after it has been resolved, so an error leaves the stack at its old
        // depth.
        ProcessNode(meta, Frames.back(), frame);
        Frames.push_back(std::move(frame));
    }

    // The meta is ignored: the innermost frame is closed whatever name is passed, and a call with
    // no open frame does nothing.
    void FinishReadMetaInfo(const MetaInfo&) override {
        if (!Frames.empty())
            Frames.pop_back();
    }

    // The version belongs to the innermost node alone and is not inherited. If the root has a
    // "Version" trait of 12 and a property inside it has none, the answer within that property is
    // DefaultVersion, not 12. A trait whose value is not of the expected kind also gives the
    // default.
    uint64_t GetSubjectVersion() override {
        if (Frames.empty())
            return DefaultVersion;
        const View::Unit* unit = Frames.back().Source;
        if (unit == nullptr)
            ThrowPlainError(u"POR: Cannot retrieve the subject version.", COMMON_LINE_TAG);
        const View::Unit* version = FindTrait(*unit, Title("Version"));
        if (version == nullptr)
            return DefaultVersion;
        Util::Detail::UnitValueGetter<uint64_t, Util::TypeMismatchHandlers::ReturnFailSafeValue<uint64_t>>
            getter{Util::TypeMismatchHandlers::ReturnFailSafeValue<uint64_t>(DefaultVersion)};
        version->Accept(getter);
        return getter.Get();
    }

    void ReadUnit(const MetaInfo& meta, Construction::UnitPtr& out) override { out = CopyOut(meta); }
    void ReadUnit(const MetaInfo& meta, std::shared_ptr<Construction::Unit>& out) override {
        out = CopyOut(meta);
    }
    // Even the read-only form receives a copy, so it stays usable after the source tree is gone.
    void ReadUnit(const MetaInfo& meta, std::shared_ptr<const View::Unit>& out) override {
        out = CopyOut(meta);
    }
    Construction::UnitFactory& GetUnitFactory() override { return Factory; }

private:
    // With no node entered the root itself is the value and the name plays no part. Otherwise the
    // name is resolved into a temporary frame that is dropped at once; the unit survives because
    // the source tree owns it. Resolving "item" still advances the parent's cursor, so simple
    // elements can be read one after another without being entered.
    const View::Unit& AcquireUnit(const MetaInfo& meta) {
        const View::Unit* unit = RootUnit;
        if (!Frames.empty()) {
            ReadFrame frame;
            ProcessNode(meta, Frames.back(), frame);
            unit = frame.Source;
        }
        if (unit == nullptr)
            ThrowPlainError(u"POR: Cannot retrieve the source object.", COMMON_LINE_TAG);
        return *unit;
    }

    // Exactly the kind of T; any other kind raises the type mismatch.
    template <typename T>
    T Fetch(const MetaInfo& meta) {
        const View::Unit& unit = AcquireUnit(meta);
        Util::Detail::UnitValueGetter<T, Util::TypeMismatchHandlers::Throw<T>> getter;
        unit.Accept(getter);
        return getter.Get();
    }

    // A unit with the "IsEmpty" trait stands for no unit and gives null, so callers of ReadUnit
    // must expect it.
    Construction::UnitPtr CopyOut(const MetaInfo& meta) {
        const View::Unit& unit = AcquireUnit(meta);
        if (Util::HasTrait(unit, Title("IsEmpty")))
            return nullptr;
        return Util::CopyUnit(unit, Factory);
    }

    // The stack of entered nodes, innermost at the back.
    std::deque<ReadFrame> Frames;
    const View::Unit* RootUnit;
    uint64_t DefaultVersion;
    Construction::UnitFactory& Factory;
};

}  // namespace

std::unique_ptr<PorAwareDeserializer> CreateDeserializer(const View::Unit* root,
                                                         uint64_t defaultVersion,
                                                         Construction::UnitFactory& factory) {
    return std::make_unique<PORDeserializer>(root, defaultVersion, factory);
}

// Nothing is entered before the read, so the unit itself must be a String and "Root" is not
// searched for. An invalid unit becomes a null root and ends in an error, not in an empty text.
// The version 0 has no effect because no version is asked for.
std::string ReadRootString(const ConstUnit& unit) {
    const View::Unit* root = unit.IsValid() ? &unit.GetUnit() : nullptr;
    auto reader = CreateDeserializer(root, 0, *GetDefaultUnitFactory());
    std::string text;
    reader->Read(::Serialization::MetaInfo("Root"), text);
    return text;
}

}  // namespace Por::Serialization
