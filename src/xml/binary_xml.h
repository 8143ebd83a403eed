#pragma once
// Binary XML ("BXML"): a compact byte form of an `xml_tag` tree. Layout 1 is written; layouts 1
// and 2 are read, as events to an `xml_reader_interface`. Failures are recorded on the file
// (its last error) and never thrown. Plain functions; one call uses only its own state.
//
// Varint: an unsigned 32-bit value in groups of 7 bits, least significant first; every byte but
// the last has bit 0x80 set. Written in the fewest bytes (0 -> 00, 127 -> 7F, 128 -> 80 01,
// 300 -> AC 02); the reader refuses more than 5 bytes.
//
// File header (both layouts):
//   offset 0  4 bytes  "BXML" (42 58 4D 4C)
//   offset 4  1 byte   layout: 1 or 2
//   offset 5  1 byte   written as 01, not interpreted
//   offset 6           the root element
//
// Name reference: a varint index into the document's name table (element and attribute names
// share it; it starts empty). An index not yet known is followed by the name's definition: a
// varint byte length and the name's bytes. The writer numbers names 0, 1, 2, ... in order of
// first use. In layout 2 index 0 is never a name but an end marker.
//
// Layout 1 element:
//   name                  name reference
//   attribute count n     1 byte (at most 255)
//   n attributes          name reference, then the value as a string
//   text count t          varint, number of children + 1
//   first text            string
//   t - 1 times           child element, then the text after it as a string
// String: varint byte length, then the UTF-8 bytes (no terminator).
//
// Layout 2 element (read only):
//   name                  name reference; index 0: no element here (end of the enclosing
//                         child list, or an empty document)
//   attributes            name reference, varint L (bit 0 clear) and L >> 1 bytes of UTF-8;
//                         repeated until a name index 0
//   first text            text item: varint V, then V >> 1 bytes; bit 0 of V clear: UTF-8,
//                         set: narrow text (reported through OnNarrowText only)
//   children              child element, then a text item; repeated until a name index 0
//
// Hostile input is refused rather than trusted: a varint of more than 5 bytes, elements nested
// deeper than MaxXmlDepth, a name longer than MaxXmlNameLength, and name references that would
// deliver more than 32 times the bytes read so far (plus 1 MiB) in copies of names record
// 0x4000D "The file is corrupted." on the file; a read past the end, and a length beyond the
// bytes left in a random-access file, record 0x40002. Before a name definition is kept and
// before an attribute value is read, the handler is asked (OnNameDefinition,
// OnAttributeLength); its refusal ends the read with 0x4000D. The reader reads ahead in large pieces; a random-access file is left right behind the
// document, and a file that cannot seek (a pipe, a FIFO) is read as a stream.
#include "file/file.h"
#include "xml/xml_reader_interface.h"
#include "xml/xml_tag.h"

// Writes "BXML", layout 1 and the tree under root, in large pieces. True when the file has no
// failure recorded afterwards. A short write with no failure recorded records 0x40004; an
// element with more than 255 attributes cannot be stored and records 0x4000E.
bool WriteBinaryXml(const xml_tag* root, o_file* file);

// Reads a binary document whose "BXML" marker has been consumed, reporting its events to
// events. False at once, with nothing recorded, for a layout other than 1 and 2; otherwise true
// exactly when the file has no failure recorded at the end.
bool ReadBinaryXml(xml_reader_interface* events, i_file* file);
