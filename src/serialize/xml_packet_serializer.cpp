/*
 * Builds one XML packet in memory as a single growing UTF-8 string and hands it over at the end.
 * Write calls pass a small text-producing function to a common helper, which applies the component
 * filter, opens an element, runs the function and closes the element again. BeginMeta and EndMeta
 * keep a stack of open names and a skip counter in step, so calls must be properly nested. Text
 * goes through escaping that lets whitespace and unusual characters survive the reader. Fetching
 * the data closes the packet, so it comes after the last block has ended.
 */
#include "serialize/xml_packet_serializer.h"

#include "common/assertion.h"
#include "common/base64.h"
#include "common/error_text.h"
#include "common/number.h"
#include "common/string.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <type_traits>

namespace Serialization {
namespace {

// The hex escape \xBF stops at "<" because that is no hex digit; a letter from A to F directly
// behind it would be read as part of the escape.
constexpr char PacketStart[] = "\xEF\xBB\xBF<XML_SERIALIZER>";
constexpr char PacketEnd[] = "</XML_SERIALIZER>";

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }


void AppendReference(std::string& out, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "&#%u;", value);
    out += buffer;
}

// A text goes into CDATA only when it has a line break to protect and nothing CDATA cannot
// carry: "]]>", control characters other than tab and line feed, broken surrogates, U+FFFE and
// U+FFFF. The reader drops carriage returns inside CDATA, so line feeds are written as CR LF.
template <typename Text>
bool FitsCData(const Text& text) {
    using Unit = typename Text::value_type;
    if (text.find(static_cast<Unit>('\n')) == Text::npos)
        return false;
    static const Unit close[] = {']', ']', '>'};
    if (std::search(text.begin(), text.end(), close, close + 3) != text.end())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Made unsigned before widening, since a plain char may be negative and would otherwise
        // become a huge number instead of its byte value.
        const uint32_t u = static_cast<std::make_unsigned_t<Unit>>(text[i]);
        if (u < 32 && u != 9 && u != 10)
            return false;
        // Surrogates and the two noncharacters exist only in 16-bit units, so byte texts skip
        // these checks.
        if constexpr (sizeof(Unit) == 2) {
            if (u == 0xFFFE || u == 0xFFFF || IsLowSurrogate(static_cast<char16_t>(u)))
                return false;
            if (IsHighSurrogate(static_cast<char16_t>(u))) {
                if (i + 1 >= text.size() || !IsLowSurrogate(text[i + 1]))
                    return false;
                // Steps over the low half just accepted; the next round would otherwise take it
                // for an unpaired one and refuse the text.
                ++i;
            }
        }
    }
    return true;
}

// ">" stays literal except where it would end "]]>", which XML does not allow in content: a
// conforming parser at the other end would refuse the whole packet.
template <typename Text>
bool ClosesCDataMark(const Text& text, size_t i) {
    return i >= 2 && text[i - 1] == ']' && text[i - 2] == ']';
}

// Outside CDATA the XML reader drops whitespace at the start of a text and collapses runs, so
// only a single space between other characters stays literal; every other space, tab, line
// break and control character becomes a character reference. Surrogates that do not pair and
// U+FFFE/U+FFFF also become references (they have no UTF-8 form).
void AppendEscapedText(std::string& out, const Common::String& text) {
    if (FitsCData(text)) {
        out += "<![CDATA[";
        for (size_t i = 0; i < text.size(); ++i) {
            const char16_t u = text[i];
            if (u == u'\n') {
                out += "\r\n";
            } else if (IsHighSurrogate(u)) {
                // Reading text[i + 1] needs no bounds check here, because FitsCData accepts a high
                // surrogate only with its partner behind it. For D83D DE00 the sum is 0x10000 +
                // 0xF400 + 0x200 = 0x1F600.
                Common::AppendUtf8(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                                    (static_cast<uint32_t>(text[i + 1]) - 0xDC00));
                ++i;
            } else {
                Common::AppendUtf8(out, u);
            }
        }
        out += "]]>";
        return;
    }
    bool afterSpace = true;  // also true at the start: a leading space must be a reference
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        const bool last = i + 1 == text.size();
        if (IsHighSurrogate(u) && !last && IsLowSurrogate(text[i + 1])) {
            Common::AppendUtf8(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                                (static_cast<uint32_t>(text[i + 1]) - 0xDC00));
            ++i;
            afterSpace = false;
            continue;
        }
        // For "a  b" the first space stays literal and sets afterSpace, so the second falls
        // through to the reference &#32;. The fall-through clears afterSpace, so a third space
        // would be literal again. A space at the very end also becomes a reference.
        if (u == u' ' && !afterSpace && !last) {
            out += ' ';
            afterSpace = true;
            continue;
        }
        afterSpace = false;
        // The bound is 33 rather than 32 so that it also catches the spaces that were not allowed
        // to stay literal above.
        if (u < 33 || (u >= 0xD800 && u <= 0xDFFF) || u == 0xFFFE || u == 0xFFFF)
            AppendReference(out, u);
        else if (u == u'<')
            out += "&lt;";
        else if (u == u'&')
            out += "&amp;";
        else if (u == u'>' && ClosesCDataMark(text, i))
            out += "&gt;";
        else
            Common::AppendUtf8(out, u);
    }
}

// The same rules for a narrow text whose bytes are ISO-8859-1 characters.
void AppendEscapedNarrowText(std::string& out, const std::string& text) {
    if (FitsCData(text)) {
        out += "<![CDATA[";
        for (const char c : text) {
            // The cast keeps bytes from 0x80 up in the ISO-8859-1 range: byte 0xE9 is taken as
            // U+00E9 and written as the two bytes C3 A9.
            if (c == '\n')
                out += "\r\n";
            else
                Common::AppendUtf8(out, static_cast<unsigned char>(c));
        }
        out += "]]>";
        return;
    }
    bool afterSpace = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == ' ' && !afterSpace && i + 1 != text.size()) {
            out += ' ';
            afterSpace = true;
            continue;
        }
        afterSpace = false;
        if (b < 33)
            AppendReference(out, b);
        else if (b == '<')
            out += "&lt;";
        else if (b == '&')
            out += "&amp;";
        else if (b == '>' && ClosesCDataMark(text, i))
            out += "&gt;";
        else
            Common::AppendUtf8(out, b);
    }
}

// Makes room for the full encoded length first, lets the encoder write straight into the string,
// then trims to the end it reports. Four bytes of data reserve 4 * ((4 + 2) / 3) = 8 characters.
// Empty data appends nothing, which leaves an empty element.
void AppendBase64(std::string& out, const uint8_t* data, size_t size) {
    if (size == 0)
        return;
    const size_t at = out.size();
    out.resize(at + 4 * ((size + 2) / 3));
    char* end = Common::Base64::EncodeText(&out[at], data, data + size,
                                           Common::Base64::StandardAlphabet, true);
    out.resize(static_cast<size_t>(end - out.data()));
}

template <typename... Args>
void AppendFormatted(std::string& out, const char* format, Args... args) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    // snprintf returns the length the text would have needed, which can exceed the buffer; the cap
    // at 63 keeps the append within what was written.
    if (n > 0)
        out.append(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
}

class XMLPacketSerializerImpl final : public XMLPacketSerializer {
public:
    XMLPacketSerializerImpl(int32_t kind, uint32_t componentVersion)
        : Output(PacketStart), ComponentVersion(componentVersion) {}

    void Write(const MetaInfo& meta, bool value) override {
        WriteValue(meta, [&] { Output += value ? '1' : '0'; });
    }
    void Write(const MetaInfo& meta, uint8_t value) override {
        // Widened to long long to match the format, so the byte is printed as a number and not as
        // a character.
        WriteValue(meta, [&] { AppendFormatted(Output, "%lli", static_cast<long long>(value)); });
    }
    void Write(const MetaInfo& meta, const Common::Guid& value) override {
        WriteValue(meta, [&] { Output += Common::GuidToText(value); });
    }
    void Write(const MetaInfo& meta, const Common::Error& value) override {
        WriteValue(meta, [&] {
            uint32_t size = 0;
            // The unique_ptr takes over the array that SerializeError returns, and size is filled
            // in by the same call, so the two lines must stay in this order.
            std::unique_ptr<uint8_t[]> bytes(Common::SerializeError(value, size));
            AppendBase64(Output, bytes.get(), size);
        });
    }
    void Write(const MetaInfo& meta, const Common::String& value) override {
        WriteValue(meta, [&] { AppendEscapedText(Output, value); });
    }
    void Write(const MetaInfo& meta, uint32_t value) override {
        WriteValue(meta,
                   [&] { AppendFormatted(Output, "%llu", static_cast<unsigned long long>(value)); });
    }
    void Write(const MetaInfo& meta, double value) override {
        WriteValue(meta, [&] { Output += Common::DoubleToText(value); });
    }
    void Write(const MetaInfo& meta, uint64_t value) override {
        WriteValue(meta,
                   [&] { AppendFormatted(Output, "%llu", static_cast<unsigned long long>(value)); });
    }
    void Write(const MetaInfo& meta, int32_t value) override {
        WriteValue(meta, [&] { AppendFormatted(Output, "%lli", static_cast<long long>(value)); });
    }
    void Write(const MetaInfo& meta, int64_t value) override {
        WriteValue(meta, [&] { AppendFormatted(Output, "%lli", static_cast<long long>(value)); });
    }
    void Write(const MetaInfo& meta, const std::string& value) override {
        WriteValue(meta, [&] { AppendEscapedNarrowText(Output, value); });
    }
    void Write(const MetaInfo& meta, int16_t value) override {
        WriteValue(meta, [&] { AppendFormatted(Output, "%lli", static_cast<long long>(value)); });
    }
    void Write(const MetaInfo& meta, uint16_t value) override {
        WriteValue(meta,
                   [&] { AppendFormatted(Output, "%llu", static_cast<unsigned long long>(value)); });
    }
    void Write(const MetaInfo& meta, const std::vector<uint8_t>& value) override {
        WriteValue(meta, [&] { AppendBase64(Output, value.data(), value.size()); });
    }
    void Write(const MetaInfo& meta, const SharedData& value) override {
        WriteValue(meta, [&] {
            // A nonzero size without data fails the assertion and adds no text, but the element
            // itself is still written because it is already open.
            if (value.Size != 0 && COMMON_ASSERT(value.Data))
                AppendBase64(Output, value.Data.get(), value.Size);
        });
    }

    void GetData(std::vector<uint8_t>& out) override {
        Output += PacketEnd;
        out.assign(Output.begin(), Output.end());
        // Swapping with a temporary releases the memory at once, which clear() need not do. The
        // serializer is used up afterwards: only the constructor writes the packet start.
        std::string().swap(Output);
    }
    SharedData GetSharedData() override {
        Output += PacketEnd;
        SharedData data;
        data.Size = static_cast<uint32_t>(Output.size());
        data.Data.reset(new uint8_t[Output.size()]);
        std::copy(Output.begin(), Output.end(), data.Data.get());
        std::string().swap(Output);
        return data;
    }

    // While a left-out block is being skipped this still names the innermost block that was
    // written, since skipped names never reach the stack. Outside every block the name is empty.
    MetaInfo GetCurrentMeta() override { return MetaInfo(Open.empty() ? "" : Open.back().c_str()); }

    void BeginMeta(const MetaInfo& meta) override {
        // An unnamed block writes no tags and is not put on the stack; EndMeta ignores it by the
        // same test, which keeps the two balanced.
        if (meta.Name.empty())
            return;
        // Inside a block that was left out everything is left out, down to its own end.
        if (SkipDepth > 0) {
            ++SkipDepth;
            return;
        }
        if (FilteredOut(meta)) {
            SkipDepth = 1;
            return;
        }
        // The filter has already passed, so two nonzero component versions are equal here. With a
        // filter of 3, a block of component version 3, object version 7 and Version 2 is written
        // with version="7"; with component version 0 it would get "2".
        const uint64_t version = ComponentVersion != 0 && meta.ComponentVersion != 0
                                     ? meta.ComponentObjectVersion
                                     : meta.Version;
        Open.push_back(meta.Name);
        Output += '<';
        Output += meta.Name;
        if (meta.Version != 0)
            AppendFormatted(Output, " version=\"%llu\"", static_cast<unsigned long long>(version));
        Output += '>';
    }

    void EndMeta(const MetaInfo& meta) override {
        if (meta.Name.empty())
            return;
        // Must come before the stack is touched, because skipped blocks were never pushed. With a
        // block B inside a left-out block A the counter goes 1, 2 at the starts and 1, 0 at the
        // ends, and writing resumes after A.
        if (SkipDepth > 0) {
            --SkipDepth;
            return;
        }
        if (!COMMON_ASSERT(!Open.empty()))
            return;
        // Traits are written while the block is still open, so they land behind its content and
        // inside its element. Both lists share one "traits" element. The nested EndMeta call goes
        // no deeper, since that MetaInfo is made from a name alone.
        if (meta.Traits || meta.ExtraTraits) {
            const MetaInfo traits("traits");
            BeginMeta(traits);
            AppendTraits(meta.Traits);
            AppendTraits(meta.ExtraTraits);
            EndMeta(traits);
        }
        Output += "</";
        Output += meta.Name;
        Output += '>';
        Open.pop_back();
    }

    void SetContext(void* context) override { Context = context; }
    void* GetContext() override { return Context; }

    // The bytes are neither escaped nor checked, so they must already be UTF-8 packet content that
    // fits at the current position.
    void AppendRaw(const void* bytes, size_t size) override {
        if (bytes != nullptr)
            Output.append(static_cast<const char*>(bytes), size);
    }

private:
    // Zero on either side means no filtering: with a serializer version of 3, an item of version 5
    // is left out, while items of version 3 or 0 are kept.
    bool FilteredOut(const MetaInfo& meta) const {
        return ComponentVersion != 0 && meta.ComponentVersion != 0 &&
               meta.ComponentVersion != ComponentVersion;
    }

    template <typename AppendText>
    void WriteValue(const MetaInfo& meta, AppendText appendText) {
        // Tested before the scope opens, because BeginMeta only suppresses the tags; the value's
        // text would still be appended to the enclosing block.
        if (SkipDepth > 0 || FilteredOut(meta))
            return;
        // The scope lives until after appendText, so the closing tag, and any traits before it,
        // follow the value.
        MetaScope scope(*this, meta);
        appendText();
    }

    void AppendTraits(const MetaInfoTraits& traits) {
        if (!traits)
            return;
        for (const MetaInfoTrait& trait : *traits) {
            // A trait lacking one of its three parts is passed over and the remaining ones are
            // still written.
            if (!COMMON_ASSERT(trait.Name && trait.Type && trait.Value))
                continue;
            Output += "<trait name=\"";
            Output += trait.Name;
            Output += "\" type=\"";
            Output += trait.Type;
            Output += "\">";
            AppendEscapedNarrowText(Output, trait.Value);
            Output += "</trait>";
        }
    }

    std::string Output;            // the packet so far
    // Holds only blocks whose start tag was really written; unnamed and left-out ones are absent.
    std::deque<std::string> Open;  // names of the open blocks, innermost last
    uint32_t ComponentVersion;  // 0: no filtering
    void* Context = nullptr;
    // Open blocks of a block left out by the component filter, itself included.
    uint32_t SkipDepth = 0;
};

}  // namespace

// The result is handed out as the base type, yet the object is an XMLPacketSerializer, so a
// dynamic_cast to that type succeeds and gives access to AppendRaw.
std::unique_ptr<Serializer> CreateXMLPacketSerializer(int32_t kind, uint32_t componentVersion) {
    return std::make_unique<XMLPacketSerializerImpl>(kind, componentVersion);
}

}  // namespace Serialization
