#pragma once
// Helpers of the XML tests: files over strings (reading in chunks of a chosen size, writing up
// to a chosen capacity), tree building and comparison, and running xmllint as the referee.
#include "support/run_command.h"
#include "common/string.h"
#include "file/file.h"
#include "file/file_errors.h"
#include "xml/xml_reader.h"
#include "xml/xml_tag.h"
#include "xml/xml_writer.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace XmlTest {

// Reads a string, at most Chunk bytes per call; fails (0x40001) once FailAt bytes are read.
class StringInFile : public si_file {
public:
    explicit StringInFile(std::string data, size_t chunk = static_cast<size_t>(-1))
        : Data(std::move(data)), Chunk(chunk) {}
    void Read(void* buffer, size_t size, size_t* count) override {
        *count = 0;
        if (Bad())
            return;
        if (Position >= FailAt) {
            LastError = MakeFileError(FileError::ReadFailed, COMMON_LINE_TAG);
            return;
        }
        size_t n = std::min({size, Chunk, Data.size() - Position, FailAt - Position});
        std::copy_n(Data.data() + Position, n, static_cast<char*>(buffer));
        Position += n;
        *count = n;
        ++Reads;
    }
    void Rewind() override { Position = 0; }
    uint64_t GetSize() override { return Data.size(); }

    std::string Data;
    size_t Chunk;
    size_t Position = 0;
    size_t FailAt = static_cast<size_t>(-1);
    int Reads = 0;
};

// Collects what is written, up to Capacity bytes (a short write beyond it); a write that would
// go past FailAt bytes fails (0x40003).
class StringOutFile : public o_file {
public:
    void Write(const void* data, size_t size, size_t* count) override {
        *count = 0;
        if (Bad())
            return;
        if (Data.size() + size > FailAt) {
            LastError = MakeFileError(FileError::WriteFailed, COMMON_LINE_TAG);
            return;
        }
        size_t n = std::min(size, Capacity - Data.size());
        Data.append(static_cast<const char*>(data), n);
        *count = n;
    }
    void Flush() override { ++Flushes; }

    std::string Data;
    size_t Capacity = static_cast<size_t>(-1);
    size_t FailAt = static_cast<size_t>(-1);
    int Flushes = 0;
};

struct Loaded {
    bool Ok = false;
    std::unique_ptr<xml_tag> Tree;
    int Line = 0;
    int Column = 0;
};

inline Loaded Load(const std::string& document, size_t chunk = static_cast<size_t>(-1)) {
    StringInFile file(document, chunk);
    xml_tag* tree = nullptr;
    Loaded result;
    result.Ok = LoadXmlTree(&tree, &file, result.Line, result.Column);
    result.Tree.reset(tree);
    return result;
}

inline std::string Save(xml_tag* root, unsigned flags) {
    StringOutFile file;
    SaveXmlTree(&root, &file, flags);
    return file.Data;
}

inline Common::String U(const std::string& utf8) { return Common::FromUtf8(utf8); }

// Adds a child with the given text and returns it.
inline xml_tag* Child(xml_tag* parent, const std::string& name, const std::string& text = "") {
    auto* child = new xml_tag(name);
    child->Text[0] = U(text);
    parent->AppendChild(child);
    return child;
}

// A readable rendering of a tree, for comparisons with useful failure output.
inline void Describe(const xml_tag* tag, std::ostringstream& out, int depth = 0) {
    out << std::string(static_cast<size_t>(depth) * 2, ' ') << '<' << tag->Name;
    for (const auto& [name, value] : tag->Attributes)
        out << ' ' << name << "=[" << Common::ToUtf8(value) << ']';
    out << ">\n";
    for (size_t i = 0; i < tag->Text.size(); ++i) {
        out << std::string(static_cast<size_t>(depth) * 2 + 2, ' ') << "text[";
        for (char16_t u : tag->Text[i]) {
            if (u >= 0x20 && u < 0x7F)
                out << static_cast<char>(u);
            else
                out << "\\u" << std::hex << static_cast<unsigned>(u) << std::dec;
        }
        out << "]\n";
        if (i < tag->Children.size())
            Describe(tag->Children[i], out, depth + 1);
    }
}

inline std::string Describe(const xml_tag* tag) {
    if (!tag)
        return "<null>";
    std::ostringstream out;
    Describe(tag, out);
    return out.str();
}

using TestSupport::RunCommand;

}  // namespace XmlTest
