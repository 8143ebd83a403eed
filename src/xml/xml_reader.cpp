// The text XML reader: a streaming tokenizer that keeps only the unread part of the current
// chunk and the current token, and a recursive parser that stays one token behind it.
#include "xml/xml_reader.h"

#include "xml/binary_xml.h"
#include "xml/xml_reader_interface.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace {

constexpr size_t ChunkSize = 0x8000;
// Enough for "BXML" and the byte-order mark, so that a binary reader taking over after the
// marker finds the file positioned right behind it.
constexpr size_t StartReadSize = 4;

enum class Mode {
    Start,
    Content,
    CData,
    InTag,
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

void AppendCodePoint(Common::String& out, uint32_t cp) {
    if (cp > 0xFFFF) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Decodes a run of well-formed UTF-8 (no overlong forms, surrogates, values above 0x10FFFF,
// U+FFFE or U+FFFF). On a rejected sequence answers false with the offset of its first byte.
bool DecodeRun(const unsigned char* p, size_t n, Common::String& out, size_t& badOffset) {
    size_t i = 0;
    while (i < n) {
        const unsigned b = p[i];
        if (b < 0x80) {
            if (b < 0x20 && !IsSpace(static_cast<int>(b))) {
                badOffset = i;
                return false;
            }
            out.push_back(static_cast<char16_t>(b));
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
        AppendCodePoint(out, cp);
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

    Token Kind = Token::None;
    std::string Name;     // StartTag, EndTag, AttributeName
    Common::String Text;  // TextToken
    bool Preserve = false;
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
    bool LexQuoted(int quote);
    bool LexCData();
    bool LexSkipped(const char* terminator, bool bracketMalformed);
    // A run of bytes from the cursor up to the first byte that stop() accepts, as text.
    template <typename Stop>
    bool LexRun(Stop stop);
    bool Malformed() {
        Kind = Token::Malformed;
        return true;
    }
    // Makes the token a text, with the owed space in front.
    bool Emit(Common::String text);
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

size_t xml_tokenizer::NameLength(size_t offset) {
    if (!IsNameStart(At(offset)))
        return 0;
    size_t n = 1;
    while (IsNameChar(At(offset + n)))
        ++n;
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

bool xml_tokenizer::Emit(Common::String text) {
    if (Whitespace == Space::Pending)
        text.insert(text.begin(), u' ');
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
    size_t n = 0;
    for (int b = At(0); b >= 0 && !stop(b); b = At(++n)) {
    }
    Common::String text;
    size_t bad = 0;
    if (!DecodeRun(reinterpret_cast<const unsigned char*>(Buffer.data()) + Cursor, n, text,
                   bad)) {
        // Reported at the offending byte; no byte of the run contains a tab or a line feed.
        Column += static_cast<uint32_t>(bad);
        return Malformed();
    }
    Cursor += n;
    return Emit(std::move(text));
}

bool xml_tokenizer::LexContent() {
    const int b = At(0);
    if (IsSpace(b)) {
        size_t n = 1;
        while (IsSpace(At(n)))
            ++n;
        if (Preserve) {
            Common::String text(Buffer.begin() + static_cast<std::ptrdiff_t>(Cursor),
                                Buffer.begin() + static_cast<std::ptrdiff_t>(Cursor + n));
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
            return Emit(Common::String());  // the owed space; the section follows next time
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
            return Malformed();
        // An owed space before an end tag is dropped.
        State = Mode::InTag;
        Whitespace = Space::Clear;
        return EmitName(Token::EndTag, 2, n);
    }
    const size_t n = NameLength(1);
    if (n == 0)
        return Malformed();
    if (Whitespace == Space::Pending)
        return Emit(Common::String());  // the owed space; the tag follows next time
    State = Mode::InTag;
    Whitespace = Space::Suppressed;
    return EmitName(Token::StartTag, 1, n);
}

bool xml_tokenizer::LexReference() {
    static const struct {
        const char* Text;
        char16_t Character;
    } entities[] = {
        {"&amp;", u'&'}, {"&apos;", u'\''}, {"&gt;", u'>'}, {"&lt;", u'<'}, {"&quot;", u'"'}};
    for (const auto& entity : entities) {
        if (Match(entity.Text)) {
            Cursor += std::char_traits<char>::length(entity.Text);
            return Emit(Common::String(1, entity.Character));
        }
    }
    if (At(1) != '#')
        return Malformed();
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
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        // Held just above the limit, so that long digit runs cannot overflow.
        if (value > 0x10FFFF) {
            tooLarge = true;
            value = 0x110000;
        }
    }
    if (digits == 0 || At(i) != ';' || tooLarge)
        return Malformed();
    Cursor += i + 1;
    Common::String text;
    AppendCodePoint(text, value);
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
            return Malformed();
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
        size_t i = 1;
        while (IsSpace(At(i)))
            ++i;
        const int quote = At(i);
        if (quote != '"' && quote != '\'')
            return Malformed();
        Cursor += i + 1;
        State = quote == '"' ? Mode::DoubleQuoted : Mode::SingleQuoted;
        Whitespace = Space::Suppressed;
        Kind = Token::ValueStart;
        return true;
    }
    return Malformed();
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
        return Emit(Common::String(1, static_cast<char16_t>(b)));
    }
    if (b == '\r') {
        ++Cursor;
        return false;
    }
    if (b == ']') {
        if (Match("]]>")) {
            Cursor += 3;
            State = Mode::Content;
            return Emit(Common::String());
        }
        ++Cursor;
        return Emit(u"]");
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
    for (int c = At(n); c >= 0 && c != terminator[0] && !IsControl(c) &&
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

// Reads the attributes and the content of tag, whose StartTag has been consumed; depth is the
// tag's nesting level (the root is 1). False at the first token that does not fit.
bool ParseXmlElement(xml_tag* tag, xml_tokenizer& tokenizer, bool preserve, unsigned depth) {
    for (bool inStartTag = true; inStartTag;) {
        switch (tokenizer.Kind) {
            case Token::EmptyTagClose:
                LeaveElement(tokenizer, depth);
                return true;
            case Token::AttributeName: {
                if (tag->Attributes.count(tokenizer.Name))
                    return false;
                const std::string name = tokenizer.Name;
                tokenizer.Next();
                if (tokenizer.Kind != Token::ValueStart)
                    return false;
                tokenizer.Next();
                Common::String& value = tag->Attributes[name];
                while (tokenizer.Kind == Token::TextToken) {
                    value += tokenizer.Text;
                    tokenizer.Next();
                }
                if (name == "xml:space" && value == u"preserve") {
                    tokenizer.Preserve = true;
                    preserve = true;
                }
                break;
            }
            case Token::TagClose:
                tokenizer.Next();
                inStartTag = false;
                break;
            default: return false;
        }
    }
    for (;;) {
        switch (tokenizer.Kind) {
            case Token::TextToken:
                tag->Text.back() += tokenizer.Text;
                tokenizer.Next();
                break;
            case Token::StartTag: {
                if (depth >= MaxXmlDepth)
                    return false;
                auto* child = new xml_tag(tokenizer.Name);
                tag->AppendChild(child);
                tokenizer.Next();
                if (!ParseXmlElement(child, tokenizer, preserve, depth + 1))
                    return false;
                // The token after the child was already read under the child's setting.
                tokenizer.Preserve = preserve;
                break;
            }
            case Token::EndTag:
                if (tokenizer.Name != tag->Name)
                    return false;
                tokenizer.Next();
                if (tokenizer.Kind != Token::TagClose)
                    return false;
                LeaveElement(tokenizer, depth);
                return true;
            default: return false;
        }
    }
}

}  // namespace

bool LoadXmlTree(xml_tag** tree, i_file* file, int& line, int& column) {
    delete *tree;
    *tree = nullptr;
    xml_tokenizer tokenizer(file);
    bool loaded = false;
    if (tokenizer.Kind == Token::StartTag) {
        *tree = new xml_tag(tokenizer.Name);
        tokenizer.Next();
        loaded = ParseXmlElement(*tree, tokenizer, false, 1) &&
                 tokenizer.Kind == Token::EndOfInput && !file->Bad();
    } else if (tokenizer.Kind == Token::BinaryMarker) {
        // The tokenizer has consumed exactly the marker; the binary reader goes on from there.
        binary_reader events(tree);
        loaded = ReadBinaryXml(&events, file);
    }
    line = static_cast<int>(tokenizer.Line);
    column = static_cast<int>(tokenizer.Column) + 1;
    return loaded;
}
