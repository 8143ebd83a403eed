// The binary XML writer and the two layout readers over a shared byte-level core.
#include "xml/binary_xml.h"

#include "common/assertion.h"
#include "file/file_errors.h"
#include "xml/xml_reader.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

namespace {

// ---- Writer -------------------------------------------------------------------------------

class binary_writer {
public:
    explicit binary_writer(o_file* file) : File(file) {}

    void WriteTag(const xml_tag* tag);

private:
    void WriteVarint(uint32_t value);
    void WriteName(const std::string& name);
    void WriteString(const Common::String& text);

    o_file* File;
    std::unordered_map<std::string, uint32_t> Names;
};

void binary_writer::WriteVarint(uint32_t value) {
    for (;;) {
        const unsigned char byte = static_cast<unsigned char>((value & 0x7F) | (value > 0x7F ? 0x80 : 0));
        File->Write(&byte, 1);
        if (value <= 0x7F || File->Bad())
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
    File->Write(name.data(), name.size());
}

void binary_writer::WriteString(const Common::String& text) {
    std::string utf8;
    Common::Utf16ToUtf8(utf8, text.c_str());  // up to the first U+0000
    WriteVarint(static_cast<uint32_t>(utf8.size()));
    File->Write(utf8.data(), utf8.size());
}

void binary_writer::WriteTag(const xml_tag* tag) {
    if (tag->Attributes.size() > 0xFF) {
        // The count is one byte: writing on would produce a document that reads back wrong.
        if (!File->Bad())
            File->SetLastError(MakeFileError(FileError::NotSupported,
                                             FileTag(COMMON_LINE_TAG, "WriteBinaryXml")));
        return;
    }
    WriteName(tag->Name);
    const unsigned char count = static_cast<unsigned char>(tag->Attributes.size());
    File->Write(&count, 1);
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
        if (File->Bad())
            return;
        WriteTag(tag->Children[i]);
        WriteString(text(i + 1));
    }
}

// ---- Readers ------------------------------------------------------------------------------

constexpr unsigned MaxVarintBytes = 5;
// Bytes read per step when the size of the input is not known, so that a length the input
// cannot hold costs no more memory than the input itself.
constexpr size_t UnknownSizeStep = 0x10000;

// The byte-level reading both layouts share. Every read goes through the file's exact read: a
// short read with no failure recorded records 0x40002. Once the file holds a failure nothing
// more is read.
class xml_reader_core {
public:
    xml_reader_core(i_file* file, xml_reader_interface* events) : File(file), Events(events) {
        // In a random-access file the bytes left are known, and longer lengths are refused
        // before anything is allocated for them.
        if (auto* seekable = dynamic_cast<raccess_file*>(file); seekable && !file->Bad()) {
            const uint64_t position = seekable->SeekCur(0);
            const uint64_t size = seekable->GetSize();
            if (!file->Bad() && size >= position) {
                Remaining = size - position;
                SizeKnown = true;
            }
        }
    }
    virtual ~xml_reader_core() = default;

    bool Parse() {
        Events->OnStartDocument();
        ReadElement(1);
        Events->OnEndDocument();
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
        Corrupt();
        return false;
    }

    void Corrupt() {
        if (!File->Bad())
            File->SetLastError(MakeFileError(FileError::Corrupted, FileTag(COMMON_LINE_TAG, "ReadBinaryXml")));
    }

    bool Bad() const { return File->Bad(); }

    uint8_t ReadByte() {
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
            if (n > Remaining) {
                Corrupt();
                return bytes;
            }
            bytes.resize(n);
            ReadRaw(bytes.data(), n);
        } else {
            for (size_t done = 0; done < n && !File->Bad();) {
                const size_t step = std::min<size_t>(n - done, UnknownSizeStep);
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

    Common::String ReadString() { return ReadUtf8(ReadVarint()); }

    // A name reference. False for the end marker (index 0 when zeroEnds) and on failure.
    bool ReadName(bool zeroEnds, std::string& name) {
        const uint32_t index = ReadVarint();
        if (File->Bad() || (zeroEnds && index == 0))
            return false;
        auto it = Names.find(index);
        if (it != Names.end()) {
            name = it->second;
            return true;
        }
        name = ReadBytes(ReadVarint());
        if (File->Bad())
            return false;
        Names.emplace(index, name);
        return true;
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
            Common::String text = ReadUtf8(v >> 1);
            if (!File->Bad())
                Events->OnText(text);
        }
    }

    i_file* File;
    xml_reader_interface* Events;

private:
    void ReadRaw(void* buffer, size_t n) {
        if (File->Bad())
            return;
        File->Read(buffer, n);
        if (SizeKnown)
            Remaining -= std::min<uint64_t>(Remaining, n);
    }

    std::map<uint32_t, std::string> Names;
    uint64_t Remaining = 0;
    bool SizeKnown = false;
};

class xml_reader_binary_old final : public xml_reader_core {
public:
    using xml_reader_core::xml_reader_core;

private:
    bool ReadElement(unsigned depth) override {
        std::string name;
        if (!CheckDepth(depth) || !ReadName(false, name))
            return false;
        Events->OnStartElement(name);
        const unsigned attributes = ReadByte();
        for (unsigned i = 0; i < attributes && !Bad(); ++i) {
            std::string attribute;
            if (!ReadName(false, attribute))
                break;
            Common::String value = ReadString();
            if (!Bad())
                Events->OnAttribute(attribute, value);
        }
        const uint32_t textCount = Bad() ? 0 : ReadVarint();
        if (!Bad() && COMMON_ASSERT(textCount)) {
            Common::String text = ReadString();
            if (!Bad())
                Events->OnText(text);
            for (uint32_t i = 1; i < textCount && !Bad(); ++i) {
                if (!ReadElement(depth + 1))
                    break;
                text = ReadString();
                if (!Bad())
                    Events->OnText(text);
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
        std::string name;
        if (!CheckDepth(depth) || !ReadName(true, name))
            return false;
        Events->OnStartElement(name);
        for (;;) {
            std::string attribute;
            if (!ReadName(true, attribute))
                break;
            uint32_t textLength = ReadVarint();
            COMMON_ASSERT((textLength & 1) == 0);
            Common::String value = ReadUtf8(textLength >> 1);
            if (Bad())
                break;
            Events->OnAttribute(attribute, value);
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
    static const unsigned char header[6] = {'B', 'X', 'M', 'L', 1, 1};
    for (unsigned char byte : header)
        file->Write(&byte, 1);
    if (root)
        binary_writer(file).WriteTag(root);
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
