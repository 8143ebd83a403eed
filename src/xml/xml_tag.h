#pragma once
// `xml_tag` is one element of an in-memory XML document; a document is the tree under one root
// tag. Texts and children alternate: Text always has one entry more than Children (entry i is
// the text in front of child i, the last entry the text after the last child). Texts hold the
// logical characters (no markup or references). A tag owns its subtree; Parent is a back link.
// A tag named "!--" stands for a comment (written from its first text only). Plain data without
// locking: one thread builds or changes a tree at a time.
#include "common/string.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class ri_file;

class xml_tag {
public:
    explicit xml_tag(std::string name);
    // Destroys the whole subtree (without recursion, so a deep tree cannot exhaust the stack).
    // The tag is not unlinked from a parent: RemoveChild it first.
    ~xml_tag();
    xml_tag(const xml_tag&) = delete;
    xml_tag& operator=(const xml_tag&) = delete;

    // The value stored under name, or default.
    Common::String GetAttribute(const std::string& name, const Common::String& fallback) const;
    // Stores value under name, replacing an existing value.
    void SetAttribute(const std::string& name, const Common::String& value);

    // Takes ownership of child and inserts it at text position k (0 ... Text.size()): the child
    // goes to index k - 1 of Children (0 when k is 0) and an empty text to index k of Text.
    // Passing Text.size() appends the child after the last text. A larger k counts as the end.
    void InsertChild(size_t k, xml_tag* child);
    // Appends child after the last text.
    void AppendChild(xml_tag* child) { InsertChild(Text.size(), child); }
    // Unlinks child and joins the texts on either side of it, dropping the one space at the
    // seam (or at the start or end of the content) that the text reader would not produce.
    // False when child is not a child of this tag. The caller owns the child afterwards; its
    // Parent is left as it was.
    bool RemoveChild(xml_tag* child);

    // Decodes the first text as base64 (RFC 4648 alphabet, "=" padding required, tab, line
    // feed, carriage return and space skipped anywhere) into a new read-only file of the
    // decoded bytes, positioned at 0. The caller owns it. Null when the text is not base64.
    ri_file* CreateBinaryFile() const;

    std::string Name;  // element name bytes (ASCII from text XML)
    // Ordered by byte-wise comparison of the names, the order both writers emit.
    std::map<std::string, Common::String> Attributes;
    std::vector<xml_tag*> Children;  // owned, in document order
    std::vector<Common::String> Text;  // Children.size() + 1 entries
    xml_tag* Parent = nullptr;  // not owning; null for a root
};
