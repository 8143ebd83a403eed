/*
 * Builds a tree from reader events by keeping a stack of open elements. A start event links its
 * tag into the tree and pushes it, an end event pops it, and attributes and texts go to the top
 * tag.
 */
#include "xml/xml_reader_interface.h"

#include "common/assertion.h"

void xml_reader_interface::OnUtf8Text(std::string&& text) {
    Common::String wide;
    if (!text.empty())
        Common::Utf8ToUtf16(wide, text.data(), text.size());
    OnText(wide);
}

void binary_reader::OnStartDocument() { tagStack.clear(); }

void binary_reader::OnEndDocument() { COMMON_ASSERT(!tagStack.size()); }

void binary_reader::OnStartElement(const std::string& name) {
    auto* tag = new xml_tag(name);
    if (tagStack.empty()) {
        delete *Output;
        *Output = tag;
    } else {
        tagStack.back()->AppendChild(tag);
    }
    tagStack.push_back(tag);
}

void binary_reader::OnEndElement() {
    if (!tagStack.empty())
        tagStack.pop_back();
}

void binary_reader::OnAttribute(const std::string& name, const Common::String& value) {
    if (!COMMON_ASSERT(tagStack.size()))
        return;
    tagStack.back()->Attributes.emplace(name, value);  // keeps a value already there
}

void binary_reader::OnText(const Common::String& text) {
    if (!COMMON_ASSERT(tagStack.size()) || !COMMON_ASSERT(tagStack.back()->Text.size()))
        return;
    // AppendChild adds an empty last text, so this fills the text after the newest child, or the
    // first text when there is none.
    tagStack.back()->Text.back() = text;
}
