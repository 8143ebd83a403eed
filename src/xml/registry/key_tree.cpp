/*
 * Turns a path or an iterator position into a shared node and carries creation and deletion down
 * to the storage. Lookups compare names through the item's iterator, then GetOrCreateChildNode
 * reuses the cached child or wraps a newly opened item in a node. Children are cached weakly while
 * a child holds its parent strongly, so there is no ownership cycle and a live node implies a live
 * path to the root. A null item pointer marks a deleted node and is tested under the node's lock.
 * The first part supplies the storage over XML elements.
 */
#include "xml/registry/key_tree.h"

#include "common/assertion.h"
#include "xml/registry/registry_value_text.h"
#include "xml/xml_tag.h"

#include <algorithm>

namespace Common::Registry {

// ---- Element items ------------------------------------------------------------------------

namespace {

// Borrows its element and the flag; destroying the item frees neither. The element pointer is good
// only while the element stays in its document, which is why the tree releases the items at and
// below an entry before the storage deletes it.
class TagItem final : public Item {
public:
    TagItem(xml_tag* element, bool* modified) : Element(element), Modified(modified) {}

    std::unique_ptr<ItemIterator> GetIterator() override;
    std::unique_ptr<ItemProps> GetProps() override;
    // Nothing to switch off: changes go straight into the element, and destroying this item writes
    // nothing.
    void MarkDeleted() override {}
    Common::Error CreateSubitem(ItemSort sort, const Common::String& name,
                                std::unique_ptr<Item>& item) override;

    void SetModified() {
        if (Modified)
            *Modified = true;
    }

    xml_tag* const Element;
    bool* const Modified;
};

class TagItemIterator final : public ItemIterator {
public:
    explicit TagItemIterator(TagItem& owner) : Owner(owner) {}

    void Next() override {
        if (IsValid())
            ++Position;
    }
    bool IsValid() override { return Position < Owner.Element->Children.size(); }
    Common::String GetName() override {
        return IsValid() ? Current()->GetAttribute("name", Common::String()) : Common::String();
    }
    ItemSort GetSort() override {
        return IsValid() && Current()->Name == "value" ? VALUE : KEY;
    }
    Common::Error OpenItem(std::unique_ptr<Item>& item) override {
        if (!IsValid())
            return MakeRegError(ErrorRegistryDeletedEntry, COMMON_LINE_TAG, "OpenItem");
        item = std::make_unique<TagItem>(Current(), Owner.Modified);
        return Common::Error();
    }
    Common::Error Delete() override {
        xml_tag* child = IsValid() ? Current() : nullptr;
        // RemoveChild only unlinks; the element is freed below. If there is no current entry or
        // unlinking fails, neither the flag nor the element is touched.
        if (!child || !Owner.Element->RemoveChild(child))
            return MakeRegError(ErrorRegistryRemoveTag, COMMON_LINE_TAG, "Delete");
        Owner.SetModified();
        delete child;
        // The position now names the element that followed the removed one.
        return Common::Error();
    }

private:
    xml_tag* Current() const { return Owner.Element->Children[Position]; }

    TagItem& Owner;
    // An index, not a pointer, so deletion moves it on by itself: with three children and Position
    // 1, Delete leaves Position 1 on the former third child. A loop that deletes must not call
    // Next as well, or it skips an entry.
    size_t Position = 0;
};

class TagItemProps final : public ItemProps {
public:
    explicit TagItemProps(TagItem& owner) : Owner(owner) {}

    Common::String GetAttribute(const Common::String& name) override {
        return Owner.Element->GetAttribute(Narrow(name), Common::String());
    }
    void SetAttribute(const Common::String& name, const Common::String& value) override {
        Owner.Element->SetAttribute(Narrow(name), value);
        Owner.SetModified();
    }
    Common::String GetText() override {
        return Owner.Element->Text.empty() ? Common::String() : Owner.Element->Text.front();
    }
    void SetText(const Common::String& value) override {
        Owner.SetModified();
        if (Owner.Element->Text.empty())
            Owner.Element->Text.push_back(value);
        else
            Owner.Element->Text.front() = value;
    }

private:
    // Attribute names are ASCII: each unit keeps its low byte.
    static std::string Narrow(const Common::String& name) {
        std::string narrow;
        narrow.reserve(name.size());
        for (char16_t unit : name) {
            // The name ends at the first zero unit even when the string is longer: the units t, y,
            // 0, x give "ty".
            if (unit == 0)
                break;
            narrow.push_back(static_cast<char>(unit & 0xFF));
        }
        return narrow;
    }

    TagItem& Owner;
};

std::unique_ptr<ItemIterator> TagItem::GetIterator() {
    return std::make_unique<TagItemIterator>(*this);
}

std::unique_ptr<ItemProps> TagItem::GetProps() { return std::make_unique<TagItemProps>(*this); }

// Does not look for an entry of the same name; TryHoldChild lists the entries under the node's
// lock before it calls this.
Common::Error TagItem::CreateSubitem(ItemSort sort, const Common::String& name,
                                     std::unique_ptr<Item>& item) {
    auto* child = new xml_tag(sort == VALUE ? "value" : "key");
    child->SetAttribute("name", name);
    Element->AppendChild(child);
    SetModified();
    item = std::make_unique<TagItem>(child, Modified);
    return Common::Error();
}

}  // namespace

std::unique_ptr<Item> MakeTagItem(xml_tag* element, bool* modified) {
    return std::make_unique<TagItem>(element, modified);
}

// ---- Nodes --------------------------------------------------------------------------------

Node::Node(Common::String name, std::shared_ptr<Node> parent, std::unique_ptr<Item> item)
    : Name(std::move(name)), Parent(std::move(parent)), ItemPtr(std::move(item)) {
    COMMON_ASSERT(ItemPtr.get());
}

Node::~Node() {
    // The item goes first: a file's item writes its document back while the node above, which
    // Parent keeps alive, still stands.
    ItemPtr.reset();
}

std::shared_ptr<Node> MakeNode(Common::String name, std::shared_ptr<Node> parent,
                               std::unique_ptr<Item> item) {
    return std::make_shared<Node>(std::move(name), std::move(parent), std::move(item));
}

std::unique_ptr<NodeIterator> NodeIterator::Make(const std::shared_ptr<Node>& node) {
    if (!node)
        return nullptr;
    NodeLock lock(*node);
    if (!node->ItemPtr)
        return nullptr;
    std::unique_ptr<ItemIterator> itemItr = node->ItemPtr->GetIterator();
    if (!itemItr)
        return nullptr;
    return std::make_unique<NodeIterator>(node, std::move(itemItr));
}

NodeIterator::NodeIterator(std::shared_ptr<Node> node, std::unique_ptr<ItemIterator> itemItr)
    : Parent(std::move(node)), ItemItr(std::move(itemItr)) {
    COMMON_ASSERT(Parent);
    COMMON_ASSERT(ItemItr.get());
}

bool NodeIterator::IsValid() {
    if (!Parent || !ItemItr)
        return false;
    NodeLock lock(*Parent);
    // The item pointer is tested first because an item iterator may refer to its item, as
    // TagItemIterator does through Owner; once the item is released that reference dangles. The
    // other methods of this class test it before calling the iterator for the same reason.
    return Parent->ItemPtr && ItemItr->IsValid();
}

void NodeIterator::Next() {
    if (!Parent || !ItemItr)
        return;
    NodeLock lock(*Parent);
    if (Parent->ItemPtr)
        ItemItr->Next();
}

ItemSort NodeIterator::GetSort() {
    if (!Parent || !ItemItr)
        return KEY;
    NodeLock lock(*Parent);
    return Parent->ItemPtr ? ItemItr->GetSort() : KEY;
}

Common::String NodeIterator::GetName() {
    if (!Parent || !ItemItr)
        return Common::String();
    NodeLock lock(*Parent);
    return Parent->ItemPtr && ItemItr->IsValid() ? ItemItr->GetName() : Common::String();
}

std::unique_ptr<NodeProps> NodeProps::Make(const std::shared_ptr<Node>& node) {
    if (!node)
        return nullptr;
    // Locked by hand rather than with NodeLock because the lock outlives this function: on success
    // the NodeProps made below gives it up in its destructor. The path without properties has to
    // unlock here itself.
    node->Lock.Lock();
    std::unique_ptr<ItemProps> props = node->ItemPtr ? node->ItemPtr->GetProps() : nullptr;
    if (!props) {
        node->Lock.Unlock();
        return nullptr;
    }
    return std::make_unique<NodeProps>(node, std::move(props));
}

NodeProps::NodeProps(std::shared_ptr<Node> node, std::unique_ptr<ItemProps> props)
    : Parent(std::move(node)), ItemPropsPtr(std::move(props)) {
    COMMON_ASSERT(Parent);
    COMMON_ASSERT(ItemPropsPtr.get());
}

NodeProps::~NodeProps() {
    // The properties go before the lock that guards them is given up.
    ItemPropsPtr.reset();
    // Parent is a member, released only after this body ends, so the node and its mutex still
    // exist during the unlock.
    if (Parent)
        Parent->Lock.Unlock();
}

// ---- Tree operations ----------------------------------------------------------------------

Common::String MakeChildId(ItemSort sort, const Common::String& name) {
    if (!COMMON_ASSERT(sort == KEY || sort == VALUE))
        sort = VALUE;
    // The prefix keeps a key and a value of the same name apart: "Run" gives "kRun" or "vRun".
    // Spelling is kept, so cache lookups are case-sensitive, unlike NamesEqual.
    return (sort == KEY ? u"k" : u"v") + name;
}

bool NamesEqual(const Common::String& a, const Common::String& b) {
    Common::String upperA = a;
    Common::String upperB = b;
    Common::ToUpper(upperA);
    Common::ToUpper(upperB);
    return upperA == upperB;
}

void SplitFirst(const Common::String& text, char16_t separator, Common::String& first,
                Common::String& rest) {
    // With a backslash as separator, "Software\Test\App" is found at 8 and gives "Software" and
    // "Test\App". A trailing separator leaves rest empty, just as no separator does; a leading one
    // leaves first empty.
    const size_t at = text.find(separator);
    if (at == Common::String::npos) {
        first = text;
        rest.clear();
    } else {
        first = text.substr(0, at);
        rest = text.substr(at + 1);
    }
}

std::shared_ptr<Node> GetChild(Node& node, const Common::String& id) {
    auto it = node.Children.find(id);
    return it == node.Children.end() ? nullptr : it->second.lock();
}

void AddChild(Node& node, const Common::String& id, const std::shared_ptr<Node>& child) {
    COMMON_ASSERT(!GetChild(node, id));
    // Assigns rather than inserts, because an expired entry may still sit under this id and an
    // insertion would keep it.
    node.Children[id] = child;
}

// The cache is asked before the item is opened, so handles to one entry share a node, its item and
// its lock. The id uses the storage's spelling, not the caller's. If opening fails, nothing is
// cached and child stays as it was.
Common::Error GetOrCreateChildNode(const std::shared_ptr<Node>& node, ItemIterator& itr,
                                   std::shared_ptr<Node>& child) {
    const Common::String name = itr.GetName();
    const Common::String id = MakeChildId(itr.GetSort(), name);
    if (std::shared_ptr<Node> cached = GetChild(*node, id)) {
        child = std::move(cached);
        return Common::Error();
    }
    std::unique_ptr<Item> item;
    Common::Error error = itr.OpenItem(item);
    if (!error.IsSuccess())
        return error;
    std::shared_ptr<Node> made = MakeNode(name, node, std::move(item));
    AddChild(*node, id, made);
    child = std::move(made);
    return Common::Error();
}

Common::Error GetNode(NodeIterator& itr, std::shared_ptr<Node>& child) {
    const std::shared_ptr<Node>& node = itr.GetParent();
    if (!node || !itr.GetItemIterator())
        return MakeRegError(ErrorRegistryDeletedItems, COMMON_LINE_TAG, "GetNode");
    NodeLock lock(*node);
    if (!node->ItemPtr)
        return MakeRegError(ErrorRegistryDeletedItems, COMMON_LINE_TAG, "GetNode");
    ItemIterator& itemItr = *itr.GetItemIterator();
    // The entry may have been removed through another iterator since this one reached it.
    if (!itemItr.IsValid())
        return MakeRegError(ErrorRegistryDeletedEntry, COMMON_LINE_TAG, "GetNode");
    std::shared_ptr<Node> found;
    Common::Error error = GetOrCreateChildNode(node, itemItr, found);
    if (!error.IsSuccess())
        return error;
    {
        // A cached node can outlive its item while a client still holds it. This lock is taken
        // with the parent's already held, which keeps the parent-before-child order.
        NodeLock childLock(*found);
        if (!found->ItemPtr)
            return MakeRegError(ErrorRegistryDeletedEntry, COMMON_LINE_TAG, "GetNode");
    }
    child = std::move(found);
    return Common::Error();
}

Common::Error TryHoldChild(const std::shared_ptr<Node>& node, ItemSort sort,
                           const Common::String& name, std::shared_ptr<Node>& child,
                           bool& existed) {
    const Common::String wanted = MakeChildId(sort, name);
    // Held from the search through creation and caching, so two callers asking for the same
    // missing name cannot both create it.
    NodeLock lock(*node);
    std::unique_ptr<ItemIterator> itemItr = node->ItemPtr ? node->ItemPtr->GetIterator() : nullptr;
    if (!itemItr)
        return MakeRegError(ErrorRegistryDeletedItems, COMMON_LINE_TAG, "TryHoldChild");
    for (; itemItr->IsValid(); itemItr->Next()) {
        // Comparing whole ids checks sort and name at once: a wanted "kRUN" matches the stored key
        // "Run" but not a value "Run", since K and V differ.
        if (NamesEqual(MakeChildId(itemItr->GetSort(), itemItr->GetName()), wanted)) {
            existed = true;
            return GetOrCreateChildNode(node, *itemItr, child);
        }
    }
    std::unique_ptr<Item> item;
    Common::Error error = node->ItemPtr->CreateSubitem(sort, name, item);
    if (!error.IsSuccess())
        return error;
    std::shared_ptr<Node> made = MakeNode(name, node, std::move(item));
    AddChild(*node, wanted, made);
    existed = false;
    child = std::move(made);
    return Common::Error();
}

// For the key path "Software\Test", the first pass finds the key "Software" and steps into its
// node through GetNode; the second finds "Test" with rest empty and returns that iterator without
// opening the entry. The iterator holds the node it walks, so it stays usable after the local
// references are gone.
std::unique_ptr<NodeIterator> FindItem(const std::shared_ptr<Node>& node, ItemSort sort,
                                       const Common::String& path) {
    std::shared_ptr<Node> current = node;
    Common::String rest = path;
    while (current) {
        Common::String name;
        SplitFirst(Common::String(rest), u'\\', name, rest);
        COMMON_ASSERT(!name.empty());
        if (!rest.empty() && sort == VALUE) {
            // Only the last component may name a value; a value name never holds a backslash.
            return nullptr;
        }
        const ItemSort wanted = rest.empty() ? sort : KEY;
        std::unique_ptr<NodeIterator> itr = NodeIterator::Make(current);
        if (!itr)
            return nullptr;
        bool found = false;
        for (; itr->IsValid(); itr->Next()) {
            if (itr->GetSort() == wanted && NamesEqual(itr->GetName(), name)) {
                found = true;
                break;
            }
        }
        if (!found)
            return nullptr;
        if (rest.empty())
            return itr;
        std::shared_ptr<Node> next;
        if (!GetNode(*itr, next).IsSuccess())
            return nullptr;
        current = std::move(next);
    }
    return nullptr;
}

Common::Error Delete(NodeIterator& itr) {
    const std::shared_ptr<Node>& node = itr.GetParent();
    if (!node || !itr.GetItemIterator())
        return MakeRegError(ErrorRegistryDeletedItems, COMMON_LINE_TAG, "Delete");
    NodeLock lock(*node);
    if (!node->ItemPtr)
        return MakeRegError(ErrorRegistryDeletedItems, COMMON_LINE_TAG, "Delete");
    ItemIterator& itemItr = *itr.GetItemIterator();
    if (!itemItr.IsValid())
        return MakeRegError(ErrorRegistryDeletedEntry, COMMON_LINE_TAG, "Delete");
    // A storage that cannot delete is asked before anything below the entry is released, so a
    // refusal leaves open handles and unsaved changes below it as they were.
    if (!itemItr.CanDelete())
        return MakeRegError(ErrorRegistryNotSupported, COMMON_LINE_TAG, "Delete");
    std::shared_ptr<Node> child =
        GetChild(*node, MakeChildId(itemItr.GetSort(), itemItr.GetName()));
    // Without a live cached child there is nothing below to release: a deeper node in use would
    // keep its parents, and so this child, alive.
    if (child) {
        {
            NodeLock childLock(*child);
            if (!child->ItemPtr)
                return MakeRegError(ErrorRegistryDeletedItems, COMMON_LINE_TAG, "Delete");
        }
        // Must come before the storage deletes the entry, since items below may point into what is
        // about to be freed. The parent's lock stays held, so no new child node can be made for
        // the entry in between.
        ReleaseItems(*child);
    }
    return itemItr.Delete();
}

void ReleaseItems(Node& node) {
    NodeLock lock(node);
    if (!node.ItemPtr)
        return;
    // Expired entries are skipped. Destroying a node does not alter its parent's map, so the loop
    // stays valid even if the last reference to a child goes here.
    for (auto& entry : node.Children) {
        if (std::shared_ptr<Node> child = entry.second.lock())
            ReleaseItems(*child);
    }
    // Told before it is destroyed, because an item may write its document back on destruction and
    // would otherwise store what is being deleted.
    node.ItemPtr->MarkDeleted();
    node.ItemPtr.reset();
}

}  // namespace Common::Registry
