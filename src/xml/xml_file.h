#pragma once
// FileUtils::LoadXmlFile: opens a text or binary XML document by path and parses it into a
// tree the caller owns. The file is read as FileUtils::ReadUserFile reads a file of the user's
// (a regular file of at most 64 MiB; a FIFO or device is refused at once). Failures throw: one
// of that reading as FileUtils::MakeUserFileError makes it, a
// document that does not parse as 0x025E0007 "Cannot load XML file." with the text parameter
// "path", caused by 0x3B0001 "Failed to parse the XML." with the number parameters "line" and
// "column" (1-based). Keeps no state but what a run holds (LoadKeptXmlFile); may run on any
// thread.
#include "common/string.h"
#include "xml/xml_tag.h"

#include <cstdint>
#include <memory>

namespace FileUtils {

inline constexpr uint32_t ErrorXmlParse = 0x3B0001;

// The document's root; null for a binary document without root element.
std::unique_ptr<xml_tag> LoadXmlFile(const Common::String& path);

// The same document shared and read-only: while a UserFileReadings is held (a run), the file
// is read and parsed once (ParseUserFile) and every later load of the path answers that tree.
std::shared_ptr<const xml_tag> LoadKeptXmlFile(const Common::String& path);

}  // namespace FileUtils
