// The text XML writer. Its output is shaped by what the reader does with whitespace: the reader
// drops whitespace after a start tag and before an end tag and collapses every other run into
// one space, so the writer spells out exactly the spaces that would otherwise be lost, and puts
// its own line breaks only where a space is wanted or where the reader drops them anyway.
#include "xml/xml_writer.h"

#include "common/string.h"
#include "xml/binary_xml.h"
#include "xml/xml_output.h"

#include <cstdio>

namespace {

const char Declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }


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
            Common::AppendUtf8(out, PairValue(text, i));
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u) || u == 0xFFFE || u == 0xFFFF) {
            out += "\xEF\xBF\xBD";
        } else {
            Common::AppendUtf8(out, u);
        }
    }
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
                Common::AppendUtf8(output, PairValue(text, i));
                ++i;
            } else {
                Common::AppendUtf8(output, text[i]);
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
            Common::AppendUtf8(output, PairValue(text, i));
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
            Common::AppendUtf8(output, u);
        }
        plainSpaceBefore = plainSpace;
    }
}

namespace {

// Whether the reader keeps whitespace inside the tag as text: only this exact value switches
// preservation on, and nothing switches it off again below.
bool Preserves(const xml_tag* tag) {
    auto it = tag->Attributes.find("xml:space");
    return it != tag->Attributes.end() && it->second == u"preserve";
}

// Writes one tag and its subtree; preserve: the tag lies inside a preserving element.
void WriteTag(const xml_tag* tag, XmlOutput& output, int level, bool preserve) {
    std::string& out = output.Bytes;
    if (tag->Name == "!--") {
        out += "<!-- ";
        EncodeComment(out, tag->Text.empty() ? Common::String() : tag->Text[0]);
        out += " -->";
        output.Spill();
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
    preserve = preserve || Preserves(tag);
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
        output.Spill();
        return;
    }
    out += '>';
    const size_t n = tag->Children.size();
    if (preserve) {
        // Every whitespace byte in here reads back as text: texts and children follow each
        // other exactly as held, with no line break or indentation of the writer's own.
        EscapeXmlText(out, firstText, false);
        for (size_t k = 0; k < n; ++k) {
            output.Spill();
            WriteTag(tag->Children[k], output, level == -1 ? -1 : level + 1, true);
            if (k + 1 < tag->Text.size())
                EscapeXmlText(out, tag->Text[k + 1], false);
        }
        out += "</";
        out += tag->Name;
        out += '>';
        output.Spill();
        return;
    }
    // The reader reads the token right after a preserving child still under the child's
    // setting, so whitespace of the writer's own there would become text: the text after such
    // a child comes first, unchanged, and line breaks only after it.
    bool quietEnd = false;  // no indentation before the end tag
    for (size_t k = 0; k <= n; ++k) {
        Common::String t = k < tag->Text.size() ? tag->Text[k] : Common::String();
        const bool last = k == n;
        const bool afterPreserving = k > 0 && Preserves(tag->Children[k - 1]);
        bool breakAfter = level >= 0;
        bool writeText = true;
        bool lineBreak = true;  // step (g): end the line after the text
        if (t.empty()) {
            writeText = false;
            lineBreak = level >= 0 && !afterPreserving;
            quietEnd = last && afterPreserving;
        } else if (afterPreserving) {
            if (!last && t.size() >= 2 && t.back() == u' ') {
                t.pop_back();
                breakAfter = true;
            }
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
            if (afterPreserving) {
                // Written as it is: a leading space becomes a reference.
            } else if (k > 0 && t.size() >= 2 && t[0] == u' ') {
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
        output.Spill();
        WriteTag(tag->Children[k], output, level == -1 ? -1 : level + 1, false);
    }
    if (level > 0 && !quietEnd)
        out.append(static_cast<size_t>(level), '\t');
    out += "</";
    out += tag->Name;
    out += '>';
    output.Spill();
}

}  // namespace

void WriteXmlTag(const xml_tag* tag, o_file* file, int level) {
    XmlOutput output(file);
    WriteTag(tag, output, level, false);
    output.Drain();
}

void SaveXmlTree(xml_tag** tree, o_file* file, unsigned flags) {
    if (!tree || !*tree)
        return;
    if (flags & XmlSaveBinary) {
        WriteBinaryXml(*tree, file);  // failures stay recorded on the file
        file->Flush();
        return;
    }
    XmlOutput output(file);
    if (flags & XmlSaveByteOrderMark)
        output.Bytes += "\xEF\xBB\xBF";
    if (!(flags & XmlSaveNoDeclaration))
        output.Bytes.append(Declaration, sizeof Declaration - 1);
    WriteTag(*tree, output, (flags & XmlSaveIndented) ? 0 : -1, false);
    output.Bytes += "\r\n";
    output.Drain();
    file->Flush();
}
