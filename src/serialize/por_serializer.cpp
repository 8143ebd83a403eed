/*
 * Turns a stream of begin, write and end calls into one tree of POR units. Open structures sit on
 * a stack of nodes; on closing, a node makes one unit from its children and hands it to the node
 * below, until the outermost unit reaches the caller's output. Names in the registry pick their
 * node type at once. Any other structure stays pending until the next call shows whether it wraps
 * a single value or holds members. Begin and end calls must pair up, since an end closes the
 * innermost structure whatever meta it gets.
 */
#include "serialize/por_serializer.h"

#include "common/assertion.h"
#include "common/format.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/unit/value_kind.h"
#include "serialize/por_layout.h"

#include <deque>
#include <functional>
#include <list>
#include <map>

namespace Por::Serialization {
namespace {

using ::Serialization::MetaInfo;
using Construction::UnitPtr;

[[noreturn]] void ThrowSerializerError(const char16_t* pattern, const std::string& arg0,
                                       const std::string& arg1, Common::LineTag tag) {
    Common::String message = Common::FormatPlaceholders(Common::String(pattern), arg0, arg1);
    Common::ThrowError(Common::Error(SerializerErrorCode, Common::LocalizeMessage(message), tag));
}

Title NameTitle(const std::string& name) { return Title(name); }

class ProcessingNode : public Common::NonCopyable {
public:
    virtual UnitPtr ReleaseValue() = 0;
    virtual void Process(const std::string& name, UnitPtr unit) = 0;
    virtual const MetaInfo& GetMetaInfo() const = 0;
    virtual void Finalize() = 0;
};

// Holds what the node types share: a copy of the meta, the finished Value and the hand-over.
// Parent is a raw pointer to the next node down the stack or to the root holder; both outlive this
// node because nodes close innermost first.
class SimpleNode : public ProcessingNode {
public:
    SimpleNode(ProcessingNode* parent, const MetaInfo& meta, Construction::UnitFactory& factory)
        : Parent(parent), Meta(meta), Factory(factory) {}
    UnitPtr ReleaseValue() override { return std::move(Value); }
    const MetaInfo& GetMetaInfo() const override { return Meta; }
    // Node types that build their unit late do so first and then call this. Meta traits must go on
    // before the move gives the unit away. Without a parent, as in the root holder, Value stays
    // for ReleaseValue.
    void Finalize() override {
        if (Parent == nullptr)
            return;
        if (!Value)
            ThrowSerializerError(
                u"POR: An error occurred while serializing '{0}'. No value was set.", Meta.Name,
                std::string(), COMMON_LINE_TAG);
        AddMetaTraits(*Value, Meta, Factory);
        Parent->Process(Meta.Name, std::move(Value));
    }

protected:
    ProcessingNode* Parent;
    MetaInfo Meta;
    UnitPtr Value;
    Construction::UnitFactory& Factory;
};

// Adds no level of its own: the child becomes the value and is passed on under this node's name,
// not the child's. A further child would replace it.
class BridgeNode final : public SimpleNode {
public:
    using SimpleNode::SimpleNode;
    void Process(const std::string&, UnitPtr unit) override { Value = std::move(unit); }
};

bool IsComposite(const View::Unit& unit) { return Util::GetValueTypeIndex(unit) == KindComposite; }

// Gathers children in order of arrival and becomes a composite with one property per child, or an
// empty one if none came. A ClassID and Object pair may fold into one unit instead.
class CompositeNode final : public SimpleNode {
public:
    using SimpleNode::SimpleNode;
    void Process(const std::string& name, UnitPtr unit) override {
        if (!COMMON_ASSERT(unit.get()))
            return;
        Members.emplace_back(name, std::move(unit));
    }
    // A Value already built is kept, so a call repeated after a failed hand-over does not build
    // again from the emptied member list.
    void Finalize() override {
        if (!Value) {
            if (Members.size() == 2 && IsPolymorphic())
                Collapse();
            else
                Build();
        }
        SimpleNode::Finalize();
    }

private:
    // Looks only at the first and last member, so it relies on the count of two that Finalize
    // checks beforehand. Either order is accepted, but Object must be a composite: a ClassID
    // beside a string Object stays an ordinary composite of two properties.
    bool IsPolymorphic() const {
        const auto& a = Members.front();
        const auto& b = Members.back();
        if (a.first == "ClassID" && b.first == "Object")
            return IsComposite(*b.second);
        if (a.first == "Object" && b.first == "ClassID")
            return IsComposite(*a.second);
        return false;
    }
    // ClassID = "Foo" with Object = {a: 1} becomes {a: 1} carrying the trait IsPolymorph = "Foo";
    // the enclosing level disappears.
    void Collapse() {
        auto object = Members.front().first == "Object" ? Members.begin() : std::next(Members.begin());
        auto classId = object == Members.begin() ? std::next(Members.begin()) : Members.begin();
        UnitPtr unit = std::move(object->second);
        try {
            Util::AddTrait(*unit, Title("IsPolymorph"), std::move(classId->second), Factory);
        } catch (...) {
            // The local owns the object at this point; without putting it back, unwinding would
            // destroy it and leave the member null.
            object->second = std::move(unit);
            throw;
        }
        Members.clear();
        Value = std::move(unit);
    }
    void Build() {
        UnitPtr composite = Factory.CreateComposite();
        for (auto& member : Members)
            Util::AddProperty(*composite, NameTitle(member.first), std::move(member.second), Factory);
        Members.clear();
        Value = std::move(composite);
    }

    std::list<std::pair<std::string, UnitPtr>> Members;
};

// Turns children into array elements in order of arrival and ignores their names. A map and a
// vector are built alike; the IsContainer trait, which holds the structure's name, tells them
// apart.
class ContainerNode final : public SimpleNode {
public:
    using SimpleNode::SimpleNode;
    void Process(const std::string&, UnitPtr unit) override {
        if (!COMMON_ASSERT(unit.get()))
            return;
        Elements.push_back(std::move(unit));
    }
    void Finalize() override {
        if (!Value) {
            UnitPtr array = Factory.CreateArray();
            Util::AddTrait(*array, Title("IsContainer"), Factory.CreateString(Common::FromUtf8(Meta.Name)),
                           Factory);
            // PushBack needs the array value behind the general unit. Accept must run before the
            // loop, because filler.Array is null until the visitor has been called.
            ArrayFiller filler;
            array->Accept(filler);
            for (UnitPtr& element : Elements)
                filler.Array->PushBack(std::move(element));
            Elements.clear();
            Value = std::move(array);
        }
        SimpleNode::Finalize();
    }

private:
    struct ArrayFiller final : Construction::ArrayVisitor {
        using Construction::ArrayVisitor::Visit;
        void Visit(Construction::ArrayValue& value) override { Array = &value; }
        Construction::ArrayValue* Array = nullptr;
    };
    std::vector<UnitPtr> Elements;
};

// Removes the pointer level: the result is the pointee itself, marked IsReference with the
// pointer's name. When no pointee was sent, a Nil takes the mark. Any child not named ClassID
// counts as the pointee, and the last one wins.
class SmartPtrNode final : public SimpleNode {
public:
    using SimpleNode::SimpleNode;
    void Process(const std::string& name, UnitPtr unit) override {
        if (name == "ClassID")
            ClassId = std::move(unit);
        else
            Pointee = std::move(unit);
    }
    void Finalize() override {
        if (!Value) {
            UnitPtr unit = Pointee ? std::move(Pointee) : Factory.CreateNil();
            Util::AddTrait(*unit, Title("IsReference"), Factory.CreateString(Common::FromUtf8(Meta.Name)),
                           Factory);
            if (ClassId)
                Util::AddTrait(*unit, Title("IsPolymorph"), *ClassId, Factory);
            ClassId.reset();
            Value = std::move(unit);
        }
        SimpleNode::Finalize();
    }

private:
    UnitPtr ClassId;
    UnitPtr Pointee;
};

// Strict about names, unlike the smart pointer node: a child other than ptr_mark and ptr_value
// raises an error. The mark becomes a trait of the result.
class RawPtrNode final : public SimpleNode {
public:
    using SimpleNode::SimpleNode;
    void Process(const std::string& name, UnitPtr unit) override {
        if (name == "ptr_mark")
            Mark = std::move(unit);
        else if (name == "ptr_value")
            Pointee = std::move(unit);
        else
            ThrowSerializerError(u"POR: An error occurred while serializing pointer value '{0}'. "
                                 u"Unrecognized node name encountered: '{1}'.",
                                 Meta.Name, name, COMMON_LINE_TAG);
    }
    void Finalize() override {
        if (!Value) {
            // The mark is required; without it the trait cannot be made.
            if (!Mark)
                Por::Detail::ThrowNullUnit(COMMON_LINE_TAG);
            UnitPtr unit = Pointee ? std::move(Pointee) : Factory.CreateNil();
            Util::AddTrait(*unit, Title("IsReference"), Factory.CreateString(u"raw_ptr"), Factory);
            Util::AddTrait(*unit, Title("ptr_mark"), std::move(Mark), Factory);
            Value = std::move(unit);
        }
        SimpleNode::Finalize();
    }

private:
    UnitPtr Mark;
    UnitPtr Pointee;
};

// Folds state and payload into one unit: the payload, or Nil if none was sent, gets IsOptional and
// the state under the name it arrived by. Under "optional", is_init = true and value = 5 give 5
// with IsOptional = "optional" and is_init = true.
class OptionalTypeNode final : public SimpleNode {
public:
    using SimpleNode::SimpleNode;
    void Process(const std::string& name, UnitPtr unit) override {
        if (name == "is_null" || name == "is_init") {
            StateName = name;
            State = std::move(unit);
        } else if (name == "value") {
            // An optional directly inside another arrives already marked IsOptional, and the outer
            // one would put its marks on the same unit. The wrapper keeps the levels apart: it
            // holds the inner unit as a property and takes the outer marks itself.
            if (Util::HasTrait(*unit, Title("IsOptional"))) {
                UnitPtr wrapper = Factory.CreateComposite();
                Util::AddProperty(*wrapper, Title("value"), std::move(unit), Factory);
                Util::AddNilTrait(*wrapper, Title("IsRecursive"), Factory);
                unit = std::move(wrapper);
            }
            Payload = std::move(unit);
        } else {
            ThrowSerializerError(u"POR: An error occurred while serializing optional value '{0}'. "
                                 u"Unrecognized node name encountered: '{1}'.",
                                 Meta.Name, name, COMMON_LINE_TAG);
        }
    }
    void Finalize() override {
        if (!Value) {
            // The state is required; without it the trait cannot be made.
            if (!State)
                Por::Detail::ThrowNullUnit(COMMON_LINE_TAG);
            UnitPtr unit = Payload ? std::move(Payload) : Factory.CreateNil();
            Util::AddTrait(*unit, Title("IsOptional"), Factory.CreateString(Common::FromUtf8(Meta.Name)),
                           Factory);
            Util::AddTrait(*unit, NameTitle(StateName), std::move(State), Factory);
            Value = std::move(unit);
        }
        SimpleNode::Finalize();
    }

private:
    std::string StateName;
    UnitPtr State;
    UnitPtr Payload;
};

using NodeCreator = std::shared_ptr<ProcessingNode> (*)(ProcessingNode*, const MetaInfo&,
                                                        Construction::UnitFactory&);

template <typename N>
std::shared_ptr<ProcessingNode> MakeNode(ProcessingNode* parent, const MetaInfo& meta,
                                         Construction::UnitFactory& factory) {
    return std::make_shared<N>(parent, meta, factory);
}

const std::map<std::string, NodeCreator>& NodeRegistry() {
    // Function-local statics are initialised once, thread-safely, and only read afterwards.
    static const std::map<std::string, NodeCreator> registry = {
        {"vector", &MakeNode<ContainerNode>},       {"map", &MakeNode<ContainerNode>},
        {"multimap", &MakeNode<ContainerNode>},     {"set", &MakeNode<ContainerNode>},
        {"list", &MakeNode<ContainerNode>},         {"raw_ptr", &MakeNode<RawPtrNode>},
        {"shared_ptr", &MakeNode<SmartPtrNode>},    {"auto_ptr", &MakeNode<SmartPtrNode>},
        {"optional_type", &MakeNode<OptionalTypeNode>}, {"optional", &MakeNode<OptionalTypeNode>},
        {"checked_type", &MakeNode<OptionalTypeNode>}};
    return registry;
}

// State is the node stack plus at most one pending structure, which is the innermost one, begun
// but without a node yet. Output and factory are held by reference and must outlive the
// serializer.
class PORSerializer final : public PorAwareSerializer {
public:
    PORSerializer(Construction::UnitFactory& factory, UnitPtr& output)
        : RootHolder(nullptr, MetaInfo(), factory), Output(output), Factory(factory) {
        RegisterInterface(PorAwareSerializerName, static_cast<PorAwareSerializer*>(this));
    }

    void Write(const MetaInfo& meta, bool value) override { PlaceValue(meta, Factory.CreateBool(value)); }
    void Write(const MetaInfo& meta, uint8_t value) override { PlaceValue(meta, Factory.CreateUInt8(value)); }
    void Write(const MetaInfo& meta, const Common::Guid& value) override {
        PlaceValue(meta, Factory.CreateGuid(value));
    }
    void Write(const MetaInfo& meta, const Common::Error& value) override {
        PlaceValue(meta, Factory.CreateError(value));
    }
    void Write(const MetaInfo& meta, const Common::String& value) override {
        PlaceValue(meta, Factory.CreateString(value));
    }
    void Write(const MetaInfo& meta, uint32_t value) override { PlaceValue(meta, Factory.CreateUInt32(value)); }
    void Write(const MetaInfo& meta, double value) override { PlaceValue(meta, Factory.CreateDouble(value)); }
    void Write(const MetaInfo& meta, uint64_t value) override { PlaceValue(meta, Factory.CreateUInt64(value)); }
    void Write(const MetaInfo& meta, int32_t value) override { PlaceValue(meta, Factory.CreateInt32(value)); }
    void Write(const MetaInfo& meta, int64_t value) override { PlaceValue(meta, Factory.CreateInt64(value)); }
    void Write(const MetaInfo& meta, const std::string& value) override {
        PlaceValue(meta, Factory.CreateString(Common::FromUtf8(value)));
    }
    void Write(const MetaInfo& meta, int16_t value) override { PlaceValue(meta, Factory.CreateInt16(value)); }
    void Write(const MetaInfo& meta, uint16_t value) override { PlaceValue(meta, Factory.CreateUInt16(value)); }
    void Write(const MetaInfo& meta, const std::vector<uint8_t>& value) override {
        PlaceValue(meta, Factory.CreateBlob(value));
    }
    void Write(const MetaInfo& meta, const ::Serialization::SharedData& value) override {
        Blob bytes;
        // Null data or size 0 leaves bytes empty, so an empty blob is written and the member is
        // not lost.
        if (value.Data && value.Size != 0)
            bytes.assign(value.Data.get(), value.Data.get() + value.Size);
        PlaceValue(meta, Factory.CreateBlob(bytes));
    }
    // There is no byte form to return; the result is the unit tree placed in Output.
    void GetData(std::vector<uint8_t>& out) override { out.clear(); }
    ::Serialization::SharedData GetSharedData() override { return {}; }
    // The pending structure is asked first because it lies inside the top node but is not on the
    // stack yet.
    MetaInfo GetCurrentMeta() override {
        if (StructurePending)
            return PendingMeta;
        if (!NodeStack.empty())
            return NodeStack.back()->GetMetaInfo();
        return MetaInfo();
    }
    // Begin "items" and then begin "vector" makes items a bridge with the container node above it,
    // so the parent receives the array under the name items. Begin "a" and then begin "b" makes a
    // composite of the first, while the second waits in turn.
    void BeginMeta(const MetaInfo& meta) override {
        const auto& registry = NodeRegistry();
        auto creator = registry.find(meta.Name);
        if (creator == registry.end()) {
            if (StructurePending)
                Materialise(false);
            PendingMeta = meta;
            StructurePending = true;
            return;
        }
        // Must precede the new node's creation, so that Innermost returns the bridge as its
        // parent.
        if (StructurePending)
            Materialise(true);
        NodeStack.push_back(creator->second(Innermost(), meta, Factory));
    }
    void EndMeta(const MetaInfo&) override {
        // A structure still pending at its end had no children and becomes an empty composite.
        if (StructurePending)
            Materialise(false);
        if (!NodeStack.empty()) {
            NodeStack.back()->Finalize();
            NodeStack.pop_back();
            if (!NodeStack.empty())
                return;
        }
        // Reached once the outermost structure has closed; its Finalize has left the unit in the
        // root holder.
        Output = RootHolder.ReleaseValue();
    }
    void SetContext(void* context) override { Context = context; }
    void* GetContext() override { return Context; }

    // Works on a copy because PlaceValue adds meta traits and the caller's unit is const. A null
    // pointer becomes Nil with the trait IsEmpty, which sets it apart from a real Nil unit.
    void WriteUnit(const MetaInfo& meta, const View::Unit* unit) override {
        UnitPtr copy;
        if (unit != nullptr) {
            copy = Util::CopyUnit(*unit, Factory);
        } else {
            copy = Factory.CreateNil();
            Util::AddNilTrait(*copy, Title("IsEmpty"), Factory);
        }
        PlaceValue(meta, std::move(copy));
    }

private:
    ProcessingNode* Innermost() {
        return NodeStack.empty() ? static_cast<ProcessingNode*>(&RootHolder) : NodeStack.back().get();
    }
    // The parent is looked up before the push, or the new node would become its own parent. The
    // flag is cleared last, so a failed push leaves the structure pending.
    void Materialise(bool bridge) {
        ProcessingNode* parent = Innermost();
        if (bridge)
            NodeStack.push_back(std::make_shared<BridgeNode>(parent, PendingMeta, Factory));
        else
            NodeStack.push_back(std::make_shared<CompositeNode>(parent, PendingMeta, Factory));
        StructurePending = false;
    }
    // Meta traits are added here because a single value has no node whose Finalize would add them.
    // With no structure open, the value is the whole result.
    void PlaceValue(const MetaInfo& meta, UnitPtr unit) {
        AddMetaTraits(*unit, meta, Factory);
        if (!StructurePending && NodeStack.empty()) {
            Output = std::move(unit);
            return;
        }
        // An empty name means the value stands for the structure itself: after begin "x", a
        // nameless 5 gives x = 5, while "a" = 5 gives x = {a: 5}.
        if (StructurePending)
            Materialise(meta.Name.empty());
        NodeStack.back()->Process(meta.Name, std::move(unit));
    }

    std::deque<std::shared_ptr<ProcessingNode>> NodeStack;
    BridgeNode RootHolder;
    MetaInfo PendingMeta;
    bool StructurePending = false;
    UnitPtr& Output;
    Construction::UnitFactory& Factory;
    void* Context = nullptr;
};

}  // namespace

// Clears the output first, so a unit from an earlier run cannot be mistaken for the result before
// a top-level value or the outermost end sets it.
std::unique_ptr<PorAwareSerializer> CreateSerializer(Construction::UnitFactory& factory,
                                                     Construction::UnitPtr& output) {
    output.reset();
    return std::make_unique<PORSerializer>(factory, output);
}

}  // namespace Por::Serialization
