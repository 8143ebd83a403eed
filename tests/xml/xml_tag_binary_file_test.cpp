// A tag's base64 text read as a file of the decoded bytes; the base64 command is the referee.
#include "file/file_errors.h"
#include "support/temp_dir.h"
#include "xml_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

// The tag is destroyed when this returns, so the file must not depend on it. The caller owns the
// file, and a null result means that the text was not valid base64.
std::unique_ptr<ri_file> FileOf(const Common::String& text) {
    xml_tag tag("data");
    tag.Text[0] = text;
    return std::unique_ptr<ri_file>(tag.CreateBinaryFile());
}

// Reads until a call delivers nothing, so a short read does not end the loop early.
std::string ReadAll(ri_file* file) {
    std::string out;
    char buffer[7];  // small, so that reads end inside the data
    size_t count = 0;
    do {
        file->Read(buffer, sizeof buffer, &count);
        out.append(buffer, count);
    } while (count != 0);
    return out;
}

TEST(TagBinaryFile, DecodesBase64Text) {
    // Whitespace is skipped wherever it stands, even within a group of four, and empty text gives
    // an empty file rather than none. In "AAEC/w==", the first group gives 0, 1 and 2, and "/w"
    // carries the bits 111111 110000, whose first eight are 0xFF.
    struct Case {
        Common::String Text;
        std::string Bytes;
    } cases[] = {
        {u"", ""},
        {u"aGk=", "hi"},
        {u"aG\r\nk=", "hi"},
        {u" aGk= \t", "hi"},
        {u"aGk=\r\n", "hi"},
        {u"AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
        {u"aGVsbG8h", "hello!"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ri_file> file = FileOf(c.Text);
        ASSERT_NE(file, nullptr) << Common::ToUtf8(c.Text);
        EXPECT_EQ(file->GetSize(), c.Bytes.size());
        EXPECT_EQ(ReadAll(file.get()), c.Bytes);
        EXPECT_FALSE(file->Bad());
    }
}

TEST(TagBinaryFile, InvalidTextGivesNoFile) {
    // In order: padding left out, a character outside the alphabet, one outside ASCII, data after
    // the padding, too much padding, and padding before the last data character.
    for (const char16_t* text : {u"aGk", u"aG*=", u"a\u00e9k=", u"aGk=x", u"a===", u"aG=k"})
        EXPECT_EQ(FileOf(text), nullptr) << Common::ToUtf8(text);
}

TEST(TagBinaryFile, PositionsOutsideTheBytesReadNothing) {
    std::unique_ptr<ri_file> file = FileOf(u"aGVsbG8h");
    char byte = 0;
    // Starts at a value no read here can give, so a call that left it untouched would show up.
    size_t count = 9;
    EXPECT_EQ(file->SeekEnd(-1), 5u);
    file->Read(&byte, 1, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(byte, '!');
    file->Read(&byte, 1, &count);
    EXPECT_EQ(count, 0u);
    // Moves to before the first byte. That is not an error in itself: the next read delivers
    // nothing and the file does not turn bad.
    file->SeekCur(-100);
    file->Read(&byte, 1, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(file->Bad());
    file->LockShared(0, 1, false);
    EXPECT_EQ(file->TakeLastError().GetCode(), FileError::NotSupported);
}

TEST(TagBinaryFile, AgreesWithTheBase64Command) {
    TestSupport::TempDir dir;
    std::mt19937 random(42);
    // Sizes 1, 2 and 3 cover two, one and no padding characters; 100 bytes encode to 136
    // characters, enough for a line break.
    for (size_t size : {1u, 2u, 3u, 100u, 1000u}) {
        std::string bytes(size, '\0');
        for (char& b : bytes)
            b = static_cast<char>(random());
        const std::string path = dir.Write("data.bin", bytes);
        // base64 wraps its output at 76 columns; the line breaks are skipped.
        const std::string encoded = XmlTest::RunCommand("base64 " + path);
        std::unique_ptr<ri_file> file = FileOf(Common::FromUtf8(encoded));
        ASSERT_NE(file, nullptr) << size;
        EXPECT_EQ(ReadAll(file.get()), bytes) << size;
    }
}

}  // namespace
