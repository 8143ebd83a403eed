// The text XML writer. Its output is shaped by what the reader does with whitespace: the reader
// drops whitespace after a start tag and before an end tag and collapses every other run into
// one space, so the writer spells out exactly the spaces that would otherwise be lost, and puts
// its own line breaks only where a space is wanted or where the reader drops them anyway.
#include "xml/xml_writer.h"

#include "xml/binary_xml.h"

#include <cstdio>

namespace {

const char Declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendReference(std::string& out, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "&#%u;", value);
    out += buffer;
}

// Whether position i of text starts a valid surrogate pair.
bool PairAt(const Common::String& text, size_t i) {
    return IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
}

uint32_t PairValue(const Common::String& text, size_t i) {
    return 0x10000 + ((static_cast<uint32_t>(text[i]) - 0xD800) << 10) +
           (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
}

// A text that reads back unchanged from a CDATA section: it spans lines, holds no "]]>", and
// has only characters a CDATA section can carry (no CR, which the reader drops there).
bool FitsCData(const Common::String& text) {
    if (text.empty() || text.find(u'\n') == Common::String::npos ||
        text.find(u"]]>") != Common::String::npos)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u == u'\t' || u == u'\n')
            continue;
        if (u < 0x20 || u == 0xFFFE || u == 0xFFFF)
            return false;
        if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            if (!PairAt(text, i))
                return false;
            ++i;
        }
    }
    return true;
}

// Comment text: no two hyphens in a row (a zero width space goes between them), LF as CR LF,
// and units that have no UTF-8 form as U+FFFD.
void EncodeComment(std::string& out, const Common::String& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u == u'\n') {
            out += "\r\n";
        } else if (u == u'-') {
            if (!out.empty() && out.back() == '-')
                out += "\xE2\x80\x8B";
            out.push_back('-');
        } else if (PairAt(text, i)) {
            AppendUtf8(out, PairValue(text, i));
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u) || u == 0xFFFE || u == 0xFFFF) {
            out += "\xEF\xBF\xBD";
        } else {
            AppendUtf8(out, u);
        }
    }
}

void Flush(std::string& buffer, o_file* file) {
    if (!buffer.empty())
        file->Write(buffer.data(), buffer.size());
    buffer.clear();
}

void NewLine(std::string& out, int level) {
    out += "\r\n";
    if (level >= 0)
        out.append(static_cast<size_t>(level) + 1, '\t');
}

}  // namespace

void EscapeXmlText(std::string& output, const Common::String& text, bool attribute) {
    if (!attribute && FitsCData(text)) {
        output += "<![CDATA[";
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == u'\n') {
                output += "\r\n";
            } else if (PairAt(text, i)) {
                AppendUtf8(output, PairValue(text, i));
                ++i;
            } else {
                AppendUtf8(output, text[i]);
            }
        }
        output += "]]>";
        return;
    }
    // A plain space survives reading only when it follows something other than a plain space
    // and is not the last character; every other space becomes a reference.
    bool plainSpaceBefore = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        bool plainSpace = false;
        if (PairAt(text, i)) {
            AppendUtf8(output, PairValue(text, i));
            ++i;
        } else if (u == u' ' && !plainSpaceBefore && i + 1 < text.size()) {
            output.push_back(' ');
            plainSpace = true;
        } else if (u <= 0x20 || IsHighSurrogate(u) || IsLowSurrogate(u) || u == 0xFFFE ||
                   u == 0xFFFF) {
            AppendReference(output, u);
        } else if (u == u'<') {
            output += "&lt;";
        } else if (u == u'&') {
            output += "&amp;";
        } else if (u == u'"' && attribute) {
            output += "&quot;";
        } else if (u == u'>' && !attribute && i >= 2 && text[i - 1] == u']' &&
                   text[i - 2] == u']') {
            // "]]>" must not appear in element content of well-formed XML.
            output += "&gt;";
        } else {
            AppendUtf8(output, u);
        }
        plainSpaceBefore = plainSpace;
    }
}

void WriteXmlTag(const xml_tag* tag, o_file* file, int level) {
    std::string out;
    if (tag->Name == "!--") {
        out += "<!-- ";
        EncodeComment(out, tag->Text.empty() ? Common::String() : tag->Text[0]);
        out += " -->";
        Flush(out, file);
        return;
    }
    out += '<';
    out += tag->Name;
    for (const auto& [name, value] : tag->Attributes) {
        out += ' ';
        out += name;
        out += "=\"";
        EscapeXmlText(out, value, true);
        out += '"';
    }
    const Common::String firstText = tag->Text.empty() ? Common::String() : tag->Text[0];
    if (level != 0 && tag->Children.empty()) {
        if (firstText.empty()) {
            out += level >= 0 ? " />" : "/>";
        } else {
            out += '>';
            EscapeXmlText(out, firstText, false);
            out += "</";
            out += tag->Name;
            out += '>';
        }
        Flush(out, file);
        return;
    }
    out += '>';
    const size_t n = tag->Children.size();
    for (size_t k = 0; k <= n; ++k) {
        Common::String t = k < tag->Text.size() ? tag->Text[k] : Common::String();
        const bool last = k == n;
        bool breakAfter = level >= 0;
        bool writeText = true;
        bool lineBreak = true;  // step (g): end the line after the text
        if (t.empty()) {
            writeText = false;
            lineBreak = level >= 0;
        } else if (!last && t.back() == u' ' && !(level == -1 && k == 0 && t.size() == 1)) {
            // The trailing space before a child becomes the line break. In unformatted output
            // a text of one space before the first child is kept as a reference instead: the
            // reader drops whitespace right after a start tag, so a line break would lose it.
            t.pop_back();
            if (t.empty())
                writeText = false;
            else
                breakAfter = true;
        }
        if (writeText) {
            if (k > 0 && t.size() >= 2 && t[0] == u' ') {
                // The leading space after a child becomes a line break.
                t.erase(0, 1);
                NewLine(out, level);
            } else if (level != -1) {
                NewLine(out, level);
            }
            EscapeXmlText(out, t, false);
            lineBreak = breakAfter;
        }
        if (lineBreak) {
            out += "\r\n";
            if (last)
                break;
            out.append(static_cast<size_t>(level + 1), '\t');
        }
        if (last)
            break;
        Flush(out, file);
        WriteXmlTag(tag->Children[k], file, level == -1 ? -1 : level + 1);
    }
    if (level > 0)
        out.append(static_cast<size_t>(level), '\t');
    out += "</";
    out += tag->Name;
    out += '>';
    Flush(out, file);
}

void SaveXmlTree(xml_tag** tree, o_file* file, unsigned flags) {
    if (!tree || !*tree)
        return;
    if (flags & XmlSaveBinary) {
        WriteBinaryXml(*tree, file);  // failures stay recorded on the file
        file->Flush();
        return;
    }
    if (flags & XmlSaveByteOrderMark)
        file->Write("\xEF\xBB\xBF", 3);
    if (!(flags & XmlSaveNoDeclaration))
        file->Write(Declaration, sizeof Declaration - 1);
    WriteXmlTag(*tree, file, (flags & XmlSaveIndented) ? 0 : -1);
    file->Write("\r\n", 2);
    file->Flush();
}
