#include "xml/xml_file.h"

#include "common/error_params.h"
#include "file/file_utils.h"
#include "xml/xml_reader.h"

namespace FileUtils {

std::unique_ptr<xml_tag> LoadXmlFile(const Common::String& path) {
    Common::String fullPath;
    std::unique_ptr<si_file> file = OpenFileI(path, fullPath, false);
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
