#pragma once
// LoadXmlTree reads one XML document from a file into an `xml_tag` tree. Text documents are a
// small subset of XML 1.0, always UTF-8: elements, attributes, the five predefined entities,
// character references, CDATA sections; comments, processing instructions (the declaration among
// them) and document type declarations without internal subset are skipped. Whitespace is
// normalised as the text writer expects. A file that begins with "BXML" is binary XML. Bad input
// never throws: the load answers false with the 1-based line and column of the offending token.
// The file is read in chunks, never whole. One call uses only its own state.
#include "file/file.h"
#include "xml/xml_tag.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The deepest element nesting a text document may have; deeper input fails at the start tag
// that goes too deep, so hostile input cannot exhaust the stack.
inline constexpr unsigned MaxXmlDepth = 1000;

// Destroys the tree *tree holds and reads a new one into it. True when a whole document was
// read, nothing but comments, processing instructions and whitespace follow the root element,
// and the file recorded no failure. On failure *tree may hold a partial tree, which the caller
// owns. line and column receive the position where reading stopped (both 1-based).
bool LoadXmlTree(xml_tag** tree, i_file* file, int& line, int& column);

// Bounds on what one document may make the reader hold; 0 leaves a bound off.
struct XmlReadLimits {
    size_t MaxAttributes = 0;      // attributes of one element
    size_t MaxAttributeValue = 0;  // bytes of one attribute value (as UTF-8)
};

// How a read ended: a whole document, input that does not fit the grammar (or a failed file),
// or a bound of XmlReadLimits exceeded.
enum class XmlReadStop { Loaded, Malformed, TooManyAttributes, AttributeValueTooLong };

struct XmlReadResult {
    XmlReadStop Stop = XmlReadStop::Malformed;
    int Line = 0;    // where reading stopped, 1-based
    int Column = 0;
};

// One element of a document read for the values it carries: its name, its "version" attribute,
// the text in front of its first child and its children. Other attributes and texts are checked
// as LoadXmlTree checks them but not kept. Text of a text document stays UTF-8 (Text8; a lone
// surrogate from a character reference in its three-byte generalized form, which
// AppendXmlText16 turns back); text of a binary document is UTF-16 (Text16, Wide set). Owns its
// subtree; Parent is a back link, null for the root.
struct XmlValueElement {
    std::string Name;
    bool HasVersion = false;
    Common::String Version;
    bool Wide = false;
    std::string Text8;
    Common::String Text16;
    std::vector<std::unique_ptr<XmlValueElement>> Children;
    XmlValueElement* Parent = nullptr;
};

// Reads one document as LoadXmlTree does into a value tree, within limits. Texts are taken in
// pieces of at most 32 KiB and appended where they belong, so reading holds the tree and one
// piece, never a second copy of a long text; with the document's size (inputSize, 0 when not
// known) a long text reserves its space once instead of growing by copies. On failure root may
// hold a partial tree.
XmlReadResult LoadXmlValueTree(std::unique_ptr<XmlValueElement>& root, i_file* file,
                               const XmlReadLimits& limits, uint64_t inputSize = 0);

// Appends the UTF-16 form of the reader's UTF-8 text [text, text + size) to out.
void AppendXmlText16(Common::String& out, const char* text, size_t size);
