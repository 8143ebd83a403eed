#include "serialize/xml_packet_deserializer.h"

#include "common/assertion.h"
#include "common/base64.h"
#include "common/error_params.h"
#include "common/error_text.h"
#include "common/number.h"
#include "common/peer_text.h"
#include "file/buf_ifile.h"
#include "xml/xml_file.h"
#include "xml/xml_reader.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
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

using Index = XmlValueTree::Index;
constexpr Index None = XmlValueTree::None;

// Decodes the base64 text straight into the space place(n) gives for at most n bytes, without
// a copy of the text; the count decoded, or false when the text is not base64 (tab, line feed,
// carriage return and space are skipped, "=" padding is required).
template <typename Place>
bool DecodeBinary(std::string_view text, Place place, size_t& size) {
    const size_t n = text.size();
    uint8_t* out = place((3 * n + 6) / 4);
    const uint8_t* end = Common::Base64::DecodeText(out, text.data(), text.data() + n,
                                                    Common::Base64::StandardDecodeTable.data(),
                                                    true);
    if (!end)
        return false;
    size = static_cast<size_t>(end - out);
    return true;
}

// The reading position in the children of one entered element: the child the next lookup
// starts at (None past the last). Positions only move forward.
struct Frame {
    Index Tag;
    Index Next;
};

// What the refusal of a packet over its budget says ran out of it.
const char* SpentAtText(XmlBudgetPart part) {
    switch (part) {
    case XmlBudgetPart::Element: return "; it ran out at an element";
    case XmlBudgetPart::ElementName: return "; it ran out at an element name not seen before";
    case XmlBudgetPart::Text: return "; it ran out at an element's text";
    case XmlBudgetPart::Version: return "; it ran out at a version attribute";
    case XmlBudgetPart::NameDefinition: return "; it ran out at a binary name definition";
    case XmlBudgetPart::None: break;
    }
    return "";
}

// Replies carry their values as element text: their only attributes are the "version" of a
// block and the name and type of a trait, a number or a short name each. The bounds stand far
// above that, so only input no writer produces meets them, and a packet cannot make the reader
// hold a tag per attribute or a value beyond them. What the reader builds is bounded by the
// packet's size (PacketTreeBudget); a packet nested too deep is named as such.
Common::Error BoundError(const XmlReadResult& result, size_t packetSize) {
    const XmlReadStop stop = result.Stop;
    const int line = result.Line;
    const int column = result.Column;
    char text[320];
    if (stop == XmlReadStop::TooManyAttributes)
        std::snprintf(text, sizeof text,
                      "Failed to parse the XML: an element has more than %zu attributes.",
                      MaxPacketAttributes);
    else if (stop == XmlReadStop::AttributeValueTooLong)
        std::snprintf(text, sizeof text,
                      "Failed to parse the XML: an attribute value is longer than %zu bytes.",
                      MaxPacketAttributeValue);
    else if (stop == XmlReadStop::NameTooLong)
        std::snprintf(text, sizeof text,
                      "Failed to parse the XML: an element or attribute name is longer than %zu "
                      "bytes.",
                      MaxXmlNameLength);
    else if (stop == XmlReadStop::CutShort)
        std::snprintf(text, sizeof text,
                      "Failed to parse the XML: the packet is cut short: its %zu bytes end "
                      "before the document does.",
                      packetSize);
    else if (stop == XmlReadStop::OverBudget)
        std::snprintf(text, sizeof text,
                      "Failed to parse the XML: holding the packet would take more than its "
                      "budget of %llu bytes (twice its %zu bytes plus 1 MiB)%s.",
                      static_cast<unsigned long long>(PacketTreeBudget(packetSize)), packetSize,
                      SpentAtText(result.SpentAt));
    else
        std::snprintf(text, sizeof text,
                      "Failed to parse the XML: an element is nested deeper than 1,000 levels.");
    return Common::MakeParameterError(
        FileUtils::ErrorXmlParse, Common::FromUtf8(text), COMMON_LINE_TAG,
        {Common::NumberParameter("line", static_cast<uint64_t>(line)),
         Common::NumberParameter("column", static_cast<uint64_t>(column))});
}

class XMLPacketDeserializerImpl final : public Deserializer {
public:
    XMLPacketDeserializerImpl(const void* bytes, size_t size, uint64_t initialVersion) {
        if (bytes == nullptr)
            size = 0;
        buf_ifile<char> file(static_cast<const char*>(bytes), size);
        XmlReadLimits limits;
        limits.MaxAttributes = MaxPacketAttributes;
        limits.MaxAttributeValue = MaxPacketAttributeValue;
        limits.MaxTreeBytes = PacketTreeBudget(size);
        const XmlReadResult result = LoadXmlValueTree(Document, &file, limits, size);
        const int line = result.Line;
        const int column = result.Column;
        if (result.Stop == XmlReadStop::TooManyAttributes ||
            result.Stop == XmlReadStop::AttributeValueTooLong ||
            result.Stop == XmlReadStop::OverBudget || result.Stop == XmlReadStop::TooDeep ||
            result.Stop == XmlReadStop::NameTooLong || result.Stop == XmlReadStop::CutShort) {
            Document = XmlValueTree();
            LoadError = BoundError(result, size);
            return;
        }
        if (result.Stop != XmlReadStop::Loaded || Document.Root() == None) {
            // The bytes come from a peer or a file: a packet that does not parse is input, and
            // every use of the reader raises the parse error.
            Document = XmlValueTree();
            LoadError = Common::MakeParameterError(
                FileUtils::ErrorXmlParse, Common::LocalizeMessage(u"Failed to parse the XML."),
                COMMON_LINE_TAG,
                {Common::NumberParameter("line", static_cast<uint64_t>(line)),
                 Common::NumberParameter("column", static_cast<uint64_t>(column))});
            return;
        }
        CurrentTag = Document.Root();
        Frames.push_back(Frame{CurrentTag, Document.FirstChild(CurrentTag)});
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
        ReadBytes(meta, [&](const std::vector<uint8_t>& bytes) {
            const uint32_t size = static_cast<uint32_t>(bytes.size());
            // Damaged bytes must not arrive as success: only the empty value and the byte form
            // of an error chain (success being the version byte alone) are accepted.
            if (size != 0 && !Common::IsPeerErrorBytes(bytes.data(), size))
                ThrowNoData(meta.Name, COMMON_LINE_TAG);
            // An error a packet carries (a call's result among them) is its writer's words:
            // kept only as lines may show them.
            out = Common::ReadPeerError(bytes.data(), size);
        });
    }
    void Read(const MetaInfo& meta, Common::String& out) override {
        ThrowLoadError();
        if (CurrentTag == None)
            ThrowNoData(meta.Name, COMMON_LINE_TAG);
        ReadMetaScope scope(*this, meta);
        out = TextOf(CurrentTag);  // moved: a long text is not held twice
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
        // Each unit narrowed to its low byte, up to the first 0 unit; ASCII text (the usual,
        // and base64 among it) is taken as it is, without a UTF-16 form.
        ThrowLoadError();
        if (CurrentTag == None)
            ThrowNoData(meta.Name, COMMON_LINE_TAG);
        ReadMetaScope scope(*this, meta);
        if (const std::string_view text = Document.TextOf(CurrentTag); IsAscii(text)) {
            out.assign(text.substr(0, text.find('\0')));
            return;
        }
        const Common::String text = TextOf(CurrentTag);
        std::string narrow;
        narrow.reserve(text.size());
        for (const char16_t u : text) {
            if (u == 0)
                break;
            narrow += static_cast<char>(u & 0xFF);
        }
        out.swap(narrow);
    }
    void Read(const MetaInfo& meta, int16_t& out) override {
        ReadValue(meta, [&](const Common::String& text) { Common::Text16ToInt16(text, out); });
    }
    void Read(const MetaInfo& meta, uint16_t& out) override {
        ReadValue(meta, [&](const Common::String& text) { Common::Text16ToUInt16(text, out); });
    }
    void Read(const MetaInfo& meta, std::vector<uint8_t>& out) override {
        ReadBytes(meta, [&](std::vector<uint8_t>& bytes) { out.swap(bytes); });
    }
    void Read(const MetaInfo& meta, SharedData& out) override {
        ThrowLoadError();
        if (CurrentTag == None)
            ThrowNoData(meta.Name, COMMON_LINE_TAG);
        ReadMetaScope scope(*this, meta);
        SharedData data;
        size_t size = 0;
        const auto place = [&](size_t n) {
            data.Data.reset(new uint8_t[n == 0 ? 1 : n]);
            return data.Data.get();
        };
        if (!DecodeBinary(Document.TextOf(CurrentTag), place, size))
            ThrowNoData(meta.Name, COMMON_LINE_TAG);
        if (size == 0)
            data.Data.reset();
        data.Size = static_cast<uint32_t>(size);
        out = std::move(data);
    }

    MetaInfo GetNextMeta() override {
        MetaInfo next;
        if (!Frames.empty() && Frames.back().Next != None)
            next.Name = Document.NameOf(Frames.back().Next);
        return next;
    }

    void StartReadMetaInfo(const MetaInfo& meta) override {
        if (meta.Name.empty())
            return;
        ThrowLoadError();
        CurrentTag = Child(meta);
        UpdateMetainfoVersion();
        Frames.push_back(Frame{CurrentTag, Document.FirstChild(CurrentTag)});
    }

    void FinishReadMetaInfo(const MetaInfo& meta) override {
        if (meta.Name.empty())
            return;
        ThrowLoadError();
        if (CurrentTag == None) {
            ReportAssertionText("!\"XMLPacketDeserializer: No tags.\"", __LINE__);
            ThrowNoMeta(COMMON_LINE_TAG);
        }
        if (meta.Name != Document.NameOf(CurrentTag) || meta.Traits || meta.ExtraTraits) {
            ReportAssertionText("!\"XMLPacketDeserializer: Inconsistent meta.\"", __LINE__);
            ThrowInconsistentMeta(COMMON_LINE_TAG);
        }
        if (Frames.empty()) {
            ReportAssertionText("!\"XMLPacketDeserializer: Stack is empty somehow.\"", __LINE__);
            ThrowInconsistentMeta(COMMON_LINE_TAG);
        }
        Frames.pop_back();
        // The frame below is the parent's: the root's frame is the first.
        CurrentTag = Frames.empty() ? None : Frames.back().Tag;
        // Leaving the root empties the reader.
        if (!COMMON_ASSERT(CurrentTag != None))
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
    Index Child(const MetaInfo& meta) {
        if (Frames.empty()) {
            ReportAssertionText("!\"XMLPacketDeserializer: No meta.\"", __LINE__);
            ThrowNoMeta(COMMON_LINE_TAG);
        }
        Frame& frame = Frames.back();
        const Index at = frame.Next;
        if (at == None)
            ThrowInconsistentMeta(COMMON_LINE_TAG);
        frame.Next = Document.Elements[at].NextSibling;
        if (Document.NameOf(at) == meta.Name)
            return at;
        if (meta.Positional)
            ThrowInconsistentMeta(COMMON_LINE_TAG);
        for (Index child = Document.FirstChild(frame.Tag); child != None;
             child = Document.Elements[child].NextSibling) {
            if (Document.NameOf(child) == meta.Name)
                return child;
        }
        ThrowInconsistentMeta(COMMON_LINE_TAG);
    }

    // A nonzero "version" attribute gives the entered block's version; otherwise it inherits.
    void UpdateMetainfoVersion() {
        if (Versions.empty())
            ThrowInconsistentMeta(COMMON_LINE_TAG);
        uint64_t version = 0;
        if (const std::string* text = Document.VersionOf(CurrentTag))
            Common::Text16ToUInt64(Document.Text16(*text), version);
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
        if (CurrentTag == None)
            ThrowNoData(meta.Name, COMMON_LINE_TAG);
        ReadMetaScope scope(*this, meta);
        // The value is the text before the first child, so a traits element never disturbs it.
        convert(TextOf(CurrentTag));
    }

    template <typename Take>
    void ReadBytes(const MetaInfo& meta, Take take) {
        ThrowLoadError();
        if (CurrentTag == None)
            ThrowNoData(meta.Name, COMMON_LINE_TAG);
        ReadMetaScope scope(*this, meta);
        std::vector<uint8_t> bytes;
        size_t size = 0;
        const auto place = [&](size_t n) {
            bytes.resize(n);
            return bytes.data();
        };
        if (!DecodeBinary(Document.TextOf(CurrentTag), place, size))
            ThrowNoData(meta.Name, COMMON_LINE_TAG);
        bytes.resize(size);
        take(bytes);
    }

    // The element's value text as UTF-16.
    Common::String TextOf(Index element) const {
        return Document.Text16(Document.TextOf(element));
    }

    static bool IsAscii(std::string_view text) {
        for (const char c : text)
            if (static_cast<unsigned char>(c) >= 0x80)
                return false;
        return true;
    }

    XmlValueTree Document;    // empty when the packet did not load
    Common::Error LoadError;  // why it did not load
    Index CurrentTag = None;  // the element of the innermost entered block
    std::vector<uint64_t> Versions;  // one per entered block, plus the initial version
    std::vector<Frame> Frames;       // one per entered block, plus the root's
};

}  // namespace

std::unique_ptr<Deserializer> CreateXMLPacketDeserializer(const void* bytes, size_t size,
                                                          uint64_t initialVersion) {
    return std::make_unique<XMLPacketDeserializerImpl>(bytes, size, initialVersion);
}

}  // namespace Serialization
