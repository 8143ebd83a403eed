#include "xml/xml_file.h"

#include "common/error_params.h"
#include "file/file_utils.h"
#include "file/memory_file.h"
#include "xml/xml_reader.h"

namespace FileUtils {

std::unique_ptr<xml_tag> LoadXmlFile(const Common::String& path) {
    // A configuration file is the user's: read as ReadUserFile reads one (a FIFO or a device
    // is refused at once), then parsed from memory.
    const UserFile read = ReadUserFile(Common::ToUtf8(path));
    if (read.Fault != UserFileFault::None)
        Common::ThrowError(MakeUserFileError(path, read));
    const Common::String& fullPath = path;
    std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
    size_t written = 0;
    if (!read.Text.empty())
        file->Write(read.Text.data(), read.Text.size(), &written);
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
    Common::ThrowError(MakeFileError(COMMON_LINE_TAG, fullPath, ErrorLoadXml,
                                     u"Cannot load XML file.", cause));
}

}  // namespace FileUtils
