// The registry key tree over test storage: an in-memory key that never deletes, holding
// "file" keys whose entries are the elements of a document (the element items). The file keys
// log what a registry file would do: write back when released with changes, nothing when deleted.
#include "common/assertion.h"
#include "xml/registry/key_tree.h"
#include "xml/registry/registry_value_text.h"
#include "xml/xml_tag.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Common::Registry;

using Log = std::vector<std::string>;

// A key stored as one document: entries are the document's elements; releasing the item with
// changes "saves" it (logged), a deleted one never does.
class FileItem final : public Item {
public:
    // MakeTagItem gets the address of Modified, so changes made through the element items reach
    // this flag without passing through FileItem again. Modified is declared before Root, so it is
    // initialised first and destroyed last, and the pointer stays valid for Root's whole life.
    FileItem(std::string name, xml_tag* document, Log* log)
        : Name(std::move(name)), Events(log),
          Root(MakeTagItem(document, &Modified)) {}
    // The destructor body runs while Modified and Name are still alive, so this is the one place
    // where the write-back is decided. An item that was changed and then marked deleted logs no
    // save.
    ~FileItem() override {
        if (Modified && !Deleted)
            Events->push_back("save " + Name);
    }
    std::unique_ptr<ItemIterator> GetIterator() override { return Root->GetIterator(); }
    std::unique_ptr<ItemProps> GetProps() override { return Root->GetProps(); }
    // Only the flag and the log entry are set here; Root is not told, and the document's elements
    // stay as they are.
    void MarkDeleted() override {
        Deleted = true;
        Events->push_back("deleted " + Name);
    }
    Common::Error CreateSubitem(ItemSort sort, const Common::String& name,
                                std::unique_ptr<Item>& item) override {
        return Root->CreateSubitem(sort, name, item);
    }

    // FileItem never sets this itself; it is written through the pointer given to MakeTagItem.
    bool Modified = false;

private:
    std::string Name;
    Log* Events;
    bool Deleted = false;
    std::unique_ptr<Item> Root;
};

// An in-memory key listing fixed file keys; it creates and deletes nothing.
class MemItem final : public Item {
public:
    // Names and their documents; the documents outlive the item.
    using Files = std::vector<std::pair<Common::String, xml_tag*>>;
    // Both pointers are borrowed. In the fixture they point to members declared before Root, which
    // therefore outlive this item.
    MemItem(const Files* files, Log* log) : Entries(files), Events(log) {}

    class Iterator final : public ItemIterator {
    public:
        // Holds a reference to the key, so the iterator must not outlive the MemItem that made it.
        explicit Iterator(MemItem& owner) : Owner(owner) {}
        void Next() override { ++Position; }
        // With the fixture's two files, positions 0 and 1 are valid and 2 is the end. GetName and
        // OpenItem index the list unchecked, so this has to hold before either is called.
        bool IsValid() override { return Position < Owner.Entries->size(); }
        Common::String GetName() override { return (*Owner.Entries)[Position].first; }
        ItemSort GetSort() override { return KEY; }
        // Each call makes a fresh FileItem over the same document, with Modified false again.
        // Nothing here prevents two items for one file; sharing a single open item is left to the
        // nodes of the key tree.
        Common::Error OpenItem(std::unique_ptr<Item>& item) override {
            const auto& [name, document] = (*Owner.Entries)[Position];
            item = std::make_unique<FileItem>(Common::ToUtf8(name), document, Owner.Events);
            return Common::Error();
        }
        // This refusal is what RefusedDeletionLeavesEverythingIntact relies on: the storage says
        // no, and the tree has to leave its open nodes alone.
        Common::Error Delete() override {
            return MakeRegError(Common::ErrorRegistryNotSupported, COMMON_LINE_TAG, "Delete");
        }
        bool CanDelete() override { return false; }

    private:
        MemItem& Owner;
        size_t Position = 0;
    };

    std::unique_ptr<ItemIterator> GetIterator() override { return std::make_unique<Iterator>(*this); }
    std::unique_ptr<ItemProps> GetProps() override { return nullptr; }
    void MarkDeleted() override { Events->push_back("deleted mem"); }
    Common::Error CreateSubitem(ItemSort, const Common::String&, std::unique_ptr<Item>&) override {
        return MakeRegError(Common::ErrorRegistryNotSupported, COMMON_LINE_TAG, "CreateSubitem");
    }

private:
    const Files* Entries;
    Log* Events;
};

// A null name leaves the attribute out altogether, which differs from an empty name. The new
// element is returned so that calls can nest, as for a value inside "Deep".
xml_tag* Element(xml_tag* parent, const std::string& element, const char16_t* name,
                 const char16_t* text = u"") {
    auto* tag = new xml_tag(element);
    if (name)
        tag->SetAttribute("name", name);
    tag->Text[0] = text;
    parent->AppendChild(tag);
    return tag;
}

class KeyTreeTest : public ::testing::Test {
protected:
    // Builds KRV with the key "Settings" first (value "Protocol", then key "Deep" holding "Leaf")
    // and the value "Version" second; tests rely on this order when they index Children. The
    // quotes are part of the stored value text. Files is filled before the root item is made,
    // because that item keeps a pointer to it.
    KeyTreeTest() {
        xml_tag* settings = Element(&Krv, "key", u"Settings");
        Element(settings, "value", u"Protocol", u"\"sqlite-v2\"");
        Element(Element(settings, "key", u"Deep"), "value", u"Leaf", u"\"1\"");
        Element(&Krv, "value", u"Version", u"\"3\"");
        Files = {{u"KRV", &Krv}, {u"Other", &Other}};
        Root = MakeNode(u"root", nullptr, std::make_unique<MemItem>(&Files, &Events));
    }

    // A missing path and an entry that cannot be opened both give nullptr, so tests that care
    // about the error code call GetNode themselves.
    std::shared_ptr<Node> Open(const std::shared_ptr<Node>& from, const Common::String& path) {
        std::unique_ptr<NodeIterator> itr = FindItem(from, KEY, path);
        std::shared_ptr<Node> node;
        if (!itr || !GetNode(*itr, node).IsSuccess())
            return nullptr;
        return node;
    }

    static Common::String Text(const std::shared_ptr<Node>& node) {
        std::unique_ptr<NodeProps> props = NodeProps::Make(node);
        return props ? (*props)->GetText() : u"<none>";
    }

    // Order matters: Root is declared last and so destroyed first. Releasing it can destroy file
    // items, which still write to Events and refer to the documents.
    xml_tag Krv{"registry"};
    xml_tag Other{"registry"};
    MemItem::Files Files;
    Log Events;
    std::shared_ptr<Node> Root;
};

TEST_F(KeyTreeTest, LookupIgnoresCaseAndKeepsTheStoredSpelling) {
    for (const char16_t* path : {u"KRV\\Settings", u"krv\\settings", u"Krv\\SETTINGS"}) {
        std::shared_ptr<Node> settings = Open(Root, path);
        ASSERT_NE(settings, nullptr) << Common::ToUtf8(path);
        EXPECT_EQ(settings->Name, u"Settings");
    }
    // The node returned by Open is a temporary, so after this statement the iterator alone has to
    // keep the entry usable.
    std::unique_ptr<NodeIterator> value = FindItem(Open(Root, u"krv\\settings"), VALUE, u"PROTOCOL");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetName(), u"Protocol");
    // A value is never reached through a path, and keys and values do not stand for each other.
    EXPECT_EQ(FindItem(Root, VALUE, u"KRV\\Version"), nullptr);
    EXPECT_EQ(FindItem(Open(Root, u"KRV"), KEY, u"Version"), nullptr);
    // A missing component in the middle of a path ends the search with no iterator, just as a
    // missing last one does.
    EXPECT_EQ(FindItem(Root, KEY, u"KRV\\Missing\\Deep"), nullptr);
}

TEST_F(KeyTreeTest, OneNodePerOpenEntry) {
    std::shared_ptr<Node> first = Open(Root, u"KRV\\Settings");
    std::shared_ptr<Node> second = Open(Root, u"krv\\SETTINGS");
    EXPECT_EQ(first, second);
    std::shared_ptr<Node> held;
    bool existed = false;
    // TryHoldChild finds an entry that is already open, so it reports existed and hands out the
    // same node instead of creating "settings" anew.
    ASSERT_TRUE(TryHoldChild(Open(Root, u"KRV"), KEY, u"settings", held, existed).IsSuccess());
    EXPECT_TRUE(existed);
    EXPECT_EQ(held, first);

    // A change through one is seen through the other at once.
    std::shared_ptr<Node> valueA, valueB;
    ASSERT_TRUE(TryHoldChild(first, VALUE, u"protocol", valueA, existed).IsSuccess());
    ASSERT_TRUE(TryHoldChild(second, VALUE, u"PROTOCOL", valueB, existed).IsSuccess());
    ASSERT_EQ(valueA, valueB);
    NodeProps::Make(valueA)->operator->()->SetText(u"\"postgresql\"");
    EXPECT_EQ(Text(valueB), u"\"postgresql\"");
}

TEST_F(KeyTreeTest, ReleasedEntriesGetNewNodesAndChangedFilesAreSaved) {
    std::weak_ptr<Node> old;
    {
        // Only this block holds nodes below the root. At its end the last references to Settings
        // and to its parent KRV go, which destroys the file item and triggers the save.
        std::shared_ptr<Node> settings = Open(Root, u"KRV\\Settings");
        old = settings;
        std::shared_ptr<Node> made;
        // Starts as true so that the check below proves the call really set it to false.
        bool existed = true;
        ASSERT_TRUE(TryHoldChild(settings, VALUE, u"Added", made, existed).IsSuccess());
        EXPECT_FALSE(existed);
        EXPECT_EQ(made->Name, u"Added");
    }
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(Events, (Log{"save KRV"}));

    // The cache entry is replaced (no "!GetChild(id)" report) and the value added is there.
    std::shared_ptr<Node> again = Open(Root, u"krv\\settings");
    ASSERT_NE(again, nullptr);
    std::unique_ptr<NodeIterator> added = FindItem(again, VALUE, u"added");
    ASSERT_NE(added, nullptr);
    // Settings is the document's first child, and the added value was appended after "Protocol"
    // and "Deep".
    EXPECT_EQ(Krv.Children[0]->Children.back()->Name, "value");
    EXPECT_EQ(Krv.Children[0]->Children.back()->GetAttribute("name", u""), u"Added");
}

TEST_F(KeyTreeTest, ElementItemsListEveryChildElement) {
    Element(&Other, "value", u"Name", u"first");
    Element(&Other, "value", u"NAME", u"second");
    Element(&Other, "item", u"Listed");
    // An element without a name attribute is still listed, under an empty name. The "item" element
    // above shows that a tag other than "value" counts as a key.
    Element(&Other, "key", nullptr);
    std::unique_ptr<NodeIterator> itr = NodeIterator::Make(Open(Root, u"Other"));
    ASSERT_NE(itr, nullptr);
    std::vector<std::pair<ItemSort, Common::String>> seen;
    for (; itr->IsValid(); itr->Next())
        seen.emplace_back(itr->GetSort(), itr->GetName());
    EXPECT_EQ(seen, (std::vector<std::pair<ItemSort, Common::String>>{
                        {VALUE, u"Name"}, {VALUE, u"NAME"}, {KEY, u"Listed"}, {KEY, u""}}));
    // Names differing only in case: the first in document order is found.
    std::shared_ptr<Node> value;
    ASSERT_TRUE(GetNode(*FindItem(Open(Root, u"Other"), VALUE, u"name"), value).IsSuccess());
    EXPECT_EQ(Text(value), u"first");
}

TEST_F(KeyTreeTest, DeletionReleasesTheSubtree) {
    std::shared_ptr<Node> krv = Open(Root, u"KRV");
    std::shared_ptr<Node> settings = Open(krv, u"Settings");
    std::shared_ptr<Node> deep = Open(settings, u"deep");
    std::shared_ptr<Node> leaf;
    ASSERT_TRUE(GetNode(*FindItem(deep, VALUE, u"leaf"), leaf).IsSuccess());
    // Taken before the deletion to show what an iterator does once its parent node has lost its
    // item.
    std::unique_ptr<NodeIterator> before = NodeIterator::Make(settings);
    ASSERT_TRUE(before->IsValid());

    std::unique_ptr<NodeIterator> entry = FindItem(krv, KEY, u"SETTINGS");
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(Delete(*entry).IsSuccess());

    // The element is gone with its descendants; the document is marked changed.
    ASSERT_EQ(Krv.Children.size(), 1u);
    // Settings was child 0, so "Version" has moved up into its place.
    EXPECT_EQ(Krv.Children[0]->GetAttribute("name", u""), u"Version");
    // Every open node below behaves as deleted, and keeps its name.
    for (const auto& node : {settings, deep, leaf})
        EXPECT_EQ(node->ItemPtr, nullptr) << Common::ToUtf8(node->Name);
    EXPECT_EQ(deep->Name, u"Deep");
    EXPECT_EQ(NodeProps::Make(leaf), nullptr);
    EXPECT_EQ(NodeIterator::Make(settings), nullptr);
    EXPECT_FALSE(before->IsValid());
    // On a dead iterator GetSort falls back to KEY and Next does nothing harmful; neither may
    // touch the released item.
    EXPECT_EQ(before->GetSort(), KEY);
    before->Next();
    EXPECT_EQ(FindItem(deep, VALUE, u"Leaf"), nullptr);
    std::shared_ptr<Node> child;
    bool existed = false;
    EXPECT_EQ(TryHoldChild(settings, KEY, u"New", child, existed).GetCode(),
              Common::ErrorRegistryDeletedItems);
    EXPECT_EQ(Delete(*before).GetCode(), Common::ErrorRegistryDeletedItems);
    EXPECT_EQ(GetNode(*before, child).GetCode(), Common::ErrorRegistryDeletedItems);
    EXPECT_EQ(Open(krv, u"Settings"), nullptr);
    // Deleting an element inside the document is a change to the file, not a deletion of it, so no
    // "deleted KRV" appears. The save is still to come because krv keeps the file item alive.
    EXPECT_TRUE(Events.empty());
    // Every holder has to go, iterators included, before the file item is certain to be released
    // and the log can show its single save.
    entry.reset();
    before.reset();
    leaf.reset();
    deep.reset();
    settings.reset();
    krv.reset();
    EXPECT_EQ(Events, (Log{"save KRV"}));
}

TEST_F(KeyTreeTest, RefusedDeletionLeavesEverythingIntact) {
    std::shared_ptr<Node> krv = Open(Root, u"KRV");
    std::shared_ptr<Node> value;
    ASSERT_TRUE(GetNode(*FindItem(krv, VALUE, u"Version"), value).IsSuccess());
    // Marks the document as modified, so the test can show that a refused deletion neither loses
    // the change nor saves it early.
    NodeProps::Make(value)->operator->()->SetText(u"\"4\"");  // an unsaved change

    std::unique_ptr<NodeIterator> entry = FindItem(Root, KEY, u"krv");
    ASSERT_NE(entry, nullptr);
    const Common::Error refused = Delete(*entry);
    EXPECT_EQ(refused.GetCode(), Common::ErrorRegistryNotSupported);
    EXPECT_EQ(Common::ToUtf8(refused.GetMessage()), "This operation on Linux registry is not supported.");

    EXPECT_NE(krv->ItemPtr, nullptr);
    EXPECT_NE(value->ItemPtr, nullptr);
    EXPECT_EQ(Text(value), u"\"4\"");
    // Comparing pointers shows that the node is still the registered one, not a new node over a
    // second file item.
    EXPECT_EQ(Open(Root, u"KRV"), krv);
    EXPECT_TRUE(Events.empty());
    value.reset();
    krv.reset();
    EXPECT_EQ(Events, (Log{"save KRV"}));
}

TEST_F(KeyTreeTest, EntryWhoseNodeWasReleasedIsADeletedEntry) {
    std::shared_ptr<Node> krv = Open(Root, u"KRV");
    std::shared_ptr<Node> settings = Open(krv, u"Settings");
    // Takes the item from the node while the test still holds the node, without deleting anything
    // from the storage.
    ReleaseItems(*settings);
    std::shared_ptr<Node> node;
    // The parent is alive and only the entry's own node is empty, hence DeletedEntry. GetNode
    // through an iterator whose parent was released gives DeletedItems instead, as in
    // DeletionReleasesTheSubtree.
    EXPECT_EQ(GetNode(*FindItem(krv, KEY, u"Settings"), node).GetCode(),
              Common::ErrorRegistryDeletedEntry);
    EXPECT_EQ(Delete(*FindItem(krv, KEY, u"Settings")).GetCode(), Common::ErrorRegistryDeletedItems);
    EXPECT_EQ(Krv.Children.size(), 2u);  // the storage still has it
}

TEST(KeyTreeHelpers, SplitFirstAndChildIds) {
    // The split is at the first separator only: "a\b\c" gives "a" and "b\c". A trailing separator
    // leaves an empty rest, so "x\" yields the same as plain "x" would.
    struct Case {
        const char16_t* Text;
        const char16_t* First;
        const char16_t* Rest;
    } cases[] = {{u"a\\b\\c", u"a", u"b\\c"}, {u"abc", u"abc", u""}, {u"\\x", u"", u"x"},
                 {u"x\\", u"x", u""}, {u"", u"", u""}};
    for (const Case& c : cases) {
        // Filled beforehand to show that both outputs are overwritten, even when the result is
        // empty.
        Common::String first = u"junk", rest = u"junk";
        SplitFirst(c.Text, u'\\', first, rest);
        EXPECT_EQ(first, c.First);
        EXPECT_EQ(rest, c.Rest);
    }
    // The prefix letter keeps a key and a value of the same name apart as children of one node.
    EXPECT_EQ(MakeChildId(KEY, u"Name"), u"kName");
    EXPECT_EQ(MakeChildId(VALUE, u"Name"), u"vName");
    // The comparison must fold case fully, since the sharp s matches "SS": six characters equal
    // seven here. Comparing lengths first or folding character by character would fail this.
    EXPECT_TRUE(NamesEqual(u"stra\u00dfe", u"STRASSE"));
    EXPECT_FALSE(NamesEqual(u"a", u"b"));
}

}  // namespace
