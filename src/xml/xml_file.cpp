#include "xml/xml_file.h"

#include "common/error_params.h"
#include "file/file_utils.h"
#include "file/memory_file.h"
#include "xml/xml_reader.h"

namespace FileUtils {

namespace {

// The document of the text read from the path; what does not parse throws, naming the path.
std::unique_ptr<xml_tag> LoadXmlText(const Common::String& path, const std::string& text) {
    std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
    size_t written = 0;
    if (!text.empty())
        file->Write(text.data(), text.size(), &written);
    file->Seek(0);
    xml_tag* tree = nullptr;
    int line = 0;
    int column = 0;
    const bool loaded = LoadXmlTree(&tree, file.get(), line, column);
    std::unique_ptr<xml_tag> result(tree);
    file.reset();
    if (loaded)
        return result;
    result.reset();
    Common::Error cause = Common::MakeParameterError(
        ErrorXmlParse, Common::LocalizeMessage(u"Failed to parse the XML."), COMMON_LINE_TAG,
        {Common::NumberParameter("line", static_cast<uint64_t>(line)),
         Common::NumberParameter("column", static_cast<uint64_t>(column))});
    Common::ThrowError(
        MakeFileError(COMMON_LINE_TAG, path, ErrorLoadXml, u"Cannot load XML file.", cause));
}

}  // namespace

std::unique_ptr<xml_tag> LoadXmlFile(const Common::String& path) {
    // A configuration file is the user's: read as ReadUserFile reads one (a FIFO or a device
    // is refused at once), then parsed from memory.
    const UserFile read = ReadUserFile(Common::ToUtf8(path));
    if (read.Fault != UserFileFault::None)
        Common::ThrowError(MakeUserFileError(path, read));
    return LoadXmlText(path, read.Text);
}

std::shared_ptr<const xml_tag> LoadKeptXmlFile(const Common::String& path) {
    return ParseUserFile<xml_tag>(Common::ToUtf8(path), [&path](const std::string& text) {
        return std::shared_ptr<const xml_tag>(LoadXmlText(path, text));
    });
}

}  // namespace FileUtils
