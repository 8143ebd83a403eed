/*
 * Walks unit trees in two ways. The event walk is recursive: WalkUnit brackets a unit with
 * BeginUnit and EndUnit and lets the guide choose through a crossroad, and a HierarchyWalker turns
 * the chosen part into walker calls, entering WalkUnit again for each child with the same guide
 * and walker. The searches emit no events: one follows first properties in a loop, the other keeps
 * a growing list of entries that serves both as queue and as record of parents, from which the
 * path of a match is rebuilt. Both hold pointers into the tree, so it must not change meanwhile.
 */
#include "por/utilities/unit_walk.h"

#include "por/utilities/unit_path.h"
#include "por/unit/visitor_adaptor.h"

#include <string>
#include <vector>

namespace Por::Util {

namespace {

// Reports one unit's value (and, when recursive, everything inside it) or its traits. One
// object serves as value handler, element processor, property processor and trait processor.
class HierarchyWalker final : public ItemProcessor<const View::Unit>,
                              public ItemProcessor<const View::Property>,
                              public ItemProcessor<const View::Trait> {
public:
    // The recursive flag governs only the unit this object is handed to. Children go through
    // WalkUnit, where the guide decides anew and a new handler is made.
    HierarchyWalker(TraitValueGuide& guide, UnitWalker& walker, bool recursive)
        : Guide(guide), Walker(walker), Recursive(recursive) {}

    void Visit(const View::NilValue&) { Walker.Nil(); }
    void Visit(const View::ScalarValue<bool>& v) { Walker.Bool(v.Get()); }
    void Visit(const View::ScalarValue<uint8_t>& v) { Walker.UInt8(v.Get()); }
    void Visit(const View::ScalarValue<int8_t>& v) { Walker.Int8(v.Get()); }
    void Visit(const View::ScalarValue<uint16_t>& v) { Walker.UInt16(v.Get()); }
    void Visit(const View::ScalarValue<int16_t>& v) { Walker.Int16(v.Get()); }
    void Visit(const View::ScalarValue<uint32_t>& v) { Walker.UInt32(v.Get()); }
    void Visit(const View::ScalarValue<int32_t>& v) { Walker.Int32(v.Get()); }
    void Visit(const View::ScalarValue<uint64_t>& v) { Walker.UInt64(v.Get()); }
    void Visit(const View::ScalarValue<int64_t>& v) { Walker.Int64(v.Get()); }
    void Visit(const View::ScalarValue<double>& v) { Walker.Double(v.Get()); }
    void Visit(const View::ComplexValue<Por::Blob>& v) { Walker.Blob(v.Get()); }
    void Visit(const View::ComplexValue<Common::Guid>& v) { Walker.Guid(v.Get()); }
    void Visit(const View::ComplexValue<Common::String>& v) { Walker.String(v.Get()); }
    void Visit(const View::ComplexValue<Common::Error>& v) { Walker.Error(v.Get()); }
    void Visit(const View::ArrayValue& value) {
        // Reported even when the elements are left out, so the walker still learns the kind. No
        // event closes the array; the EndUnit of the surrounding unit does.
        Walker.BeginArray();
        if (Recursive)
            value.ForEach(static_cast<ItemProcessor<const View::Unit>&>(*this));
    }
    void Visit(const View::CompositeValue& value) {
        Walker.BeginComposite();
        if (Recursive)
            value.ForEach(static_cast<ItemProcessor<const View::Property>&>(*this));
    }

    // Elements arrive without a name or index event; a walker that needs the position has to count
    // the BeginUnit calls at its level.
    bool Process(const View::Unit& element) override {
        WalkUnit(element, Guide, Walker);
        return false;
    }
    bool Process(const View::Property& property) override {
        // The name comes before the BeginUnit of the value it belongs to, so a walker has to
        // remember it until then.
        Walker.BeginProperty(property.GetName());
        WalkUnit(property.GetUnit(), Guide, Walker);
        return false;
    }
    bool Process(const View::Trait& trait) override {
        Walker.BeginTrait(trait.GetName());
        WalkUnit(trait.GetUnit(), Guide, Walker);
        return false;
    }

private:
    TraitValueGuide& Guide;
    UnitWalker& Walker;
    bool Recursive;
};

// Binds one unit to the guide and walker of the running walk. A guide may take either way, both in
// any order, or neither; each call makes its own short-lived handler.
class HierarchyWalkerCrossroad final : public TraitValueCrossroad {
public:
    HierarchyWalkerCrossroad(TraitValueGuide& guide, UnitWalker& walker, const View::Unit& unit)
        : Guide(guide), Walker(walker), Unit(unit) {}

    void WalkValue(bool recursive) override {
        HierarchyWalker handler(Guide, Walker, recursive);
        View::Detail::UnitVisitorAdaptor<HierarchyWalker> adaptor(&handler);
        Unit.Accept(adaptor);
    }
    void WalkTraits() override {
        // The flag is not read on this route: traits are entered through WalkUnit, whatever its
        // value.
        HierarchyWalker handler(Guide, Walker, true);
        // The cast names which of the handler's three processor bases is meant.
        Unit.GetTraits().ForEach(static_cast<ItemProcessor<const View::Trait>&>(handler));
    }

private:
    TraitValueGuide& Guide;
    UnitWalker& Walker;
    const View::Unit& Unit;
};

// A path token: '.' and the escaped name, as every unit path writes it.
void AppendEscapedToken(Common::String& path, const Title& name) { AppendPropertyToken(path, name); }

}  // namespace

// For a composite with property A = int32 3 and a Nil trait T, WalkUnit with this guide gives
// BeginUnit, BeginComposite, BeginProperty A, BeginUnit, Int32 3, EndUnit, BeginTrait T,
// BeginUnit, Nil, EndUnit, EndUnit.
void WalkValueFirstGuide::Direct(TraitValueCrossroad& crossroad) {
    crossroad.WalkValue(true);
    crossroad.WalkTraits();
}

void WalkNotRecursiveWithTraitsGuide::Direct(TraitValueCrossroad& crossroad) {
    if (!First) {
        Inner.Direct(crossroad);
        return;
    }
    // Cleared before the walk goes on, because the trait units come back to this same guide and
    // must reach the inner one. It is never set again, so a second walk needs a new object.
    First = false;
    crossroad.WalkValue(false);
    crossroad.WalkTraits();
}

void WalkUnit(const View::Unit& unit, TraitValueGuide& guide, UnitWalker& walker) {
    walker.BeginUnit();
    WalkUnitContent(unit, guide, walker);
    walker.EndUnit();
}

void WalkUnitContent(const View::Unit& unit, TraitValueGuide& guide, UnitWalker& walker) {
    HierarchyWalkerCrossroad crossroad(guide, walker, unit);
    guide.Direct(crossroad);
}

void SearchUnit(const View::Unit& unit, Common::String& path) {
    // Iterative, so that a deep chain of single properties cannot exhaust the stack.
    const View::Unit* current = &unit;
    while (current) {
        // Other kinds fall to the null visitor and leave Found null, which ends the descent just
        // as an empty composite does.
        struct FirstProperty final : View::NullVisitor {
            using View::NullVisitor::Visit;
            const View::Property* Found = nullptr;
            void Visit(const View::CompositeValue& value) override {
                // Answering true stops ForEach after the first property.
                auto first = MakeProcessor<const View::Property>([this](const View::Property& p) {
                    Found = &p;
                    return true;
                });
                value.ForEach(first);
            }
        } reader;
        current->Accept(reader);
        if (!reader.Found)
            return;
        // Appends to what the caller's path already holds. For a root whose first property A is a
        // composite starting with B = 5, it adds ".A" and then ".B", and stops at the 5.
        AppendEscapedToken(path, reader.Found->GetName());
        // Found points into the tree and not into the reader, so the unit stays valid when the
        // reader goes out of scope.
        current = &reader.Found->GetUnit();
    }
}

namespace {

// One breadth-first pass over the tree with a FIFO queue. Each queued unit remembers the entry
// it was reached from and how (property name or element index), so the path of a match can be
// rebuilt; units of one level are queued in the depth-first order of the level above, which is
// the order of a level-by-level deepening walk.
class BreadthFirstSearch {
public:
    struct Entry {
        const View::Unit* Unit;
        // An index and not a pointer, because the vector moves its entries when it grows.
        size_t Parent;
        const Title* Name;  // null when reached as an array element
        uint64_t Index;
    };

    // The index of the entry the processor stopped at, or npos.
    size_t Run(const View::Unit& root, ItemProcessor<const View::Unit>& processor) {
        // The root is the one entry whose parent is npos; PathOf relies on that to know where the
        // path begins.
        Entries.push_back(Entry{&root, npos, nullptr, 0});
        // The list grows during the loop, so its size is read again each time. Handled entries are
        // kept, since PathOf needs them as parents.
        for (size_t head = 0; head < Entries.size(); ++head) {
            // Refers to the unit in the tree and not to the entry, so it survives the growth of
            // the vector in Enqueue.
            const View::Unit& unit = *Entries[head].Unit;
            // The processor is asked before the children are queued, so nothing below a match is
            // looked at.
            if (processor.Process(unit))
                return head;
            Enqueue(head, unit);
        }
        return npos;
    }

    Common::String PathOf(size_t index) const {
        std::vector<size_t> chain;
        // Collects entries from the match upwards, leaving out the root, and the loop below reads
        // them backwards. If the root holds only array A and its second element matches, the
        // entries are root 0, A 1 and elements 2 and 3; the chain is 3, 1 and the path ".A.1".
        for (size_t i = index; i != npos && Entries[i].Parent != npos; i = Entries[i].Parent)
            chain.push_back(i);
        Common::String path;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const Entry& entry = Entries[*it];
            if (entry.Name) {
                AppendEscapedToken(path, *entry.Name);
            } else {
                path += u'.';
                path += Common::FromUtf8(std::to_string(entry.Index));
            }
        }
        return path;
    }

    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    // Appends the direct children in tree order, each with the index of its parent. Units that are
    // neither array nor composite add nothing.
    void Enqueue(size_t parent, const View::Unit& unit) {
        struct Children final : View::NullVisitor {
            using View::NullVisitor::Visit;
            Children(BreadthFirstSearch& search, size_t parent) : Search(search), Parent(parent) {}
            void Visit(const View::ArrayValue& value) override {
                uint64_t index = 0;
                auto add = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
                    Search.Entries.push_back(Entry{&element, Parent, nullptr, index++});
                    return false;
                });
                value.ForEach(add);
            }
            void Visit(const View::CompositeValue& value) override {
                auto add = MakeProcessor<const View::Property>([&](const View::Property& p) {
                    // Stores the address of the name inside the tree, not a copy. A non-null name
                    // is also what tells PathOf to write a property token instead of an index.
                    Search.Entries.push_back(Entry{&p.GetUnit(), Parent, &p.GetName(), 0});
                    return false;
                });
                value.ForEach(add);
            }
            BreadthFirstSearch& Search;
            size_t Parent;
        } children(*this, parent);
        unit.Accept(children);
    }

    std::vector<Entry> Entries;
};

}  // namespace

}  // namespace Por::Util

namespace Por {

bool VisitUnitsBreadthFirst(const View::Unit& unit, ItemProcessor<const View::Unit>& processor) {
    Util::BreadthFirstSearch search;
    return search.Run(unit, processor) != Util::BreadthFirstSearch::npos;
}

Common::String FindPathBreadthFirst(const View::Unit& unit,
                                    ItemProcessor<const View::Unit>& processor) {
    Util::BreadthFirstSearch search;
    size_t found = search.Run(unit, processor);
    if (found == Util::BreadthFirstSearch::npos)
        return {};
    return search.PathOf(found);
}

}  // namespace Por
