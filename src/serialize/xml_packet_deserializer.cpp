#include "serialize/xml_packet_deserializer.h"

#include "common/assertion.h"
#include "common/error_params.h"
#include "common/error_text.h"
#include "common/number.h"
#include "file/buf_ifile.h"
#include "xml/xml_file.h"
#include "xml/xml_reader.h"
#include "xml/xml_tag.h"

#include <memory>
#include <string>
#include <vector>

namespace Serialization {
namespace {

[[noreturn]] void ThrowInconsistentMeta(Common::LineTag tag) {
    Common::ThrowError(Common::Error(
        XmlErrorInconsistentMeta,
        Common::LocalizeMessage(
            u"Cannot deserialize the object. The object's metadata is inconsistent. Either the "
            u"versions of the product's components are incompatible with each other or the "
            u"object was created by an incompatible product version."),
        tag));
}

[[noreturn]] void ThrowNoMeta(Common::LineTag tag) {
    Common::ThrowError(Common::Error(
        XmlErrorNoMeta, Common::LocalizeMessage(u"Cannot find the object's meta info."), tag));
}

// The typed reads share one body; their failures name the operation the caller called and
// the value that could not be read, so that a reason shown to a user says what was missing.
[[noreturn]] void ThrowNoData(const std::string& name, Common::LineTag tag) {
    tag.Function = "Read";
    const std::string text = "The packet holds no readable value for '" + name + "'.";
    Common::ThrowError(Common::Error(XmlErrorNoData, text.c_str(), tag));
}

void ReportAssertionText(const char* expression, uint32_t line) {
    Common::ReportAssertion(expression, __FILE__, line);
}

// The bytes of a base64 value; false when the text is not base64.
bool DecodeBinary(const xml_tag& tag, std::vector<uint8_t>& bytes) {
    std::unique_ptr<ri_file> file(tag.CreateBinaryFile());
    if (!file)
        return false;
    std::vector<uint8_t> decoded(static_cast<size_t>(file->GetSize()));
    if (!decoded.empty())
        file->Read(decoded.data(), decoded.size());
    if (file->Bad())
        return false;
    bytes.swap(decoded);
    return true;
}

// The reading position in the children of one entered element. Positions only move forward.
struct Frame {
    const xml_tag* Tag;
    size_t Position;
};

class XMLPacketDeserializerImpl final : public Deserializer {
public:
    XMLPacketDeserializerImpl(const void* bytes, size_t size, uint64_t initialVersion) {
        buf_ifile<char> file(static_cast<const char*>(bytes), bytes != nullptr ? size : 0);
        xml_tag* tree = nullptr;
        int line = 0;
        int column = 0;
        const bool result = LoadXmlTree(&tree, &file, line, column);
        Document.reset(tree);
        if (!result || !Document) {
            // The bytes come from a peer or a file: a packet that does not parse is input, and
            // every use of the reader raises the parse error.
            Document.reset();
            LoadError = Common::MakeParameterError(
                FileUtils::ErrorXmlParse, Common::LocalizeMessage(u"Failed to parse the XML."),
                COMMON_LINE_TAG,
                {Common::NumberParameter("line", static_cast<uint64_t>(line)),
                 Common::NumberParameter("column", static_cast<uint64_t>(column))});
            return;
        }
        xml_tag* RootTag = Document.get();
        CurrentTag = RootTag;
        Frames.push_back(Frame{RootTag, 0});
        Versions.push_back(initialVersion);
    }

    void Read(const MetaInfo& meta, bool& out) override {
        ReadValue(meta, [&](const Common::String& text) { Common::Text16ToBool(text, out); });
    }
    void Read(const MetaInfo& meta, uint8_t& out) override {
        ReadValue(meta, [&](const Common::String& text) { Common::Text16ToUInt8(text, out); });
    }
    void Read(const MetaInfo& meta, Common::Guid& out) override {
        ReadValue(meta, [&](const Common::String& text) { Common::Text16ToGuid(text, out); });
    }
    void Read(const MetaInfo& meta, Common::Error& out) override {
        ReadBinary(meta, [&](const std::vector<uint8_t>& bytes) {
            const uint32_t size = static_cast<uint32_t>(bytes.size());
            // Damaged bytes must not arrive as success: only the empty value and the byte form
            // of an error chain (success being the version byte alone) are accepted.
            if (size != 0 && !Common::IsWellFormedErrorBytes(bytes.data(), size))
                ThrowNoData(meta.Name, COMMON_LINE_TAG);
            out = Common::DeserializeError(bytes.data(), size);
        });
    }
    void Read(const MetaInfo& meta, Common::String& out) override {
        ReadValue(meta, [&](const Common::String& text) { out = text; });
    }
    void Read(const MetaInfo& meta, uint32_t& out) override {
        ReadValue(meta, [&](const Common::String& text) { Common::Text16ToUInt32(text, out); });
    }
    void Read(const MetaInfo& meta, double& out) override {
        ReadValue(meta, [&](const Common::String& text) { Common::Text16ToDouble(text, out); });
    }
    void Read(const MetaInfo& meta, uint64_t& out) override {
        ReadValue(meta, [&](const Common::String& text) { Common::Text16ToUInt64(text, out); });
    }
    void Read(const MetaInfo& meta, int32_t& out) override {
        ReadValue(meta, [&](const Common::String& text) { Common::Text16ToInt32(text, out); });
    }
    void Read(const MetaInfo& meta, int64_t& out) override {
        ReadValue(meta, [&](const Common::String& text) { Common::Text16ToInt64(text, out); });
    }
    void Read(const MetaInfo& meta, std::string& out) override {
        // Each unit narrowed to its low byte, up to the first 0 unit.
        ReadValue(meta, [&](const Common::String& text) {
            std::string narrow;
            narrow.reserve(text.size());
            for (const char16_t u : text) {
                if (u == 0)
                    break;
                narrow += static_cast<char>(u & 0xFF);
            }
            out.swap(narrow);
        });
    }
    void Read(const MetaInfo& meta, int16_t& out) override {
        ReadValue(meta, [&](const Common::String& text) { Common::Text16ToInt16(text, out); });
    }
    void Read(const MetaInfo& meta, uint16_t& out) override {
        ReadValue(meta, [&](const Common::String& text) { Common::Text16ToUInt16(text, out); });
    }
    void Read(const MetaInfo& meta, std::vector<uint8_t>& out) override {
        ReadBinary(meta, [&](std::vector<uint8_t>& bytes) { out.swap(bytes); });
    }
    void Read(const MetaInfo& meta, SharedData& out) override {
        ReadBinary(meta, [&](const std::vector<uint8_t>& bytes) {
            SharedData data;
            if (!bytes.empty()) {
                data.Data.reset(new uint8_t[bytes.size()]);
                std::copy(bytes.begin(), bytes.end(), data.Data.get());
                data.Size = static_cast<uint32_t>(bytes.size());
            }
            out = std::move(data);
        });
    }

    MetaInfo GetNextMeta() override {
        MetaInfo next;
        if (!Frames.empty()) {
            const Frame& frame = Frames.back();
            if (frame.Position < frame.Tag->Children.size())
                next.Name = frame.Tag->Children[frame.Position]->Name;
        }
        return next;
    }

    void StartReadMetaInfo(const MetaInfo& meta) override {
        if (meta.Name.empty())
            return;
        ThrowLoadError();
        CurrentTag = Child(meta);
        UpdateMetainfoVersion();
        Frames.push_back(Frame{CurrentTag, 0});
    }

    void FinishReadMetaInfo(const MetaInfo& meta) override {
        if (meta.Name.empty())
            return;
        ThrowLoadError();
        if (!CurrentTag) {
            ReportAssertionText("!\"XMLPacketDeserializer: No tags.\"", __LINE__);
            ThrowNoMeta(COMMON_LINE_TAG);
        }
        if (meta.Name != CurrentTag->Name || meta.Traits || meta.ExtraTraits) {
            ReportAssertionText("!\"XMLPacketDeserializer: Inconsistent meta.\"", __LINE__);
            ThrowInconsistentMeta(COMMON_LINE_TAG);
        }
        CurrentTag = CurrentTag->Parent;
        if (Frames.empty()) {
            ReportAssertionText("!\"XMLPacketDeserializer: Stack is empty somehow.\"", __LINE__);
            ThrowInconsistentMeta(COMMON_LINE_TAG);
        }
        Frames.pop_back();
        // Leaving the root empties the reader.
        if (!COMMON_ASSERT(CurrentTag))
            ThrowInconsistentMeta(COMMON_LINE_TAG);
        ReleaseMetainfoVersion();
    }

    uint64_t GetSubjectVersion() override {
        ThrowLoadError();
        if (Versions.empty())
            ThrowInconsistentMeta(COMMON_LINE_TAG);
        return Versions.back();
    }

private:
    void ThrowLoadError() const {
        if (!LoadError.IsSuccess())
            Common::ThrowError(LoadError);
    }

    // The element for meta in the innermost frame: the one at the reading position when its name
    // matches, else (unless meta is Positional) the first of that name. The position moves on by
    // one whatever the outcome.
    xml_tag* Child(const MetaInfo& meta) {
        if (Frames.empty()) {
            ReportAssertionText("!\"XMLPacketDeserializer: No meta.\"", __LINE__);
            ThrowNoMeta(COMMON_LINE_TAG);
        }
        Frame& frame = Frames.back();
        const std::vector<xml_tag*>& children = frame.Tag->Children;
        if (frame.Position >= children.size())
            ThrowInconsistentMeta(COMMON_LINE_TAG);
        xml_tag* at = children[frame.Position++];
        if (at->Name == meta.Name)
            return at;
        if (meta.Positional)
            ThrowInconsistentMeta(COMMON_LINE_TAG);
        for (xml_tag* child : children) {
            if (child->Name == meta.Name)
                return child;
        }
        ThrowInconsistentMeta(COMMON_LINE_TAG);
    }

    // A nonzero "version" attribute gives the entered block's version; otherwise it inherits.
    void UpdateMetainfoVersion() {
        if (Versions.empty())
            ThrowInconsistentMeta(COMMON_LINE_TAG);
        uint64_t version = 0;
        auto found = CurrentTag->Attributes.find("version");
        if (found != CurrentTag->Attributes.end())
            Common::Text16ToUInt64(found->second, version);
        Versions.push_back(version != 0 ? version : Versions.back());
    }

    void ReleaseMetainfoVersion() {
        if (Versions.empty())
            ThrowInconsistentMeta(COMMON_LINE_TAG);
        Versions.pop_back();
    }

    template <typename Convert>
    void ReadValue(const MetaInfo& meta, Convert convert) {
        ThrowLoadError();
        if (!CurrentTag)
            ThrowNoData(meta.Name, COMMON_LINE_TAG);
        ReadMetaScope scope(*this, meta);
        // The value is the text before the first child, so a traits element never disturbs it.
        convert(CurrentTag->Text.front());
    }

    template <typename Take>
    void ReadBinary(const MetaInfo& meta, Take take) {
        ThrowLoadError();
        if (!CurrentTag)
            ThrowNoData(meta.Name, COMMON_LINE_TAG);
        ReadMetaScope scope(*this, meta);
        std::vector<uint8_t> bytes;
        if (!DecodeBinary(*CurrentTag, bytes))
            ThrowNoData(meta.Name, COMMON_LINE_TAG);
        take(bytes);
    }

    std::unique_ptr<xml_tag> Document;  // null when the packet did not load
    Common::Error LoadError;            // why it did not load
    xml_tag* CurrentTag = nullptr;  // the element of the innermost entered block
    std::vector<uint64_t> Versions;  // one per entered block, plus the initial version
    std::vector<Frame> Frames;       // one per entered block, plus the root's
};

}  // namespace

std::unique_ptr<Deserializer> CreateXMLPacketDeserializer(const void* bytes, size_t size,
                                                          uint64_t initialVersion) {
    return std::make_unique<XMLPacketDeserializerImpl>(bytes, size, initialVersion);
}

}  // namespace Serialization
