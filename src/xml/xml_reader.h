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

// The deepest element nesting a text document may have; deeper input fails at the start tag
// that goes too deep, so hostile input cannot exhaust the stack.
inline constexpr unsigned MaxXmlDepth = 1000;

// Destroys the tree *tree holds and reads a new one into it. True when a whole document was
// read, nothing but comments, processing instructions and whitespace follow the root element,
// and the file recorded no failure. On failure *tree may hold a partial tree, which the caller
// owns. line and column receive the position where reading stopped (both 1-based).
bool LoadXmlTree(xml_tag** tree, i_file* file, int& line, int& column);
