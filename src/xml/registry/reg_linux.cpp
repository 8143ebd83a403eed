// The key and value handles and their iterators over the key tree. A handle holds one shared
// reference to its node; every operation takes the node's lock through the tree functions.
#include "common/assertion.h"
#include "xml/registry/registry_handles.h"
#include "xml/registry/registry_value_text.h"

namespace Common::Registry {

namespace {

// Lets CreateValue and CreateSubkey take a null name as the empty one. The open and delete calls
// reject null before any lookup.
String TextOf(const char16_t* text) { return text ? String(text) : String(); }

// Caches neither type nor text. GetValue and SetValue each make a fresh NodeProps, so a failure to
// get one surfaces per call and not when the handle is built.
class RegValueImpl final : public RegValue {
public:
    explicit RegValueImpl(std::shared_ptr<Node> node) : NodePtr(std::move(node)) {
        COMMON_ASSERT(NodePtr);
    }

    Error GetValue(RegistryValue& value, bool) override {
        std::unique_ptr<NodeProps> props = NodeProps::Make(NodePtr);
        if (!props)
            return MakeRegError(ErrorRegistryReadValue, COMMON_LINE_TAG, "GetValue");
        // Undoes the quotes that SetValue puts around the text.
        const String text = UnquoteRegistryText((*props)->GetText());
        const String type = (*props)->GetAttribute(u"type");
        // Type and text are local strings by now, so the props can go before parsing, which needs
        // nothing from the node.
        props.reset();
        // Parsing goes into a local, and value is assigned only after success, so a failed parse
        // cannot leave it half changed.
        RegistryValue parsed;
        Error error = ParseRegistryValue(type, text, parsed);
        if (!error.IsSuccess())
            return error;
        value = std::move(parsed);
        return Error();
    }

    Error SetValue(const RegistryValue& value) override {
        // Type and text are replaced through one props object. The text form is stored between
        // double quotes, so abc is kept as "abc".
        std::unique_ptr<NodeProps> props = NodeProps::Make(NodePtr);
        if (!props)
            return MakeRegError(ErrorRegistryReadValue, COMMON_LINE_TAG, "SetValue");
        (*props)->SetAttribute(u"type", RegistryTypeName(value));
        (*props)->SetText(u"\"" + RegistryValueText(value) + u"\"");
        return Error();
    }

    Error GetName(String& name) override {
        // Read straight from the node without NodeProps, so the name is still available when
        // GetValue would fail for lack of props.
        name = NodePtr ? NodePtr->Name : String();
        return Error();
    }

private:
    std::shared_ptr<Node> NodePtr;
};

// Folds a missing iterator and a failed GetNode into null. The error itself is dropped, so callers
// can only tell that there is no handle.
std::shared_ptr<Node> OpenCurrentNode(const std::unique_ptr<NodeIterator>& itr) {
    if (!itr)
        return nullptr;
    std::shared_ptr<Node> node;
    return GetNode(*itr, node).IsSuccess() ? node : nullptr;
}

// Moves the iterator onto the next entry of sort, starting at the current one.
void SkipTo(NodeIterator& itr, ItemSort sort) {
    // Does not move when the current entry already matches. With the entries value, key, key and
    // sort KEY, a fresh iterator stops at the second entry, and a further call would stay there.
    while (itr.IsValid() && itr.GetSort() != sort)
        itr.Next();
}

// The wrapped iterator walks keys and values mixed. After construction and after each Next it
// stands on a KEY entry or is no longer valid, which is why IsValid needs no check of the sort.
class KeyIteratorImpl final : public RegKey::KeyIterator {
public:
    explicit KeyIteratorImpl(std::unique_ptr<NodeIterator> itr) : NodeItr(std::move(itr)) {
        COMMON_ASSERT(NodeItr.get());
        // COMMON_ASSERT can return after a failure, so null is tested again here and in the other
        // methods.
        if (NodeItr)
            SkipTo(*NodeItr, KEY);
    }
    void Next() override {
        if (!NodeItr)
            return;
        // The step must come first: SkipTo alone would stay on the current subkey, and a loop over
        // the iterator would never end.
        NodeItr->Next();
        SkipTo(*NodeItr, KEY);
    }
    bool IsValid() override { return NodeItr && NodeItr->IsValid(); }
    std::unique_ptr<RegKey> OpenCurrent() override {
        std::shared_ptr<Node> node = OpenCurrentNode(NodeItr);
        // RegKeyImpl is defined further down, so the handle is built through MakeRegKey.
        return node ? MakeRegKey(std::move(node)) : nullptr;
    }
    std::unique_ptr<RegKey> Open() override { return OpenCurrent(); }

private:
    std::unique_ptr<NodeIterator> NodeItr;
};

// Keeps the same rule as KeyIteratorImpl, with VALUE entries as the ones it stops at.
class ValueIteratorImpl final : public RegKey::ValueIterator {
public:
    explicit ValueIteratorImpl(std::unique_ptr<NodeIterator> itr) : NodeItr(std::move(itr)) {
        COMMON_ASSERT(NodeItr.get());
        if (NodeItr)
            SkipTo(*NodeItr, VALUE);
    }
    void Next() override {
        if (!NodeItr)
            return;
        NodeItr->Next();
        SkipTo(*NodeItr, VALUE);
    }
    bool IsValid() override { return NodeItr && NodeItr->IsValid(); }
    std::unique_ptr<RegValue> OpenCurrent() override {
        std::shared_ptr<Node> node = OpenCurrentNode(NodeItr);
        // The new handle has its own reference to the node, so it stays usable after the iterator
        // moves on or is destroyed.
        return node ? std::make_unique<RegValueImpl>(std::move(node)) : nullptr;
    }
    std::unique_ptr<RegValue> Open() override { return OpenCurrent(); }

private:
    std::unique_ptr<NodeIterator> NodeItr;
};

// Creation walks a path one component at a time, while opening and deleting hand the whole path to
// FindItem.
class RegKeyImpl final : public RegKey {
public:
    explicit RegKeyImpl(std::shared_ptr<Node> node) : NodePtr(std::move(node)) {
        COMMON_ASSERT(NodePtr);
    }

    Error GetName(String& name) override {
        name = NodePtr ? NodePtr->Name : String();
        return Error();
    }

    std::unique_ptr<ValueIterator> GetValueIterator() override {
        std::unique_ptr<NodeIterator> itr = NodeIterator::Make(NodePtr);
        // A null iterator is passed on as null, because wrapping it would trip the assertion in
        // the constructor.
        return itr ? std::make_unique<ValueIteratorImpl>(std::move(itr)) : nullptr;
    }

    std::unique_ptr<KeyIterator> GetKeyIterator() override {
        std::unique_ptr<NodeIterator> itr = NodeIterator::Make(NodePtr);
        return itr ? std::make_unique<KeyIteratorImpl>(std::move(itr)) : nullptr;
    }

    Error CreateValue(const char16_t* name, std::unique_ptr<RegValue>& value) override {
        std::shared_ptr<Node> child;
        bool existed = false;
        Error error = TryHoldChild(NodePtr, VALUE, TextOf(name), child, existed);
        if (!error.IsSuccess())
            return error;
        {
            // Made for an existing value too, so a node without props gives an error and not a
            // handle. The enclosing block releases the props before child is moved into the
            // handle.
            std::unique_ptr<NodeProps> props = NodeProps::Make(child);
            if (!props)
                return MakeRegError(ErrorRegistryReadValue, COMMON_LINE_TAG, "CreateValue");
            // Only a newly made value gets the defaults; an existing one keeps its type and text.
            if (!existed) {
                (*props)->SetAttribute(u"type", u"TString");
                (*props)->SetText(String());
            }
        }
        value = std::make_unique<RegValueImpl>(std::move(child));
        return Error();
    }

    Error OpenValue(const char16_t* name, std::unique_ptr<RegValue>& value) override {
        // The error carries an empty String because there is no name to report.
        if (!COMMON_ASSERT(name))
            return MakeRegError(ErrorRegistryValueNotFound, COMMON_LINE_TAG, "OpenValue", "Value",
                                String());
        std::unique_ptr<NodeIterator> itr = FindItem(NodePtr, VALUE, name);
        if (!itr)
            return MakeRegError(ErrorRegistryValueNotFound, COMMON_LINE_TAG, "OpenValue", "Value",
                                name);
        std::shared_ptr<Node> node;
        // FindItem yields only a position; GetNode turns it into the shared node that the handle
        // keeps.
        Error error = GetNode(*itr, node);
        if (!error.IsSuccess())
            return error;
        value = std::make_unique<RegValueImpl>(std::move(node));
        return Error();
    }

    Error DeleteValue(const char16_t* name) override {
        if (!COMMON_ASSERT(name))
            return MakeRegError(ErrorRegistryValueNotFound, COMMON_LINE_TAG, "DeleteValue",
                                "Value", String());
        std::unique_ptr<NodeIterator> itr = FindItem(NodePtr, VALUE, name);
        if (!itr)
            return MakeRegError(ErrorRegistryValueNotFound, COMMON_LINE_TAG, "DeleteValue",
                                "Value", name);
        std::shared_ptr<Node> node;
        Error error = GetNode(*itr, node);
        if (!error.IsSuccess())
            return error;
        // Checks that the value's props can be had before anything is removed. The temporary is
        // destroyed at the end of the condition, so it is gone when Delete runs.
        if (!NodeProps::Make(node))
            return MakeRegError(ErrorRegistryReadValue, COMMON_LINE_TAG, "DeleteValue", "Value",
                                name);
        return Delete(*itr);
    }

    Error CreateSubkey(const char16_t* path, std::unique_ptr<RegKey>& key) override {
        std::shared_ptr<Node> current = NodePtr;
        String rest = TextOf(path);
        // The body runs at least once, so an empty or null path still asks TryHoldChild for a
        // child with an empty name. For A\B the first pass holds A, the second holds B below it,
        // and the empty rest ends the loop. If a later component fails, those created before it
        // are not rolled back and key stays unassigned.
        do {
            String first;
            // The input is a copy because rest also receives the remainder.
            SplitFirst(String(rest), u'\\', first, rest);
            std::shared_ptr<Node> child;
            bool existed = false;
            Error error = TryHoldChild(current, KEY, first, child, existed);
            if (!error.IsSuccess())
                return error;
            current = std::move(child);
        } while (!rest.empty());
        key = std::make_unique<RegKeyImpl>(std::move(current));
        return Error();
    }

    Error OpenSubkey(const char16_t* path, std::unique_ptr<RegKey>& key) override {
        if (!COMMON_ASSERT(path))
            return MakeRegError(ErrorRegistryKeyNotFound, COMMON_LINE_TAG, "OpenSubkey", "Key",
                                String());
        std::unique_ptr<NodeIterator> itr = FindItem(NodePtr, KEY, path);
        if (!itr)
            return MakeRegError(ErrorRegistryKeyNotFound, COMMON_LINE_TAG, "OpenSubkey", "Key",
                                path);
        std::shared_ptr<Node> node;
        Error error = GetNode(*itr, node);
        if (!error.IsSuccess())
            return error;
        key = std::make_unique<RegKeyImpl>(std::move(node));
        return Error();
    }

    Error DeleteSubkey(const char16_t* path) override {
        if (!COMMON_ASSERT(path))
            return MakeRegError(ErrorRegistryKeyNotFound, COMMON_LINE_TAG, "DeleteSubkey", "Key",
                                String());
        std::unique_ptr<NodeIterator> itr = FindItem(NodePtr, KEY, path);
        if (!itr)
            return MakeRegError(ErrorRegistryKeyNotFound, COMMON_LINE_TAG, "DeleteSubkey", "Key",
                                path);
        // Unlike DeleteValue, this neither opens the node nor checks its props first.
        return Delete(*itr);
    }

    // No separate walk is needed, since DeleteSubkey already covers everything below the key.
    Error DeleteSubkeyTree(const char16_t* path) override { return DeleteSubkey(path); }

private:
    std::shared_ptr<Node> NodePtr;
};

}  // namespace

// The way to a key handle from outside the unnamed namespace. The node must not be null, as the
// RegKeyImpl constructor asserts.
std::unique_ptr<RegKey> MakeRegKey(std::shared_ptr<Node> node) {
    return std::make_unique<RegKeyImpl>(std::move(node));
}

}  // namespace Common::Registry
