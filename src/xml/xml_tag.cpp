/*
 * Keeps a tag's children and texts in step while the tree is changed or destroyed. A new tag
 * starts with one empty text, and each insertion or removal changes both vectors by one entry, so
 * Text stays one longer than Children.
 */
#include "xml/xml_tag.h"

#include <algorithm>

xml_tag::xml_tag(std::string name) : Name(std::move(name)), Text(1) {}

xml_tag::~xml_tag() {
    // Each descendant gives its children to the work list before it is deleted, so every
    // delete below finds an empty Children and nothing recurses.
    std::vector<xml_tag*> pending;
    pending.swap(Children);
    while (!pending.empty()) {
        xml_tag* tag = pending.back();
        pending.pop_back();
        if (!tag)
            continue;
        pending.insert(pending.end(), tag->Children.begin(), tag->Children.end());
        // The children are now in pending; left here as well, they would be deleted twice.
        tag->Children.clear();
        delete tag;
    }
}

Common::String xml_tag::GetAttribute(const std::string& name,
                                     const Common::String& fallback) const {
    auto it = Attributes.find(name);
    return it == Attributes.end() ? fallback : it->second;
}

void xml_tag::SetAttribute(const std::string& name, const Common::String& value) {
    Attributes[name] = value;
}

void xml_tag::InsertChild(size_t k, xml_tag* child) {
    k = std::min(k, Text.size());
    child->Parent = this;
    // With one child and two texts, k = 2 puts the new child at index 1 and an empty text at index
    // 2.
    Children.insert(Children.begin() + static_cast<std::ptrdiff_t>(k == 0 ? 0 : k - 1), child);
    Text.insert(Text.begin() + static_cast<std::ptrdiff_t>(k), Common::String());
}

bool xml_tag::RemoveChild(xml_tag* child) {
    auto it = std::find(Children.begin(), Children.end(), child);
    if (it == Children.end())
        return false;
    const size_t i = static_cast<size_t>(it - Children.begin());
    Common::String& before = Text[i];
    Common::String& after = Text[i + 1];
    const bool afterIsLast = i + 2 == Text.size();
    if (!before.empty()) {
        // "a " and " b" join to "a b", and "a " before an empty last text becomes "a".
        if (before.back() == u' ' &&
            ((!after.empty() && after.front() == u' ') || (after.empty() && afterIsLast)))
            before.pop_back();
    } else if (i == 0 && !after.empty() && after.front() == u' ') {
        after.erase(0, 1);
    }
    // Must precede the erase of entry i + 1, the string that after refers to.
    before += after;
    Children.erase(it);
    Text.erase(Text.begin() + static_cast<std::ptrdiff_t>(i + 1));
    return true;
}
