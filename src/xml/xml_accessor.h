#pragma once
// Read access to loaded XML documents as the configuration readers use it. ConstAccessor is a
// copyable view of one tag (valid while its tree lives) that raises Common::Error values of
// module 0x023F for missing tags and attributes; Enumerate hands matching children to a
// TagProcessor. ReadOnlyFile and File load a document by path and own its tree; accessors taken
// from them are valid until the file object is destroyed. No locking: one thread per tree.
#include "common/non_copyable.h"
#include "common/string.h"
#include "xml/xml_tag.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Core {
namespace Xml {

inline constexpr uint32_t ErrorInvalidBoolean = 0x23F0001;
inline constexpr uint32_t ErrorTagNotFound = 0x23F0002;
inline constexpr uint32_t ErrorAttributeNotFound = 0x23F0006;

// The names from the root down to tag joined by "/" (such as "dml/core"), followed by "/" and
// suffix when suffix is not empty; suffix alone for a null tag.
std::string GetTagPath(const xml_tag* tag, const std::string& suffix = std::string());

// "true" and "1" are true, "false" and "0" false, compared without regard to case; anything
// else throws 0x23F0001.
bool StringToBool(const Common::String& text);

class ConstAccessor;

// Receives the matching children of ConstAccessor::Enumerate; implemented by the readers of
// configuration. An exception it throws ends the enumeration and passes through.
class TagProcessor : public Common::NonCopyable {
public:
    virtual void Process(const ConstAccessor& tag) = 0;
};

class ConstAccessor {
public:
    // tag may be null: such an accessor has an empty name and answers HasAttribute with false.
    explicit ConstAccessor(const xml_tag* tag);

    const xml_tag* GetTag() const { return Tag; }
    const std::string& GetName() const { return Name; }

    // The tag's first text (before its first child); 0x23F0002 for a null tag.
    Common::String GetStringValue() const;
    bool HasAttribute(const std::string& name) const;
    // Throws 0x23F0006 "Tag '<path>' does not have attribute '<name>'." when it is missing.
    void CheckAttribute(const std::string& name) const;
    Common::String GetAttribute(const std::string& name) const;
    // Calls processor for every child named name (exact bytes), in document order. With
    // required and no match throws 0x23F0002 naming "<path of this tag>/<name>".
    void Enumerate(const std::string& name, TagProcessor& processor, bool required) const;
    // The same with a UTF-16 name (up to its first U+0000).
    void EnumerateW(const Common::String& name, TagProcessor& processor, bool required) const;

private:
    const xml_tag* Tag;
    std::string Name;
};

// Owns a loaded tree and the accessor of its root (null Tag for a tree without root).
class XmlFileBase : public Common::NonCopyable {
public:
    // Takes over the tree (null: a document without root).
    explicit XmlFileBase(std::unique_ptr<xml_tag> tree);
    ~XmlFileBase() override;

protected:
    std::unique_ptr<xml_tag> Tree;
    std::unique_ptr<ConstAccessor> Root;
};

// A document loaded by FileUtils::LoadXmlFile; errors of the load pass through.
class ReadOnlyFile : public XmlFileBase {
public:
    explicit ReadOnlyFile(const Common::String& path);
    ConstAccessor GetRoot() const { return *Root; }
};

// A loaded document that keeps its path and a handle for changing the tree; held through a
// shared pointer by its users.
class File : public ReadOnlyFile {
public:
    explicit File(const Common::String& path);
    ~File() override;

    const Common::String& GetPath() const { return Path; }
    // The root tag for changing the tree in place (null for a tree without root).
    xml_tag* GetRootTag() const { return RootTag; }

private:
    Common::String Path;
    xml_tag* RootTag;  // the root of the tree owned by the base
};

}  // namespace Xml
}  // namespace Core
