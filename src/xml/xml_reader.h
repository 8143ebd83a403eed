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
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The deepest element nesting a text document may have; deeper input fails at the start tag
// that goes too deep, so hostile input cannot exhaust the stack.
inline constexpr unsigned MaxXmlDepth = 1000;

// The longest element or attribute name (bytes) any document may have, text or binary: far
// above the names written anywhere, so that a name cannot make the reader hold an unbounded
// token and its copies. A longer name fails the read as malformed input.
inline constexpr size_t MaxXmlNameLength = 1024;

// Destroys the tree *tree holds and reads a new one into it. True when a whole document was
// read, nothing but comments, processing instructions and whitespace follow the root element,
// and the file recorded no failure. On failure *tree may hold a partial tree, which the caller
// owns. line and column receive the position where reading stopped (both 1-based).
bool LoadXmlTree(xml_tag** tree, i_file* file, int& line, int& column);

// Bounds on what one document may make the reader hold; 0 leaves a bound off.
struct XmlReadLimits {
    size_t MaxAttributes = 0;      // attributes of one element
    size_t MaxAttributeValue = 0;  // bytes of one attribute value (as UTF-8)
    uint64_t MaxTreeBytes = 0;     // what the value tree may cost, as XmlValueTree::Cost counts
};

// How a read ended: a whole document, input that does not fit the grammar (or a failed file),
// a bound of XmlReadLimits exceeded, elements nested deeper than MaxXmlDepth, a name longer
// than MaxXmlNameLength, or input that ends before the document does (an empty one included).
enum class XmlReadStop {
    Loaded,
    Malformed,
    TooManyAttributes,
    AttributeValueTooLong,
    OverBudget,
    TooDeep,
    NameTooLong,
    CutShort
};

// What the value tree was building when its budget ran out: an element, a name not seen
// before (kept once per document), the text in front of an element's first child, a version,
// or a name a binary document defines (kept in its reader's table).
enum class XmlBudgetPart { None, Element, ElementName, Text, Version, NameDefinition };

struct XmlReadResult {
    XmlReadStop Stop = XmlReadStop::Malformed;
    XmlBudgetPart SpentAt = XmlBudgetPart::None;  // with OverBudget: what ran out of it
    int Line = 0;    // where reading stopped, 1-based
    int Column = 0;
};

// A document read for the values it carries: of each element its name, its "version" attribute,
// the text in front of its first child and its place in the tree. Other attributes and texts
// are checked as LoadXmlTree checks them but not kept. Elements are small records in document
// order that refer to each other by index; names are held once per document, and the texts one
// after another in one string, as the UTF-8 bytes the document had (a lone surrogate from a
// character reference in its three-byte generalized form, which AppendXmlText16 turns back).
// Plain data; the reader fills it, and afterwards it is only read.
struct XmlValueTree {
    using Index = uint32_t;
    static constexpr Index None = 0xFFFFFFFF;
    // Set in Element::Name when the element has children; its first child is the next element.
    static constexpr uint32_t HasChildren = 0x80000000;

    // Sixteen bytes, as an element of a document can take as little as four.
    struct Element {
        uint32_t Name = 0;         // into Names, with HasChildren
        Index NextSibling = None;  // None for the last child
        uint32_t TextStart = 0;    // the text: TextLength bytes of Texts from TextStart
        uint32_t TextLength = 0;
    };

    // What Cost counts for each part, in bytes: near what the part takes on the heap, so that
    // a budget in these units bounds the memory the tree takes. A text costs its bytes.
    // An element also takes its share of the deque's blocks (a 512-byte block per 32 elements,
    // its heap header and its pointer in the deque's map): about 5% more.
    static constexpr uint64_t ElementCost = sizeof(Element) + 1;
    static constexpr uint64_t NameCost = 160;    // plus twice its bytes (the table and its index)
    static constexpr uint64_t VersionCost = 96;  // plus its bytes
    // A name a binary document defines, as its reader keeps it in its table (a map node and
    // the name's own block): plus its bytes.
    static constexpr uint64_t NameDefinitionCost = 128;

    std::deque<Element> Elements;  // in document order, the root first; grows without moving
    std::deque<std::string> Names;
    std::string Texts;
    std::unordered_map<Index, std::string> Versions;  // of the elements that have one
    bool Binary = false;  // texts came from binary XML (they turn to UTF-16 as that reader does)
    uint64_t Cost = 0;    // what the tree was counted to cost while it was built

    Index Root() const { return Elements.empty() ? None : 0; }
    const std::string& NameOf(Index e) const { return Names[Elements[e].Name & ~HasChildren]; }
    Index FirstChild(Index e) const { return (Elements[e].Name & HasChildren) ? e + 1 : None; }
    // The text in front of the element's first child, as UTF-8 bytes.
    std::string_view TextOf(Index e) const {
        return std::string_view(Texts).substr(Elements[e].TextStart, Elements[e].TextLength);
    }
    // The element's "version" attribute, null when it has none.
    const std::string* VersionOf(Index e) const {
        auto it = Versions.find(e);
        return it == Versions.end() ? nullptr : &it->second;
    }
    // The UTF-16 form of a text of this tree (a TextOf or a version).
    Common::String Text16(std::string_view text) const;
};

// Reads one document as LoadXmlTree does into a value tree, within limits. Texts are taken in
// pieces of at most 32 KiB and appended where they belong, so reading holds the tree and one
// piece, never a second copy of a long text; with the document's size (inputSize, 0 when not
// known) a long text reserves its space once instead of growing by copies. Binary documents are
// built as they are read, their bounds checked on the way: a read over a bound stops there.
// On failure tree may hold a partial tree.
XmlReadResult LoadXmlValueTree(XmlValueTree& tree, i_file* file, const XmlReadLimits& limits,
                               uint64_t inputSize = 0);

// Appends the UTF-16 form of the reader's UTF-8 text [text, text + size) to out.
void AppendXmlText16(Common::String& out, const char* text, size_t size);
