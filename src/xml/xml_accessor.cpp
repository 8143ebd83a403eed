/*
 * Gives read access to a parsed XML tree through light accessors. A file object loads the tree and
 * owns it; its root accessor and those handed to a processor only point into it and must not
 * outlive it. An accessor may stand for no tag at all: asking whether an attribute exists then
 * answers false, while reading a value or attribute throws.
 */
#include "xml/xml_accessor.h"

#include "common/error.h"
#include "common/format.h"
#include "xml/xml_file.h"

namespace Core {
namespace Xml {

std::string GetTagPath(const xml_tag* tag, const std::string& suffix) {
    // Walks up instead of recursing: trees built in memory have no depth limit.
    std::string path = suffix;
    // For tag c in b in a with suffix x, the path grows as c/x, b/c/x, a/b/c/x; a null tag gives
    // the suffix alone.
    for (; tag; tag = tag->Parent)
        path = path.empty() ? tag->Name : tag->Name + "/" + path;
    return path;
}

// Letter case is ignored but spaces are not removed, so TRUE is true and " true" throws.
bool StringToBool(const Common::String& text) {
    Common::String lower = text;
    Common::ToLower(lower);
    if (lower == u"true" || lower == u"1")
        return true;
    if (lower == u"false" || lower == u"0")
        return false;
    Common::ThrowError(Common::Error(
        ErrorInvalidBoolean,
        Common::LocalizeMessage(u"An invalid Boolean value. The value must be 'true' or 'false'."),
        COMMON_LINE_TAG));
}

ConstAccessor::ConstAccessor(const xml_tag* tag)
    : Tag(tag), Name(tag ? tag->Name : std::string()) {}

Common::String ConstAccessor::GetStringValue() const {
    if (!Tag)
        Common::ThrowError(Common::Error(
            ErrorTagNotFound,
            Common::FormatPlaceholders(Common::LocalizeMessage(u"Cannot find tag '{0}'."), Name),
            COMMON_LINE_TAG));
    // Only the first piece of text counts; a tag without text gives an empty string and no error.
    return Tag->Text.empty() ? Common::String() : Tag->Text[0];
}

bool ConstAccessor::HasAttribute(const std::string& name) const {
    return Tag && Tag->Attributes.count(name) != 0;
}

void ConstAccessor::CheckAttribute(const std::string& name) const {
    if (HasAttribute(name))
        return;
    Common::ThrowError(Common::Error(
        ErrorAttributeNotFound,
        Common::FormatPlaceholders(
            Common::LocalizeMessage(u"Tag '{0}' does not have attribute '{1}'."),
            GetTagPath(Tag), name),
        COMMON_LINE_TAG));
}

Common::String ConstAccessor::GetAttribute(const std::string& name) const {
    CheckAttribute(name);
    // The check has thrown if the name is missing, so find() has a hit here.
    return Tag->Attributes.find(name)->second;
}

void ConstAccessor::Enumerate(const std::string& name, TagProcessor& processor,
                              bool required) const {
    bool matched = false;
    if (Tag) {
        // Only direct children are visited, in stored order; Process must not add or remove
        // children of this tag meanwhile.
        for (const xml_tag* child : Tag->Children) {
            if (child->Name == name) {
                matched = true;
                processor.Process(ConstAccessor(child));
            }
        }
    }
    if (!matched && required)
        Common::ThrowError(Common::Error(
            ErrorTagNotFound,
            Common::FormatPlaceholders(Common::LocalizeMessage(u"Cannot find tag '{0}'."),
                                       GetTagPath(Tag) + "/" + name),
            COMMON_LINE_TAG));
}

void ConstAccessor::EnumerateW(const Common::String& name, TagProcessor& processor,
                               bool required) const {
    Enumerate(Common::ToUtf8(name.c_str()), processor, required);
}

XmlFileBase::XmlFileBase(std::unique_ptr<xml_tag> tree)
    : Tree(std::move(tree)), Root(std::make_unique<ConstAccessor>(Tree.get())) {}

XmlFileBase::~XmlFileBase() {
    // The accessor points into the tree, so it goes first.
    Root.reset();
    Tree.reset();
}

ReadOnlyFile::ReadOnlyFile(const Common::String& path)
    : XmlFileBase(FileUtils::LoadXmlFile(path)) {}

// RootTag is a plain pointer into the tree that the base class owns.
File::File(const Common::String& path) : ReadOnlyFile(path), Path(path), RootTag(Tree.get()) {}

File::~File() = default;

}  // namespace Xml
}  // namespace Core
