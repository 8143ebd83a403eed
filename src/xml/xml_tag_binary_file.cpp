// Binary values inside XML documents are stored as base64 text in a tag; this hands them out as
// a read-only file over the decoded bytes, without a copy on disk.
#include "xml/xml_tag.h"

#include "common/base64_text16.h"
#include "file/buf_ifile.h"

#include <memory>

ri_file* xml_tag::CreateBinaryFile() const {
    const Common::String text = Text.empty() ? Common::String() : Text.front();
    const size_t n = text.size();
    // The decoder's bound: enough for any text of n units, padding and whitespace included.
    std::unique_ptr<char[]> buffer(new char[(3 * n + 6) / 4]);
    auto* out = reinterpret_cast<uint8_t*>(buffer.get());
    const uint8_t* end = Common::Base64::DecodeText16(out, text.data(), text.data() + n,
                                                      Common::Base64::StandardDecodeTable.data(),
                                                      true);
    if (!end)
        return nullptr;
    return new buf_ifile<char>(std::move(buffer), static_cast<uint64_t>(end - out));
}
