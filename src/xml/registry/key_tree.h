#pragma once
// The registry's key tree. Every key or value a client has reached is a `Node`: it knows its
// name and parent, caches the child nodes in use (weakly) and owns the `Item` that stores the
// entry and lists its children (in-memory keys, directory keys, registry files and the elements
// of a file's document are the kinds of item). The free functions below look entries up
// case-insensitively, create and delete them; the key and value handles are built on them.
// Nodes are shared (std::shared_ptr); a node keeps its parent alive. Thread contract: each
// node's recursive lock guards its item pointer, its child cache and every call into its item
// and the item's iterators and properties; locks are taken parent before child.
#include "common/error.h"
#include "common/mutex.h"
#include "common/non_copyable.h"
#include "common/string.h"

#include <cstdint>
#include <map>
#include <memory>

class xml_tag;

namespace Common::Registry {

// Errors are the registry's own (registry.h), made by MakeRegError (registry_value_text.h).

// The two kinds of entry.
enum ItemSort : int { KEY = 0, VALUE = 1 };

class ItemIterator;
class ItemProps;

// The storage of one entry. Made and owned by the entry's node (or, before the node exists, by
// whoever created it); called only under that node's lock.
class Item : public Common::NonCopyable {
public:
    // An iterator over the entries, standing on the first; null when the item cannot be listed.
    virtual std::unique_ptr<ItemIterator> GetIterator() = 0;
    // The entry's attributes and text; null when the item has none (a value's item always has).
    virtual std::unique_ptr<ItemProps> GetProps() = 0;
    // The storage is being deleted: nothing may be written back from now on.
    virtual void MarkDeleted() = 0;
    // Creates a new entry of that sort and name in the storage and hands out its item.
    virtual Common::Error CreateSubitem(ItemSort sort, const Common::String& name,
                                        std::unique_ptr<Item>& item) = 0;
};

// Walks the entries of one item. An item iterator may outlive its item (the node's item is
// released while an iterator over it exists): the tree then no longer calls it, and its
// destructor must not touch the item.
class ItemIterator : public Common::NonCopyable {
public:
    virtual void Next() = 0;
    // True while standing on an entry.
    virtual bool IsValid() = 0;
    virtual Common::String GetName() = 0;
    virtual ItemSort GetSort() = 0;
    // An item for the current entry.
    virtual Common::Error OpenItem(std::unique_ptr<Item>& item) = 0;
    // Removes the current entry from the storage.
    virtual Common::Error Delete() = 0;
    // False when the storage never removes entries of this item (in-memory keys): the tree then
    // refuses a deletion with 0xBE0060 before it releases anything below the entry.
    virtual bool CanDelete() { return true; }
};

// The attributes and the text of one entry. Attribute names are ASCII.
class ItemProps : public Common::NonCopyable {
public:
    // The attribute's value, the empty text when it is absent.
    virtual Common::String GetAttribute(const Common::String& name) = 0;
    virtual void SetAttribute(const Common::String& name, const Common::String& value) = 0;
    // The entry's text (the text in front of its first child), the empty text when none.
    virtual Common::String GetText() = 0;
    virtual void SetText(const Common::String& value) = 0;
};

// An item over an element of a file's document: its entries are the element's child elements,
// named by their attribute "name"; a child element named exactly "value" is a VALUE, any other
// a KEY. The element belongs to the document; every change sets *modified (the flag of the
// file's item, which every element item of that document shares).
std::unique_ptr<Item> MakeTagItem(xml_tag* element, bool* modified);

// One node of the tree. Always made by MakeNode and held through std::shared_ptr.
class Node : public std::enable_shared_from_this<Node> {
public:
    // Use MakeNode. A null item is reported ("ItemPtr.get()").
    Node(Common::String name, std::shared_ptr<Node> parent, std::unique_ptr<Item> item);
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Destroys the item first (a file's item writes its document back then).
    ~Node();

    // The name the storage reports for the entry, or the name it was created with; "root" for
    // a registry's root.
    const Common::String Name;
    // Empty for the root.
    const std::shared_ptr<Node> Parent;
    // The child nodes in use by child id (MakeChildId). Entries are replaced, never removed.
    // Guarded by Lock.
    std::map<Common::String, std::weak_ptr<Node>> Children;
    Mutex Lock;
    // The storage; null once the node has been deleted (ReleaseItems). Guarded by Lock.
    std::unique_ptr<Item> ItemPtr;
};

std::shared_ptr<Node> MakeNode(Common::String name, std::shared_ptr<Node> parent,
                               std::unique_ptr<Item> item);

// Holds a node's lock for its lifetime.
class NodeLock {
public:
    explicit NodeLock(Node& node) : Locked(node.Lock) { Locked.Lock(); }
    ~NodeLock() { Locked.Unlock(); }
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;

private:
    Mutex& Locked;
};

// Walks the entries of one node; every step takes the node's lock. Once the node's item has
// been released, IsValid answers false, GetSort KEY, GetName the empty text, and Next does
// nothing.
class NodeIterator : public Common::NonCopyable {
public:
    // Over node, standing on its first entry; null when the node is deleted or its item cannot
    // be listed.
    static std::unique_ptr<NodeIterator> Make(const std::shared_ptr<Node>& node);
    // Prefer Make. Without a node or an item iterator reports "Parent" / "ItemItr.get()".
    NodeIterator(std::shared_ptr<Node> node, std::unique_ptr<ItemIterator> itemItr);

    bool IsValid();
    void Next();
    ItemSort GetSort();
    Common::String GetName();

    const std::shared_ptr<Node>& GetParent() const { return Parent; }
    // Call only under the node's lock, and only while the node's item is not null.
    ItemIterator* GetItemIterator() const { return ItemItr.get(); }

private:
    std::shared_ptr<Node> Parent;
    std::unique_ptr<ItemIterator> ItemItr;
};

// Access to one node's properties: holds the node's lock from Make until destruction, so a
// value is read or written as a whole.
class NodeProps : public Common::NonCopyable {
public:
    // Null when the node is deleted or its item has no properties (the lock is not kept then).
    static std::unique_ptr<NodeProps> Make(const std::shared_ptr<Node>& node);
    // Prefer Make; takes over the node's lock, which the caller has taken once. Without a node
    // or properties reports "parent" / "ItemPropsPtr.get()".
    NodeProps(std::shared_ptr<Node> node, std::unique_ptr<ItemProps> props);
    ~NodeProps() override;

    ItemProps* operator->() const { return ItemPropsPtr.get(); }
    ItemProps& operator*() const { return *ItemPropsPtr; }

private:
    std::shared_ptr<Node> Parent;
    std::unique_ptr<ItemProps> ItemPropsPtr;
};

// "k" for KEY or "v" for VALUE, then the name. Another sort is reported
// ("sort == KEY || sort == VALUE") and taken as VALUE.
Common::String MakeChildId(ItemSort sort, const Common::String& name);

// Both sides upper-cased (a failure of the case mapping is ignored), then compared unit by unit.
bool NamesEqual(const Common::String& a, const Common::String& b);

// Splits text at the first separator; without one, first is the whole text and rest empty.
void SplitFirst(const Common::String& text, char16_t separator, Common::String& first,
                Common::String& rest);

// The live cached child under id, or null (an expired entry counts as none). Under node's lock.
std::shared_ptr<Node> GetChild(Node& node, const Common::String& id);
// Registers child in node's cache under id ("!GetChild(id)" is reported when a live child is
// there already). Under node's lock.
void AddChild(Node& node, const Common::String& id, const std::shared_ptr<Node>& child);
// The node of the entry itr stands on: the cached one, or a new one over the entry's item.
// Under node's lock.
Common::Error GetOrCreateChildNode(const std::shared_ptr<Node>& node, ItemIterator& itr,
                                   std::shared_ptr<Node>& child);
// The node of the entry a node iterator stands on. 0xBE0064 when the iterator's node is
// deleted, 0xBE0065 when the entry's cached node is deleted or the iterator stands on nothing.
Common::Error GetNode(NodeIterator& itr, std::shared_ptr<Node>& child);
// Opens the child of that sort and name (case-insensitively), creating it in the storage when
// there is none; existed tells which. 0xBE0064 when the node is deleted or cannot be listed;
// the storage's error when it cannot create.
Common::Error TryHoldChild(const std::shared_ptr<Node>& node, ItemSort sort,
                           const Common::String& name, std::shared_ptr<Node>& child,
                           bool& existed);
// Walks a backslash path of keys (the last component a value when sort is VALUE) and answers
// a node iterator standing on the entry; null when anything on the way is missing or cannot be
// opened.
std::unique_ptr<NodeIterator> FindItem(const std::shared_ptr<Node>& node, ItemSort sort,
                                       const Common::String& path);
// Removes the entry itr stands on with everything below it: open nodes below it are released
// (they behave as deleted from then on) and the storage removes the entry. A storage that
// never deletes is asked first, so a refused deletion (0xBE0060) leaves every node intact.
// 0xBE0064 when the iterator's node or the entry's cached node is deleted.
Common::Error Delete(NodeIterator& itr);
// Releases the item of node and of every live node below it (children first): each item is
// told MarkDeleted and destroyed. The nodes live on as deleted nodes.
void ReleaseItems(Node& node);

}  // namespace Common::Registry
