// The text XML reader: a streaming tokenizer that keeps only the unread part of the current
// chunk and the current token, and a recursive parser that stays one token behind it.
#include "xml/xml_reader.h"

#include "common/string.h"
#include "file/file_errors.h"
#include "xml/binary_xml.h"
#include "xml/xml_reader_interface.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

constexpr size_t ChunkSize = 0x8000;
// The longest piece of text, whitespace or skipped markup taken in one step.
constexpr size_t MaxRunBytes = ChunkSize;
// Enough for "BXML" and the byte-order mark, so that a binary reader taking over after the
// marker finds the file positioned right behind it.
constexpr size_t StartReadSize = 4;
// The most digits a character reference may have: far more than any value needs, so that the
// buffer never holds a reference of unbounded length as one token.
constexpr size_t MaxReferenceDigits = 32;
// A malformed token within this many bytes of the input's end (its NUL sentinel included) may
// be a cut one: the longest fixed markup ("<!DOCTYPE ", "<![CDATA[", "&quot;") is shorter.
constexpr size_t CutTokenBytes = 12;

enum class Mode {
    Start,
    Content,
    CData,
    InTag,
    BeforeValue,  // after "=", up to the opening quote
    DoubleQuoted,
    SingleQuoted,
    Comment,
    ProcessingInstruction,
    Doctype
};

// Whitespace that the tokenizer owes the text: none to give (right after a start tag, after an
// opening quote), nothing owed, or one space before the next piece of text.
enum class Space { Suppressed, Clear, Pending };

enum class Token {
    None,
    EndOfInput,
    Malformed,
    StartTag,
    TagClose,       // ">"
    EmptyTagClose,  // "/>"
    EndTag,
    AttributeName,
    ValueStart,  // "=" and the opening quote
    TextToken,
    BinaryMarker
};

bool IsSpace(int b) { return b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20; }
bool IsNameStart(int b) {
    return b == ':' || b == '_' || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}
bool IsNameChar(int b) {
    return IsNameStart(b) || b == '-' || b == '.' || (b >= '0' && b <= '9');
}
bool IsControl(int b) { return b >= 0 && b < 0x20 && !IsSpace(b); }
bool IsContinuation(int b) { return b >= 0x80 && b <= 0xBF; }


// Checks a run of well-formed UTF-8 (no overlong forms, surrogates, values above 0x10FFFF,
// U+FFFE or U+FFFF). On a rejected sequence answers false with the offset of its first byte.
bool CheckRun(const unsigned char* p, size_t n, size_t& badOffset) {
    size_t i = 0;
    while (i < n) {
        const unsigned b = p[i];
        if (b < 0x80) {
            if (b < 0x20 && !IsSpace(static_cast<int>(b))) {
                badOffset = i;
                return false;
            }
            ++i;
            continue;
        }
        size_t length;
        unsigned low = 0x80, high = 0xBF;  // range of the second byte
        uint32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            cp = b & 0x0F;
            if (b == 0xE0)
                low = 0xA0;
            else if (b == 0xED)
                high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            cp = b & 0x07;
            if (b == 0xF0)
                low = 0x90;
            else if (b == 0xF4)
                high = 0x8F;
        } else {
            badOffset = i;
            return false;
        }
        if (i + length > n) {
            badOffset = i;
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const unsigned c = p[i + k];
            const unsigned lo = k == 1 ? low : 0x80;
            const unsigned hi = k == 1 ? high : 0xBF;
            if (c < lo || c > hi) {
                badOffset = i;
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp == 0xFFFE || cp == 0xFFFF) {
            badOffset = i;
            return false;
        }
        i += length;
    }
    return true;
}

class xml_tokenizer {
public:
    // Reads the first token at once.
    explicit xml_tokenizer(i_file* file) : File(file) { Next(); }

    // Reads the next token. EndOfInput, Malformed and BinaryMarker stay where they are.
    void Next();
    // Whether the input ends right after the current token (a name there may have been cut).
    bool EndsAfterToken() { return AtEnd(); }

    Token Kind = Token::None;
    std::string Name;     // StartTag, EndTag, AttributeName
    std::string Text;  // TextToken: UTF-8, lone surrogates from references included
    bool Preserve = false;
    // The input stopped being a document at a name longer than MaxXmlNameLength.
    bool NameTooLong = false;
    // The malformed token was cut by the end of the input.
    bool EndedInToken = false;
    // Position of the current token's start: line from 1, column from 0.
    uint32_t Line = 1;
    uint32_t Column = 0;

private:
    // Makes at least n bytes after the cursor available unless the input ends first.
    bool Avail(size_t n);
    // The byte at cursor + i, or -1 beyond the end of the input (the NUL sentinel included).
    int At(size_t i) {
        return Avail(i + 1) ? static_cast<unsigned char>(Buffer[Cursor + i]) : -1;
    }
    bool Match(const char* text);
    size_t NameLength(size_t offset);
    void Fill();
    // Brings the position up to the cursor and starts a token there.
    void Begin();
    bool AtEnd() { return At(0) == 0 && EndOfData && Cursor + 1 == Buffer.size(); }

    // Each answers true when it produced a token, false when it only skipped input.
    bool LexStart();
    bool LexContent();
    bool LexMarkup();
    bool LexReference();
    bool LexInTag();
    bool LexBeforeValue();
    bool LexQuoted(int quote);
    bool LexCData();
    bool LexSkipped(const char* terminator, bool bracketMalformed);
    // A run of bytes from the cursor up to the first byte that stop() accepts, as text.
    template <typename Stop>
    bool LexRun(Stop stop);
    // A token that does not fit is malformed, unless it is the input's last few bytes: then
    // the input ended inside it ("<", "</", "&am") and it is told as cut short.
    bool MalformedOrCut() {
        Kind = Token::Malformed;
        EndedInToken = EndOfData && Buffer.size() - Cursor <= CutTokenBytes;
        return true;
    }
    bool Malformed() {
        Kind = Token::Malformed;
        return true;
    }
    // Makes the token a text, with the owed space in front.
    bool Emit(std::string text);
    bool EmitName(Token kind, size_t offset, size_t length);

    i_file* File;
    std::string Buffer;
    // What one read takes in, made on the first read and never zero-filled: a short input
    // costs the bytes it has, not a cleared chunk per read.
    std::unique_ptr<char[]> Chunk;
    size_t TokenStart = 0;
    size_t Cursor = 0;
    size_t PositionIndex = 0;  // the buffer index Line and Column describe
    bool EndOfData = false;
    Mode State = Mode::Start;
    Space Whitespace = Space::Suppressed;
};

void xml_tokenizer::Fill() {
    if (EndOfData)
        return;
    // Only the current token must stay; the position has been brought up to it already.
    if (TokenStart > 0) {
        Buffer.erase(0, TokenStart);
        Cursor -= TokenStart;
        PositionIndex -= TokenStart;
        TokenStart = 0;
    }
    const size_t want = State == Mode::Start ? StartReadSize : ChunkSize;
    if (!Chunk)
        Chunk.reset(new char[ChunkSize]);
    size_t got = 0;
    File->Read(Chunk.get(), want, &got);
    Buffer.append(Chunk.get(), std::min(got, want));
    // End of file or a failed read: the failure stays recorded on the file for the caller.
    if (got == 0) {
        EndOfData = true;
        Buffer.push_back('\0');
    }
}

bool xml_tokenizer::Avail(size_t n) {
    while (Buffer.size() - Cursor < n && !EndOfData)
        Fill();
    return Buffer.size() - Cursor >= n;
}

bool xml_tokenizer::Match(const char* text) {
    for (size_t i = 0; text[i]; ++i) {
        if (At(i) != static_cast<unsigned char>(text[i]))
            return false;
    }
    return true;
}

// The length of the name at the offset; 0 when there is none or it is longer than a name may
// be (the token is then held to MaxXmlNameLength bytes, not to the input's length).
size_t xml_tokenizer::NameLength(size_t offset) {
    if (!IsNameStart(At(offset)))
        return 0;
    size_t n = 1;
    while (n <= MaxXmlNameLength && IsNameChar(At(offset + n)))
        ++n;
    if (n > MaxXmlNameLength) {
        NameTooLong = true;
        return 0;
    }
    return n;
}

void xml_tokenizer::Begin() {
    for (; PositionIndex < Cursor; ++PositionIndex) {
        const char b = Buffer[PositionIndex];
        if (b == '\n') {
            ++Line;
            Column = 0;
        } else if (b == '\t') {
            Column = (Column | 7) + 1;
        } else {
            ++Column;
        }
    }
    TokenStart = Cursor;
}

bool xml_tokenizer::Emit(std::string text) {
    if (Whitespace == Space::Pending)
        text.insert(text.begin(), ' ');
    Whitespace = Space::Clear;
    Text = std::move(text);
    Kind = Token::TextToken;
    return true;
}

bool xml_tokenizer::EmitName(Token kind, size_t offset, size_t length) {
    Name.assign(Buffer, Cursor + offset, length);
    Cursor += offset + length;
    Kind = kind;
    return true;
}

void xml_tokenizer::Next() {
    if (Kind == Token::EndOfInput || Kind == Token::Malformed || Kind == Token::BinaryMarker)
        return;
    Name.clear();
    Text.clear();
    for (;;) {
        Begin();
        // The sentinel ends the input in every mode: a document cut inside a comment, a tag or
        // a value ends here rather than being malformed.
        if (AtEnd()) {
            Kind = Token::EndOfInput;
            return;
        }
        bool produced = false;
        switch (State) {
            case Mode::Start: produced = LexStart(); break;
            case Mode::Content: produced = LexContent(); break;
            case Mode::CData: produced = LexCData(); break;
            case Mode::InTag: produced = LexInTag(); break;
            case Mode::BeforeValue: produced = LexBeforeValue(); break;
            case Mode::DoubleQuoted: produced = LexQuoted('"'); break;
            case Mode::SingleQuoted: produced = LexQuoted('\''); break;
            case Mode::Comment: produced = LexSkipped("-->", false); break;
            case Mode::ProcessingInstruction: produced = LexSkipped("?>", false); break;
            case Mode::Doctype: produced = LexSkipped(">", true); break;
        }
        if (produced)
            return;
    }
}

bool xml_tokenizer::LexStart() {
    if (Match("BXML")) {
        Cursor += 4;
        Kind = Token::BinaryMarker;
        return true;
    }
    State = Mode::Content;
    if (Match("\xEF\xBB\xBF"))
        Cursor += 3;
    return false;
}

template <typename Stop>
bool xml_tokenizer::LexRun(Stop stop) {
    // A long run becomes several tokens of at most MaxRunBytes, cut between characters, so the
    // buffer never holds more than one piece of it: a text of any length is read in bounded
    // memory and handed on piece by piece.
    size_t n = 0;
    for (int b = At(0); b >= 0 && !stop(b) && n < MaxRunBytes; b = At(++n)) {
    }
    if (n == MaxRunBytes) {
        size_t cut = n;
        while (cut > n - 3 && IsContinuation(At(cut)))
            --cut;
        if (!IsContinuation(At(cut)))
            n = cut;
    }
    size_t bad = 0;
    if (!CheckRun(reinterpret_cast<const unsigned char*>(Buffer.data()) + Cursor, n, bad)) {
        // Reported at the offending byte; no byte of the run contains a tab or a line feed.
        Column += static_cast<uint32_t>(bad);
        return Malformed();
    }
    std::string text(Buffer, Cursor, n);
    Cursor += n;
    return Emit(std::move(text));
}

bool xml_tokenizer::LexContent() {
    const int b = At(0);
    if (IsSpace(b)) {
        size_t n = 1;
        while (n < MaxRunBytes && IsSpace(At(n)))
            ++n;
        if (Preserve) {
            std::string text(Buffer, Cursor, n);
            Cursor += n;
            return Emit(std::move(text));
        }
        Cursor += n;
        if (Whitespace == Space::Clear)
            Whitespace = Space::Pending;
        return false;
    }
    if (b == '&')
        return LexReference();
    if (b == '<')
        return LexMarkup();
    if (b < 0x20)
        return Malformed();
    return LexRun([](int c) { return c <= 0x20 || c == '&' || c == '<'; });
}

bool xml_tokenizer::LexMarkup() {
    if (Match("<!--")) {
        Cursor += 4;
        State = Mode::Comment;
        return false;
    }
    if (Match("<![CDATA[")) {
        if (Whitespace == Space::Pending)
            return Emit(std::string());  // the owed space; the section follows next time
        Cursor += 9;
        State = Mode::CData;
        Whitespace = Space::Clear;
        return false;
    }
    if (Match("<!DOCTYPE") && IsSpace(At(9))) {
        Cursor += 10;
        State = Mode::Doctype;
        return false;
    }
    if (Match("<?")) {
        Cursor += 2;
        State = Mode::ProcessingInstruction;
        return false;
    }
    if (At(1) == '/') {
        const size_t n = NameLength(2);
        if (n == 0)
            return MalformedOrCut();
        // An owed space before an end tag is dropped.
        State = Mode::InTag;
        Whitespace = Space::Clear;
        return EmitName(Token::EndTag, 2, n);
    }
    const size_t n = NameLength(1);
    if (n == 0)
        return MalformedOrCut();
    if (Whitespace == Space::Pending)
        return Emit(std::string());  // the owed space; the tag follows next time
    State = Mode::InTag;
    Whitespace = Space::Suppressed;
    return EmitName(Token::StartTag, 1, n);
}

bool xml_tokenizer::LexReference() {
    static const struct {
        const char* Text;
        char Character;
    } entities[] = {
        {"&amp;", '&'}, {"&apos;", '\''}, {"&gt;", '>'}, {"&lt;", '<'}, {"&quot;", '"'}};
    for (const auto& entity : entities) {
        if (Match(entity.Text)) {
            Cursor += std::char_traits<char>::length(entity.Text);
            return Emit(std::string(1, entity.Character));
        }
    }
    if (At(1) != '#')
        return MalformedOrCut();
    const bool hex = At(2) == 'x';
    size_t i = hex ? 3 : 2;
    uint32_t value = 0;
    bool tooLarge = false;
    size_t digits = 0;
    for (;; ++i, ++digits) {
        const int c = At(i);
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        if (digits == MaxReferenceDigits)
            return MalformedOrCut();
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        // Held just above the limit, so that long digit runs cannot overflow.
        if (value > 0x10FFFF) {
            tooLarge = true;
            value = 0x110000;
        }
    }
    if (digits == 0 || At(i) != ';' || tooLarge)
        return MalformedOrCut();
    Cursor += i + 1;
    std::string text;
    Common::AppendUtf8(text, value);
    return Emit(std::move(text));
}

bool xml_tokenizer::LexInTag() {
    const int b = At(0);
    if (IsSpace(b)) {
        ++Cursor;
        return false;
    }
    if (b == '/') {
        if (At(1) != '>')
            return MalformedOrCut();
        Cursor += 2;
        State = Mode::Content;
        Whitespace = Space::Clear;
        Kind = Token::EmptyTagClose;
        return true;
    }
    if (b == '>') {
        ++Cursor;
        State = Mode::Content;
        Kind = Token::TagClose;
        return true;
    }
    if (const size_t n = NameLength(0))
        return EmitName(Token::AttributeName, 0, n);
    if (b == '=') {
        ++Cursor;
        State = Mode::BeforeValue;
        return false;
    }
    return MalformedOrCut();
}

// Whitespace between "=" and the opening quote is skipped a byte at a time, so that no run of
// it is ever held as one token.
bool xml_tokenizer::LexBeforeValue() {
    const int quote = At(0);
    if (IsSpace(quote)) {
        ++Cursor;
        return false;
    }
    if (quote != '"' && quote != '\'')
        return Malformed();
    ++Cursor;
    State = quote == '"' ? Mode::DoubleQuoted : Mode::SingleQuoted;
    Whitespace = Space::Suppressed;
    Kind = Token::ValueStart;
    return true;
}

bool xml_tokenizer::LexQuoted(int quote) {
    const int b = At(0);
    if (IsSpace(b)) {
        ++Cursor;
        if (Whitespace == Space::Clear)
            Whitespace = Space::Pending;
        return false;
    }
    if (b == quote) {
        // An owed space before the closing quote is dropped.
        ++Cursor;
        State = Mode::InTag;
        Whitespace = Space::Suppressed;
        return false;
    }
    if (b == '&')
        return LexReference();
    if (b == '<' || b < 0x20)
        return Malformed();
    return LexRun([quote](int c) { return c <= 0x20 || c == quote || c == '&' || c == '<'; });
}

bool xml_tokenizer::LexCData() {
    const int b = At(0);
    if (b == '\t' || b == '\n') {
        ++Cursor;
        return Emit(std::string(1, static_cast<char>(b)));
    }
    if (b == '\r') {
        ++Cursor;
        return false;
    }
    if (b == ']') {
        if (Match("]]>")) {
            Cursor += 3;
            State = Mode::Content;
            return Emit(std::string());
        }
        ++Cursor;
        return Emit("]");
    }
    if (b < 0x20)
        return Malformed();
    return LexRun([](int c) { return c < 0x20 || c == ']'; });
}

// Comments, processing instructions and document type declarations: everything up to the
// terminator is skipped; control bytes are malformed, and in a document type declaration so is
// "[" (internal subsets are not supported).
bool xml_tokenizer::LexSkipped(const char* terminator, bool bracketMalformed) {
    if (Match(terminator)) {
        Cursor += std::char_traits<char>::length(terminator);
        State = Mode::Content;
        return false;
    }
    const int b = At(0);
    if (IsControl(b) || (bracketMalformed && b == '['))
        return Malformed();
    // Skip a run that cannot start the terminator or hold a refused byte.
    size_t n = 1;
    for (int c = At(n); n < MaxRunBytes && c >= 0 && c != terminator[0] && !IsControl(c) &&
                        !(bracketMalformed && c == '[');
         c = At(++n)) {
    }
    Cursor += n;
    return false;
}

// Reads the token after an element's end. Whitespace after the root element is never text: were
// the root's preservation still on, the line break that ends every written document would be
// read as text after the root and the document would not load.
void LeaveElement(xml_tokenizer& tokenizer, unsigned depth) {
    if (depth == 1)
        tokenizer.Preserve = false;
    tokenizer.Next();
}

// What the parser builds: elements opened and closed in document order, each element's
// attributes (names unique, checked by the parser) and the pieces of its texts. Open, Attribute
// and AppendText answer false when what they would build is over the sink's budget, and the
// read stops there.
class TreeSink {
public:
    virtual ~TreeSink() = default;
    virtual bool Open(const std::string& name) = 0;
    virtual bool Attribute(const std::string& name, std::string&& value) = 0;
    // A piece of the text after the last child opened (before the first when none was).
    virtual bool AppendText(std::string&& piece) = 0;
    virtual void Close() = 0;
    // The name of the innermost open element.
    virtual const std::string& CurrentName() const = 0;
};

class Parser {
public:
    Parser(xml_tokenizer& tokenizer, TreeSink& sink, const XmlReadLimits& limits)
        : Tokenizer(tokenizer), Sink(sink), Limits(limits) {}

    // Reads the attributes and the content of the element whose StartTag has been consumed and
    // opened; depth is its nesting level (the root is 1). False at the first token that does not
    // fit or the first bound exceeded (Stop says which).
    bool Element(bool preserve, unsigned depth);

    XmlReadStop Stop = XmlReadStop::Malformed;

private:
    bool Exceeds(size_t count, size_t bound) const { return bound != 0 && count > bound; }
    bool OverBudget() {
        Stop = XmlReadStop::OverBudget;
        return false;
    }

    xml_tokenizer& Tokenizer;
    TreeSink& Sink;
    const XmlReadLimits& Limits;
    std::vector<std::string> Names;  // the attribute names of the start tag being read
};

bool Parser::Element(bool preserve, unsigned depth) {
    Names.clear();
    for (bool inStartTag = true; inStartTag;) {
        switch (Tokenizer.Kind) {
            case Token::EmptyTagClose:
                Sink.Close();
                LeaveElement(Tokenizer, depth);
                return true;
            case Token::AttributeName: {
                if (std::find(Names.begin(), Names.end(), Tokenizer.Name) != Names.end())
                    return false;
                if (Exceeds(Names.size() + 1, Limits.MaxAttributes)) {
                    Stop = XmlReadStop::TooManyAttributes;
                    return false;
                }
                Names.push_back(Tokenizer.Name);
                Tokenizer.Next();
                if (Tokenizer.Kind != Token::ValueStart)
                    return false;
                Tokenizer.Next();
                std::string value;
                while (Tokenizer.Kind == Token::TextToken) {
                    if (Exceeds(value.size() + Tokenizer.Text.size(), Limits.MaxAttributeValue)) {
                        Stop = XmlReadStop::AttributeValueTooLong;
                        return false;
                    }
                    if (value.empty())
                        value = std::move(Tokenizer.Text);
                    else
                        value += Tokenizer.Text;
                    Tokenizer.Next();
                }
                if (Names.back() == "xml:space" && value == "preserve") {
                    Tokenizer.Preserve = true;
                    preserve = true;
                }
                if (!Sink.Attribute(Names.back(), std::move(value)))
                    return OverBudget();
                break;
            }
            case Token::TagClose:
                Tokenizer.Next();
                inStartTag = false;
                break;
            default: return false;
        }
    }
    for (;;) {
        switch (Tokenizer.Kind) {
            case Token::TextToken:
                if (!Sink.AppendText(std::move(Tokenizer.Text)))
                    return OverBudget();
                Tokenizer.Next();
                break;
            case Token::StartTag: {
                if (depth >= MaxXmlDepth) {
                    Stop = XmlReadStop::TooDeep;
                    return false;
                }
                if (!Sink.Open(Tokenizer.Name))
                    return OverBudget();
                Tokenizer.Next();
                if (!Element(preserve, depth + 1))
                    return false;
                // The token after the child was already read under the child's setting.
                Tokenizer.Preserve = preserve;
                break;
            }
            case Token::EndTag:
                if (Tokenizer.Name != Sink.CurrentName())
                    return false;
                Tokenizer.Next();
                if (Tokenizer.Kind != Token::TagClose)
                    return false;
                Sink.Close();
                LeaveElement(Tokenizer, depth);
                return true;
            default: return false;
        }
    }
}

}  // namespace

namespace {

// Builds an xml_tag tree into *Tree: the first element opened becomes the root.
class TagSink final : public TreeSink {
public:
    explicit TagSink(xml_tag** tree) : Tree(tree) {}

    bool Open(const std::string& name) override {
        auto* tag = new xml_tag(name);
        if (Current)
            Current->AppendChild(tag);
        else
            *Tree = tag;
        Current = tag;
        return true;
    }
    bool Attribute(const std::string& name, std::string&& value) override {
        Common::String wide;
        AppendXmlText16(wide, value.data(), value.size());
        Current->Attributes.emplace(name, std::move(wide));
        return true;
    }
    bool AppendText(std::string&& piece) override {
        AppendXmlText16(Current->Text.back(), piece.data(), piece.size());
        return true;
    }
    void Close() override { Current = Current->Parent; }
    const std::string& CurrentName() const override { return Current->Name; }

private:
    xml_tag** Tree;
    xml_tag* Current = nullptr;
};

// Builds a value tree, counting what each part costs against the budget; every step answers
// false once the budget is spent, and nothing more is built.
class ValueBuilder {
public:
    using Index = XmlValueTree::Index;

    // inputSize: the document's size when known, else 0. Texts never take more bytes than the
    // document, so their space is reserved once: pages never written cost no memory, and a long
    // text is not copied as it grows.
    ValueBuilder(XmlValueTree& tree, uint64_t budget, uint64_t inputSize)
        : Tree(tree), Budget(budget) {
        if (inputSize != 0 && inputSize < XmlValueTree::None)
            Tree.Texts.reserve(static_cast<size_t>(inputSize));
    }

    bool Open(const std::string& name) {
        if (!Charge(XmlValueTree::ElementCost, XmlBudgetPart::Element) ||
            Tree.Elements.size() >= XmlValueTree::None)
            return false;
        XmlValueTree::Element element;
        auto known = NameIndex.find(name);
        if (known != NameIndex.end()) {
            element.Name = known->second;
        } else {
            if (!Charge(XmlValueTree::NameCost + 2 * name.size(), XmlBudgetPart::ElementName) ||
                Tree.Names.size() >= XmlValueTree::HasChildren)
                return false;
            element.Name = static_cast<uint32_t>(Tree.Names.size());
            Tree.Names.push_back(name);
            NameIndex.emplace(name, element.Name);
        }
        const auto index = static_cast<Index>(Tree.Elements.size());
        if (!Stack.empty()) {
            // Elements are in document order: a first child comes right after its parent.
            Index& last = LastChild.back();
            if (last == XmlValueTree::None)
                Tree.Elements[Stack.back()].Name |= XmlValueTree::HasChildren;
            else
                Tree.Elements[last].NextSibling = index;
            last = index;
        }
        Tree.Elements.push_back(element);
        Stack.push_back(index);
        LastChild.push_back(XmlValueTree::None);
        return true;
    }

    // The value of the current element's "version" attribute; a repeated one (binary XML
    // only) keeps the first, as the tag tree does.
    bool Version(std::string&& value) {
        if (Tree.Versions.count(Stack.back()) != 0)
            return true;
        if (!Charge(XmlValueTree::VersionCost + value.size(), XmlBudgetPart::Version))
            return false;
        Tree.Versions.emplace(Stack.back(), std::move(value));
        return true;
    }

    // A piece of the current element's text, kept only in front of its first child. The pieces
    // of one text come one after another, with no other text between them, so each text is one
    // run of Texts.
    bool AppendText(const std::string& piece) {
        if (LastChild.back() != XmlValueTree::None || piece.empty())
            return true;
        XmlValueTree::Element& element = Tree.Elements[Stack.back()];
        if (!Charge(piece.size(), XmlBudgetPart::Text) ||
            Tree.Texts.size() + piece.size() >= XmlValueTree::None)
            return false;
        if (element.TextLength == 0)
            element.TextStart = static_cast<uint32_t>(Tree.Texts.size());
        Tree.Texts += piece;
        element.TextLength += static_cast<uint32_t>(piece.size());
        return true;
    }

    void Close() {
        Stack.pop_back();
        LastChild.pop_back();
    }
    // A name the binary reader keeps in its table while the document is read.
    bool NameDefinition(size_t length) {
        return Charge(XmlValueTree::NameDefinitionCost + length, XmlBudgetPart::NameDefinition);
    }
    bool Empty() const { return Stack.empty(); }
    const std::string& CurrentName() const { return Tree.NameOf(Stack.back()); }
    // What was being built when the budget ran out; None while it holds.
    XmlBudgetPart SpentAt = XmlBudgetPart::None;

private:
    bool Charge(uint64_t bytes, XmlBudgetPart part) {
        Tree.Cost += bytes;
        if (Budget == 0 || Tree.Cost <= Budget)
            return true;
        if (SpentAt == XmlBudgetPart::None)
            SpentAt = part;
        return false;
    }

    XmlValueTree& Tree;
    const uint64_t Budget;
    std::unordered_map<std::string, Index> NameIndex;  // the index of each name in Tree.Names
    std::vector<Index> Stack;      // the open elements, innermost last
    std::vector<Index> LastChild;  // per open element, its last child so far
};

// The text reader's sink for a value tree: of the attributes only "version" is kept.
class ValueSink final : public TreeSink {
public:
    explicit ValueSink(ValueBuilder& builder) : Builder(builder) {}

    bool Open(const std::string& name) override { return Builder.Open(name); }
    bool Attribute(const std::string& name, std::string&& value) override {
        return name != "version" || Builder.Version(std::move(value));
    }
    bool AppendText(std::string&& piece) override { return Builder.AppendText(piece); }
    void Close() override { Builder.Close(); }
    const std::string& CurrentName() const override { return Builder.CurrentName(); }

private:
    ValueBuilder& Builder;
};

// The bytes the UTF-8 form of text takes.
size_t Utf8Length(const Common::String& text) {
    size_t n = 0;
    for (const char16_t u : text)
        // A surrogate pair takes four bytes, two per unit; a lone one is counted alike.
        n += u < 0x80 ? 1 : u < 0x800 || (u >= 0xD800 && u <= 0xDFFF) ? 2 : 3;
    return n;
}

// The binary reader's handler for a value tree: builds as the events come and holds the
// document to the text reader's bounds on the way. The first bound exceeded records a failure
// on the file, which ends the binary reader's work at once: a refused document costs what was
// read up to the refusal, not what the whole would have built.
class BinaryValueEvents final : public xml_reader_interface {
public:
    BinaryValueEvents(ValueBuilder& builder, const XmlReadLimits& limits, i_file* file)
        : Builder(builder), Limits(limits), File(file) {}

    void OnStartElement(const std::string& name) override {
        Attributes = 0;
        if (Stop == XmlReadStop::Loaded && !Builder.Open(name))
            Refuse(XmlReadStop::OverBudget);
    }
    // After a refusal the tree is left as it stands: the reader ends the elements it started,
    // but the tree is given up.
    void OnEndElement() override {
        if (Stop == XmlReadStop::Loaded)
            Builder.Close();
    }
    void OnAttribute(const std::string& name, const Common::String& value) override {
        if (Stop != XmlReadStop::Loaded)
            return;
        if (Limits.MaxAttributes != 0 && ++Attributes > Limits.MaxAttributes)
            return Refuse(XmlReadStop::TooManyAttributes);
        if (Limits.MaxAttributeValue != 0 && Utf8Length(value) > Limits.MaxAttributeValue)
            return Refuse(XmlReadStop::AttributeValueTooLong);
        if (name != "version")
            return;
        std::string utf8;
        Common::Utf16ToUtf8(utf8, value.data(), value.size());
        if (!Builder.Version(std::move(utf8)))
            Refuse(XmlReadStop::OverBudget);
    }
    void OnUtf8Text(std::string&& text) override {
        if (Stop == XmlReadStop::Loaded && !Builder.AppendText(text))
            Refuse(XmlReadStop::OverBudget);
    }
    void OnTooDeep() override {
        if (Stop == XmlReadStop::Loaded)
            Stop = XmlReadStop::TooDeep;
    }
    void OnNameTooLong() override {
        if (Stop == XmlReadStop::Loaded)
            Stop = XmlReadStop::NameTooLong;
    }
    bool OnNameDefinition(size_t length) override {
        if (Stop == XmlReadStop::Loaded && !Builder.NameDefinition(length))
            Refuse(XmlReadStop::OverBudget);
        return Stop == XmlReadStop::Loaded;
    }
    // The declared length is held to the bound before a byte of the value is read or widened.
    bool OnAttributeLength(size_t length) override {
        if (Stop == XmlReadStop::Loaded && Limits.MaxAttributeValue != 0 &&
            length > Limits.MaxAttributeValue)
            Refuse(XmlReadStop::AttributeValueTooLong);
        return Stop == XmlReadStop::Loaded;
    }

    XmlReadStop Stop = XmlReadStop::Loaded;  // Loaded while no bound was exceeded
    bool Recorded = false;  // the failure on the file is the refusal's own

private:
    void Refuse(XmlReadStop stop) {
        Stop = stop;
        Recorded = !File->Bad();
        if (Recorded)
            File->SetLastError(
                MakeFileError(FileError::Corrupted, FileTag(COMMON_LINE_TAG, "ReadBinaryXml")));
    }

    ValueBuilder& Builder;
    const XmlReadLimits& Limits;
    i_file* File;
    size_t Attributes = 0;  // of the element read last
};

// Why the text reader stopped short of a document: a name too long, input that ended (an empty
// one included, or inside a token) while the file reported no failure, or else malformed input.
// open: the name of the innermost open element, null when none is.
XmlReadStop TokenizerStop(xml_tokenizer& tokenizer, i_file* file, const std::string* open) {
    if (tokenizer.NameTooLong)
        return XmlReadStop::NameTooLong;
    // An end tag that names a beginning of the open element's name, with nothing after it, was
    // cut inside that name.
    const bool cutEndTag = tokenizer.Kind == Token::EndTag && open != nullptr &&
                           open->compare(0, tokenizer.Name.size(), tokenizer.Name) == 0 &&
                           tokenizer.EndsAfterToken();
    if ((tokenizer.Kind == Token::EndOfInput || tokenizer.EndedInToken || cutEndTag) &&
        !file->Bad())
        return XmlReadStop::CutShort;
    return XmlReadStop::Malformed;
}

}  // namespace

void AppendXmlText16(Common::String& out, const char* text, size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < size) {
        const unsigned b = p[i];
        uint32_t cp = b;
        size_t length = 1;
        if (b >= 0xF0) {
            cp = b & 0x07;
            length = 4;
        } else if (b >= 0xE0) {
            cp = b & 0x0F;
            length = 3;
        } else if (b >= 0xC0) {
            cp = b & 0x1F;
            length = 2;
        }
        if (i + length > size) {
            // Not produced by the reader; kept visible rather than dropped.
            out.push_back(u'\uFFFD');
            break;
        }
        for (size_t k = 1; k < length; ++k)
            cp = (cp << 6) | (p[i + k] & 0x3F);
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
}

bool LoadXmlTree(xml_tag** tree, i_file* file, int& line, int& column) {
    delete *tree;
    *tree = nullptr;
    xml_tokenizer tokenizer(file);
    bool loaded = false;
    if (tokenizer.Kind == Token::StartTag) {
        TagSink sink(tree);
        sink.Open(tokenizer.Name);
        tokenizer.Next();
        const XmlReadLimits unbounded;
        Parser parser(tokenizer, sink, unbounded);
        loaded = parser.Element(false, 1) && tokenizer.Kind == Token::EndOfInput && !file->Bad();
    } else if (tokenizer.Kind == Token::BinaryMarker) {
        // The tokenizer has consumed exactly the marker; the binary reader goes on from there.
        binary_reader events(tree);
        loaded = ReadBinaryXml(&events, file);
    }
    line = static_cast<int>(tokenizer.Line);
    column = static_cast<int>(tokenizer.Column) + 1;
    return loaded;
}

Common::String XmlValueTree::Text16(std::string_view text) const {
    Common::String wide;
    if (text.empty())
        return wide;
    if (Binary) {
        Common::Utf8ToUtf16(wide, text.data(), text.size());
    } else {
        wide.reserve(text.size());
        AppendXmlText16(wide, text.data(), text.size());
    }
    return wide;
}

XmlReadResult LoadXmlValueTree(XmlValueTree& tree, i_file* file, const XmlReadLimits& limits,
                               uint64_t inputSize) {
    tree = XmlValueTree();
    XmlReadResult result;
    xml_tokenizer tokenizer(file);
    ValueBuilder builder(tree, limits.MaxTreeBytes, inputSize);
    if (tokenizer.Kind == Token::StartTag) {
        ValueSink sink(builder);
        if (!sink.Open(tokenizer.Name)) {
            result.Stop = XmlReadStop::OverBudget;
        } else {
            tokenizer.Next();
            Parser parser(tokenizer, sink, limits);
            if (!parser.Element(false, 1))
                result.Stop = parser.Stop != XmlReadStop::Malformed ? parser.Stop
                              : TokenizerStop(tokenizer, file,
                                              builder.Empty() ? nullptr : &builder.CurrentName());
            else if (tokenizer.Kind == Token::EndOfInput && !file->Bad())
                result.Stop = XmlReadStop::Loaded;
        }
    } else if (tokenizer.Kind == Token::BinaryMarker) {
        tree.Binary = true;
        BinaryValueEvents events(builder, limits, file);
        const bool read = ReadBinaryXml(&events, file);
        if (events.Stop != XmlReadStop::Loaded) {
            result.Stop = events.Stop;
            // A failure recorded only to stop the binary reader is not left on the file.
            if (events.Recorded)
                file->TakeLastError();
        } else if (read && !tree.Elements.empty() && builder.Empty()) {
            result.Stop = XmlReadStop::Loaded;
        } else if (!read && file->Bad()) {
            // The binary reader records a read past the end of its input as such.
            Common::Error failure = file->TakeLastError();
            if (failure.GetCode() == FileError::EndOfFile)
                result.Stop = XmlReadStop::CutShort;
            file->SetLastError(failure);
        }
    } else {
        result.Stop = TokenizerStop(tokenizer, file, nullptr);
    }
    if (result.Stop == XmlReadStop::OverBudget)
        result.SpentAt = builder.SpentAt;
    result.Line = static_cast<int>(tokenizer.Line);
    result.Column = static_cast<int>(tokenizer.Column) + 1;
    return result;
}
