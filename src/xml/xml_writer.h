#pragma once
// SaveXmlTree writes an `xml_tag` tree to a file as UTF-8 text XML with CR LF line ends (or, on
// request, as binary XML). Every space the reader would drop or collapse is written as a
// character reference, multi-line texts as CDATA sections, and the optional indentation puts
// line breaks only where the reader turns them back into spaces the tree holds (texts that hold
// no spaces next to child elements gain one). Inside an element whose "xml:space" is "preserve",
// and in the text right after one, the reader keeps whitespace as text, so the writer adds none
// of its own there. Output reaches the file in large writes; short writes are recorded on the
// file as "The disk is full." and the caller learns of failures from the file's last error.
#include "common/string.h"
#include "file/file.h"
#include "xml/xml_tag.h"

#include <string>

// Flags of SaveXmlTree.
enum : unsigned {
    XmlSaveIndented = 1,       // one element or text per line, indented by tabs
    XmlSaveByteOrderMark = 2,  // EF BB BF in front
    XmlSaveNoDeclaration = 4,  // without the "<?xml ... ?>" line
    XmlSaveBinary = 8,         // binary XML; the other flags are ignored
};

// Writes the tree *tree holds (nothing, and no flush, when it is null), then flushes the file.
void SaveXmlTree(xml_tag** tree, o_file* file, unsigned flags);

// Writes one tag and its subtree: level -1 unformatted, 0 and above the nesting depth of
// indented output.
void WriteXmlTag(const xml_tag* tag, o_file* file, int level);

// Appends the UTF-8 form of text to output, escaped for element content (attribute false) or
// for an attribute value in double quotes.
void EscapeXmlText(std::string& output, const Common::String& text, bool attribute);
