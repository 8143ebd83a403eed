// The binary XML writer and the two layout readers over a shared byte-level core.
#include "xml/binary_xml.h"

#include "common/assertion.h"
#include "file/file_errors.h"
#include "xml/xml_output.h"
#include "xml/xml_reader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// ---- Writer -------------------------------------------------------------------------------

class binary_writer {
public:
    explicit binary_writer(XmlOutput& output) : Output(output) {}

    void WriteTag(const xml_tag* tag);

private:
    void WriteVarint(uint32_t value);
    void WriteName(const std::string& name);
    void WriteString(const Common::String& text);

    XmlOutput& Output;
    std::unordered_map<std::string, uint32_t> Names;
};

void binary_writer::WriteVarint(uint32_t value) {
    for (;;) {
        Output.Bytes.push_back(static_cast<char>((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
        if (value <= 0x7F)
            return;
        value >>= 7;
    }
}

void binary_writer::WriteName(const std::string& name) {
    auto it = Names.find(name);
    if (it != Names.end()) {
        WriteVarint(it->second);
        return;
    }
    const uint32_t index = static_cast<uint32_t>(Names.size());
    Names.emplace(name, index);
    WriteVarint(index);
    WriteVarint(static_cast<uint32_t>(name.size()));
    Output.Bytes += name;
}

void binary_writer::WriteString(const Common::String& text) {
    std::string utf8;
    Common::Utf16ToUtf8(utf8, text.c_str());  // up to the first U+0000
    WriteVarint(static_cast<uint32_t>(utf8.size()));
    Output.Bytes += utf8;
    Output.Spill();
}

void binary_writer::WriteTag(const xml_tag* tag) {
    if (tag->Attributes.size() > 0xFF) {
        // The count is one byte: writing on would produce a document that reads back wrong.
        Output.Drain();
        o_file* file = Output.Target();
        if (!file->Bad())
            file->SetLastError(MakeFileError(FileError::NotSupported,
                                             FileTag(COMMON_LINE_TAG, "WriteBinaryXml")));
        return;
    }
    WriteName(tag->Name);
    Output.Bytes.push_back(static_cast<char>(tag->Attributes.size()));
    for (const auto& [name, value] : tag->Attributes) {
        WriteName(name);
        WriteString(value);
    }
    // A tag that breaks the tree invariant is still written as a readable element: missing
    // texts are written empty, surplus ones dropped.
    COMMON_ASSERT(tag->Text.size() == (tag->Children.size() + 1));
    auto text = [tag](size_t i) { return i < tag->Text.size() ? tag->Text[i] : Common::String(); };
    WriteVarint(static_cast<uint32_t>(tag->Children.size() + 1));
    WriteString(text(0));
    for (size_t i = 0; i < tag->Children.size(); ++i) {
        if (Output.Bad())
            return;
        WriteTag(tag->Children[i]);
        WriteString(text(i + 1));
    }
}

// ---- Readers ------------------------------------------------------------------------------

constexpr unsigned MaxVarintBytes = 5;
// Bytes asked of the file per read.
constexpr size_t ReadAhead = 0x10000;
// Names delivered through references to names already defined may total at most this multiple
// of the bytes read so far, plus ReferenceAllowance: each reference costs the input one byte and
// the reader a full copy of the name, so a long name referred to many times would otherwise make
// a small input take gigabytes. Real documents refer to short names and stay far below.
constexpr uint64_t ReferenceMultiple = 32;
constexpr uint64_t ReferenceAllowance = 0x100000;

// The byte-level reading both layouts share. Reads go through a buffer filled in large reads; a
// read that comes up short without a failure records 0x40002 on the file. Once the file holds a
// failure nothing more is read.
class xml_reader_core {
public:
    xml_reader_core(i_file* file, xml_reader_interface* events)
        : File(file), Events(events), Seekable(dynamic_cast<raccess_file*>(file)) {
        // In a random-access file the bytes left are known, and longer lengths are refused
        // before anything is allocated for them. A file that cannot tell (a pipe or FIFO) is
        // read as a stream, and the failed probe is not left on it.
        if (Seekable && !file->Bad()) {
            const uint64_t position = Seekable->SeekCur(0);
            const uint64_t size = file->Bad() ? 0 : Seekable->GetSize();
            if (file->Bad()) {
                file->TakeLastError();
                Seekable = nullptr;
            } else if (size >= position) {
                Size = size - position;
                SizeKnown = true;
            }
        }
    }
    virtual ~xml_reader_core() = default;

    bool Parse() {
        Events->OnStartDocument();
        ReadElement(1);
        Events->OnEndDocument();
        // Bytes read ahead are given back, so that the file stands right behind the document.
        if (Seekable && !File->Bad() && End > Next)
            Seekable->SeekCur(-static_cast<int64_t>(End - Next));
        return !File->Bad();
    }

protected:
    // Reads one element with everything in it, at nesting depth depth (the root is 1). False
    // when there was no element (layout 2) or reading failed.
    virtual bool ReadElement(unsigned depth) = 0;

    // False, with 0x4000D recorded, when depth is beyond what a document may nest.
    bool CheckDepth(unsigned depth) {
        if (depth <= MaxXmlDepth)
            return true;
        Events->OnTooDeep();
        Corrupt();
        return false;
    }

    void Corrupt() {
        if (!File->Bad())
            File->SetLastError(MakeFileError(FileError::Corrupted, FileTag(COMMON_LINE_TAG, "ReadBinaryXml")));
    }

    bool Bad() const { return File->Bad(); }

    uint8_t ReadByte() {
        if (Next < End) {
            ++Consumed;
            return static_cast<uint8_t>(Buffer[Next++]);
        }
        uint8_t byte = 0;
        ReadRaw(&byte, 1);
        return byte;
    }

    uint32_t ReadVarint() {
        uint32_t value = 0;
        for (unsigned i = 0; !File->Bad(); ++i) {
            if (i == MaxVarintBytes) {
                Corrupt();
                break;
            }
            const uint8_t byte = ReadByte();
            if (File->Bad())
                break;
            value |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
            if (!(byte & 0x80))
                break;
        }
        return value;
    }

    std::string ReadBytes(uint32_t n) {
        std::string bytes;
        if (n == 0 || File->Bad())
            return bytes;
        if (SizeKnown) {
            // A length beyond the bytes left: the document ends before it is complete.
            if (n > Size - Consumed) {
                File->SetLastError(
                    MakeFileError(FileError::EndOfFile, FileTag(COMMON_LINE_TAG, "Read")));
                return bytes;
            }
            bytes.resize(n);
            ReadRaw(bytes.data(), n);
        } else {
            // Grown step by step, so that a length the input cannot hold costs no more memory
            // than the input itself.
            for (size_t done = 0; done < n && !File->Bad();) {
                const size_t step = std::min<size_t>(n - done, ReadAhead);
                bytes.resize(done + step);
                ReadRaw(bytes.data() + done, step);
                done += step;
            }
        }
        if (File->Bad())
            bytes.clear();
        return bytes;
    }

    Common::String ReadUtf8(uint32_t n) {
        const std::string bytes = ReadBytes(n);
        Common::String text;
        if (!bytes.empty())
            Common::Utf8ToUtf16(text, bytes.data(), bytes.size());
        return text;
    }

    // A name reference: the name as the table holds it (stable until the reader goes), or null
    // for the end marker (index 0 when zeroEnds) and on failure.
    const std::string* ReadName(bool zeroEnds) {
        const uint32_t index = ReadVarint();
        if (File->Bad() || (zeroEnds && index == 0))
            return nullptr;
        auto it = Names.find(index);
        if (it != Names.end()) {
            Referenced += it->second.size();
            if (Referenced > ReferenceMultiple * Consumed + ReferenceAllowance) {
                Corrupt();
                return nullptr;
            }
            return &it->second;
        }
        // A definition's length is checked, and the table's growth charged, before its bytes
        // are read: a document of name definitions costs the handler's account, not the heap.
        const uint32_t length = ReadVarint();
        if (File->Bad())
            return nullptr;
        if (length > MaxXmlNameLength) {
            Events->OnNameTooLong();
            Corrupt();
            return nullptr;
        }
        if (!Events->OnNameDefinition(length)) {
            Corrupt();
            return nullptr;
        }
        std::string name = ReadBytes(length);
        if (File->Bad())
            return nullptr;
        return &Names.emplace(index, std::move(name)).first->second;
    }

    // An attribute value of length bytes, offered to the handler before it is read.
    Common::String ReadAttributeValue(uint32_t length) {
        if (!Events->OnAttributeLength(length)) {
            Corrupt();
            return Common::String();
        }
        return ReadUtf8(length);
    }

    // A layout-1 text: a string, handed on as the bytes it is.
    void ReadTextString() {
        std::string text = ReadBytes(ReadVarint());
        if (!File->Bad())
            Events->OnUtf8Text(std::move(text));
    }

    // A layout-2 text item.
    void ReadText() {
        const uint32_t v = ReadVarint();
        if (File->Bad())
            return;
        if (v & 1) {
            std::string narrow = ReadBytes(v >> 1);
            if (!File->Bad())
                Events->OnNarrowText(narrow);
        } else {
            std::string text = ReadBytes(v >> 1);
            if (!File->Bad())
                Events->OnUtf8Text(std::move(text));
        }
    }

    i_file* File;
    xml_reader_interface* Events;

private:
    // Exactly n bytes into out: from the buffer, then from the file (large requests directly).
    void ReadRaw(void* out, size_t n) {
        auto* target = static_cast<char*>(out);
        while (n > 0 && !File->Bad()) {
            if (Next == End && !Fill(n))
                return;
            const size_t step = std::min(n, End - Next);
            std::memcpy(target, Buffer.data() + Next, step);
            Next += step;
            Consumed += step;
            target += step;
            n -= step;
        }
    }

    // Refills the empty buffer for a request of n bytes. False, with 0x40002 recorded unless the
    // file holds a failure already, when the file has nothing more.
    bool Fill(size_t n) {
        if (Buffer.size() < ReadAhead)
            Buffer.resize(ReadAhead);
        size_t want = ReadAhead;
        // A file of known size is not asked for more than the document can hold.
        if (SizeKnown)
            want = static_cast<size_t>(
                std::min<uint64_t>(want, std::max<uint64_t>(Size - Consumed, n)));
        size_t got = 0;
        File->Read(Buffer.data(), std::min(want, Buffer.size()), &got);
        Next = 0;
        End = got;
        if (got == 0 && !File->Bad())
            File->SetLastError(
                MakeFileError(FileError::EndOfFile, FileTag(COMMON_LINE_TAG, "Read")));
        return got != 0;
    }

    raccess_file* Seekable;
    std::map<uint32_t, std::string> Names;
    std::vector<char> Buffer;
    size_t Next = 0;  // the next unread byte of Buffer
    size_t End = 0;   // the end of the bytes read into Buffer
    uint64_t Size = 0;      // bytes from the start of the document to the end of the file
    bool SizeKnown = false;
    uint64_t Consumed = 0;    // bytes of the document read so far
    uint64_t Referenced = 0;  // bytes of names delivered through references
};

class xml_reader_binary_old final : public xml_reader_core {
public:
    using xml_reader_core::xml_reader_core;

private:
    bool ReadElement(unsigned depth) override {
        const std::string* name = CheckDepth(depth) ? ReadName(false) : nullptr;
        if (!name)
            return false;
        Events->OnStartElement(*name);
        const unsigned attributes = ReadByte();
        for (unsigned i = 0; i < attributes && !Bad(); ++i) {
            const std::string* attribute = ReadName(false);
            if (!attribute)
                break;
            const uint32_t length = ReadVarint();
            Common::String value = Bad() ? Common::String() : ReadAttributeValue(length);
            if (!Bad())
                Events->OnAttribute(*attribute, value);
        }
        // Every element has at least its first text: a count of 0 is a damaged document (the
        // bytes may come from a peer), not a failed check of this program.
        const uint32_t textCount = Bad() ? 0 : ReadVarint();
        if (!Bad() && textCount == 0)
            Corrupt();
        if (!Bad()) {
            ReadTextString();
            for (uint32_t i = 1; i < textCount && !Bad(); ++i) {
                if (!ReadElement(depth + 1))
                    break;
                ReadTextString();
            }
        }
        Events->OnEndElement();
        return !Bad();
    }
};

class xml_reader_binary_new final : public xml_reader_core {
public:
    using xml_reader_core::xml_reader_core;

private:
    bool ReadElement(unsigned depth) override {
        const std::string* name = CheckDepth(depth) ? ReadName(true) : nullptr;
        if (!name)
            return false;
        Events->OnStartElement(*name);
        for (;;) {
            const std::string* attribute = ReadName(true);
            if (!attribute)
                break;
            // The low bit of the length is always clear: a set one is a damaged document.
            uint32_t textLength = ReadVarint();
            if (!Bad() && (textLength & 1) != 0)
                Corrupt();
            if (Bad())
                break;
            Common::String value = ReadAttributeValue(textLength >> 1);
            if (Bad())
                break;
            Events->OnAttribute(*attribute, value);
        }
        ReadText();
        while (!Bad() && ReadElement(depth + 1))
            ReadText();
        Events->OnEndElement();
        return !Bad();
    }
};

}  // namespace

bool WriteBinaryXml(const xml_tag* root, o_file* file) {
    XmlOutput output(file);
    output.Bytes.append("BXML\x01\x01", 6);
    if (root)
        binary_writer(output).WriteTag(root);
    output.Drain();
    return !file->Bad();
}

bool ReadBinaryXml(xml_reader_interface* events, i_file* file) {
    uint8_t layout = 0;
    uint8_t reserved = 0;
    file->Read(&layout, 1);
    file->Read(&reserved, 1);
    if (file->Bad())
        return false;
    if (layout == 1)
        return xml_reader_binary_old(file, events).Parse();
    if (layout == 2)
        return xml_reader_binary_new(file, events).Parse();
    return false;
}
