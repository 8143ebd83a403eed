// Binary XML: golden bytes of the written layout, both read layouts through LoadXmlTree, the
// refusal of hostile input, round trips of generated trees and a mutation run over the reader.
#include "file/buf_ifile.h"
#include "file/file_errors.h"
#include "file/file_utils.h"
#include "support/assertion_guard.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "xml/binary_xml.h"
#include "xml_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <sys/resource.h>

namespace {

using XmlTest::Child;
using XmlTest::Describe;
using XmlTest::U;

std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes)
        out.push_back(static_cast<char>(b));
    return out;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char buffer[4];
    for (unsigned char b : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02X ", b);
        out += buffer;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

std::string Binary(xml_tag* root) { return XmlTest::Save(root, XmlSaveBinary); }

// Loads through a file of known size (the random-access path) or a plain stream.
struct Outcome {
    bool Ok = false;
    std::unique_ptr<xml_tag> Tree;
    uint32_t Recorded = 0;
};

Outcome LoadBytes(const std::string& bytes, bool seekable) {
    std::unique_ptr<i_file> file;
    if (seekable)
        file = std::make_unique<buf_ifile<char>>(bytes.data(), bytes.size());
    else
        file = std::make_unique<XmlTest::StringInFile>(bytes);
    xml_tag* tree = nullptr;
    int line = 0, column = 0;
    Outcome outcome;
    outcome.Ok = LoadXmlTree(&tree, file.get(), line, column);
    outcome.Tree.reset(tree);
    outcome.Recorded = file->TakeLastError().GetCode();
    return outcome;
}

TEST(BinaryXml, GoldenBytesOfSmallTrees) {
    xml_tag a("a");
    EXPECT_EQ(Hex(Binary(&a)), "42 58 4D 4C 01 01 00 01 61 00 01 00");

    xml_tag parent("a");
    Child(&parent, "a");
    EXPECT_EQ(Hex(Binary(&parent)), "42 58 4D 4C 01 01 00 01 61 00 02 00 00 00 01 00 00");

    // Attribute names share the table with element names; values are strings.
    xml_tag withAttribute("k");
    withAttribute.SetAttribute("n", u"\u00e9");
    withAttribute.SetAttribute("k", u"x");
    EXPECT_EQ(Hex(Binary(&withAttribute)),
              "42 58 4D 4C 01 01 00 01 6B 02 00 01 78 01 01 6E 02 C3 A9 01 00");
}

TEST(BinaryXml, TextLengthsAreVarints) {
    struct Case {
        size_t Length;
        std::string Prefix;
    } cases[] = {{127, "7F"}, {128, "80 01"}, {300, "AC 02"}, {16384, "80 80 01"}};
    for (const Case& c : cases) {
        xml_tag root("a");
        root.Text[0] = Common::String(c.Length, u'x');
        const std::string bytes = Binary(&root);
        // header (6), name definition (3), attribute count, text count
        EXPECT_EQ(Hex(bytes.substr(11, c.Prefix.size() / 3 + 1)), c.Prefix) << c.Length;
        Outcome back = LoadBytes(bytes, true);
        ASSERT_TRUE(back.Ok);
        EXPECT_EQ(back.Tree->Text[0].size(), c.Length);
    }
}

TEST(BinaryXml, TextIsStoredUpToItsFirstNul) {
    xml_tag root("a");
    root.Text[0] = Common::String(u"ab\0cd", 5);
    Outcome back = LoadBytes(Binary(&root), true);
    ASSERT_TRUE(back.Ok);
    EXPECT_EQ(back.Tree->Text[0], u"ab");
}

// Records every event as a line.
class Recorder : public xml_reader_interface {
public:
    void OnStartDocument() override { Lines.push_back("doc"); }
    void OnEndDocument() override { Lines.push_back("/doc"); }
    void OnStartElement(const std::string& name) override { Lines.push_back("<" + name); }
    void OnEndElement() override { Lines.push_back(">"); }
    void OnAttribute(const std::string& name, const Common::String& value) override {
        Lines.push_back("@" + name + "=" + Common::ToUtf8(value));
    }
    void OnText(const Common::String& text) override { Lines.push_back("t:" + Common::ToUtf8(text)); }
    void OnNarrowText(const std::string& text) override { Lines.push_back("n:" + text); }
    std::vector<std::string> Lines;
};

std::vector<std::string> Events(const std::string& bytes) {
    XmlTest::StringInFile file(bytes.substr(4));  // after "BXML"
    Recorder recorder;
    EXPECT_TRUE(ReadBinaryXml(&recorder, &file));
    return recorder.Lines;
}

TEST(BinaryXml, LayoutOneEventOrder) {
    xml_tag root("r");
    root.Text[0] = u"t0";
    Child(&root, "c", "one");
    Child(&root, "c", "two");
    root.Text[1] = u"t1";
    root.Text[2] = u"t2";
    EXPECT_EQ(Events(Binary(&root)),
              (std::vector<std::string>{"doc", "<r", "t:t0", "<c", "t:one", ">", "t:t1", "<c",
                                        "t:two", ">", "t:t2", ">", "/doc"}));
}

// A layout-2 document: root "r" with attribute "x" given twice, a narrow text first, a child
// "c" with a UTF-8 text, and a UTF-8 text after it.
std::string LayoutTwoDocument() {
    return Bytes({'B', 'X', 'M', 'L', 2, 1,
                  1, 1, 'r',            // name 1 = "r"
                  2, 1, 'x', 2, 'A',    // attribute name 2 = "x", value "A" (L = 2)
                  2, 2, 'B',            // "x" again, value "B"
                  0,                    // end of attributes
                  5, 'n', 'w',          // narrow text "nw" (V = 5)
                  3, 1, 'c', 0,         // child: name 3 = "c", no attributes
                  4, 'h', 'i',          // its text "hi"
                  0,                    // end of its children
                  2, 'z',               // text after the child
                  0});                  // end of the root's children
}

TEST(BinaryXml, LayoutTwoIsRead) {
    EXPECT_EQ(Events(LayoutTwoDocument()),
              (std::vector<std::string>{"doc", "<r", "@x=A", "@x=B", "n:nw", "<c", "t:hi", ">",
                                        "t:z", ">", "/doc"}));
    Outcome back = LoadBytes(LayoutTwoDocument(), false);
    ASSERT_TRUE(back.Ok) << back.Recorded;
    // The first value of a repeated attribute stays; a narrow text leaves the tree's text empty.
    EXPECT_EQ(Describe(back.Tree.get()), "<r x=[A]>\n  text[]\n  <c>\n    text[hi]\n  text[z]\n");
}

TEST(BinaryXml, LayoutTwoWithoutRootLoadsNothing) {
    Outcome back = LoadBytes(Bytes({'B', 'X', 'M', 'L', 2, 1, 0}), true);
    EXPECT_TRUE(back.Ok);
    EXPECT_EQ(back.Tree, nullptr);
    EXPECT_EQ(back.Recorded, 0u);
}

TEST(BinaryXml, UnknownLayoutFailsWithoutRecord) {
    xml_tag* tree = nullptr;
    XmlTest::StringInFile file(Bytes({'B', 'X', 'M', 'L', 3, 1, 0}));
    int line = 0, column = 0;
    EXPECT_FALSE(LoadXmlTree(&tree, &file, line, column));
    EXPECT_EQ(tree, nullptr);
    EXPECT_FALSE(file.Bad());
    EXPECT_EQ(line, 1);
    EXPECT_EQ(column, 1);
}

TEST(BinaryXml, TruncatedDocumentsFail) {
    xml_tag root("root");
    root.SetAttribute("name", u"value");
    Child(Child(&root, "key", "text"), "value", "inner");
    const std::string whole = Binary(&root);
    ASSERT_TRUE(LoadBytes(whole, true).Ok);
    // Ends just before the text count of the child "key": the end of the file.
    for (bool seekable : {true, false}) {
        Outcome cut = LoadBytes(whole.substr(0, 33), seekable);
        EXPECT_FALSE(cut.Ok);
        EXPECT_EQ(cut.Recorded, FileError::EndOfFile);
    }
    // Every shorter prefix fails: at the end of the file, or (a string's length running past the
    // known end) as corrupted.
    for (size_t n = 4; n < whole.size(); ++n) {
        for (bool seekable : {true, false}) {
            Outcome cut = LoadBytes(whole.substr(0, n), seekable);
            EXPECT_FALSE(cut.Ok) << n;
            EXPECT_TRUE(cut.Recorded == FileError::EndOfFile ||
                        (seekable && cut.Recorded == FileError::Corrupted))
                << n << " " << std::hex << cut.Recorded;
        }
    }
}

TEST(BinaryXml, HostileInputIsRefused) {
    // A varint of six bytes as the root's name index.
    Outcome longVarint =
        LoadBytes(Bytes({'B', 'X', 'M', 'L', 1, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), false);
    EXPECT_FALSE(longVarint.Ok);
    EXPECT_EQ(longVarint.Recorded, FileError::Corrupted);

    // A text claiming 4 GiB in a file of a few bytes is refused before anything is allocated,
    // as a document that ends before it is complete.
    Outcome hugeLength = LoadBytes(
        Bytes({'B', 'X', 'M', 'L', 1, 1, 0, 1, 'a', 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), true);
    EXPECT_FALSE(hugeLength.Ok);
    EXPECT_EQ(hugeLength.Recorded, FileError::EndOfFile);

    // Nesting deeper than a document may go.
    std::string deep = Bytes({'B', 'X', 'M', 'L', 1, 1, 0, 1, 'a', 0, 2, 0});
    for (unsigned i = 0; i < MaxXmlDepth + 5; ++i)
        deep += Bytes({0, 0, 2, 0});
    Outcome tooDeep = LoadBytes(deep, true);
    EXPECT_FALSE(tooDeep.Ok);
    EXPECT_EQ(tooDeep.Recorded, FileError::Corrupted);

    // Values no writer produces (they may come from a peer) are damage, never an assertion: an
    // element with no text at all (layout 1), an attribute length with its low bit set
    // (layout 2).
    for (const std::string& damaged :
         {Bytes({'B', 'X', 'M', 'L', 1, 1, 0, 1, 'a', 0, 0}),
          Bytes({'B', 'X', 'M', 'L', 2, 1, 1, 1, 'r', 2, 1, 'x', 3, 'A', 0, 0, 0})}) {
        for (bool seekable : {true, false}) {
            Outcome outcome = LoadBytes(damaged, seekable);
            EXPECT_FALSE(outcome.Ok) << Hex(damaged);
            EXPECT_EQ(outcome.Recorded, FileError::Corrupted) << Hex(damaged);
        }
    }
}

// 200 KB: a root whose name is 100,000 bytes long, and 20,000 empty children referring to that
// name. Read naively, every child gets its own copy of the name: 2 GB.
std::string AmplifyingDocument() {
    std::string doc = Bytes({'B', 'X', 'M', 'L', 1, 1, 0, 0xA0, 0x8D, 0x06});  // index 0, 100000
    doc.append(100000, 'n');
    doc += Bytes({0, 0xA1, 0x9C, 0x01, 0});  // no attributes, 20,001 texts, the first empty
    for (int i = 0; i < 20000; ++i)
        doc += Bytes({0, 0, 1, 0, 0});  // name 0, no attributes, one empty text; empty text after
    return doc;
}

long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs load in a child process; its result, and how much the peak memory grew meanwhile.
std::pair<uint32_t, long> LoadInChild(const std::function<uint32_t()>& load) {
    const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
        const long before = PeakKilobytes();
        const uint32_t code = load();
        std::printf("%x %ld", code, PeakKilobytes() - before);
        return 0;
    });
    unsigned code = 0;
    long growth = -1;
    if (!child.Exited || std::sscanf(child.Out.c_str(), "%x %ld", &code, &growth) != 2)
        ADD_FAILURE() << child.Out << child.Err;
    return {code, growth};
}

// Refused as corrupted through a real file and from memory (as XML packets are read), while the
// peak memory of the process grows by far less than 20 MB.
TEST(BinaryXml, NameReferencesCannotAmplifyTheInput) {
    TestSupport::TempDir dir;
    const std::string doc = AmplifyingDocument();
    ASSERT_LT(doc.size(), 210000u);
    const std::string path = dir.Write("amplify.xml", doc);
    const auto [fileCode, fileGrowth] = LoadInChild([&] {
        Common::String resolved;
        std::unique_ptr<si_file> file =
            FileUtils::OpenFileI(Common::FromUtf8(path), resolved, false);
        xml_tag* tree = nullptr;
        int line = 0, column = 0;
        const bool loaded = LoadXmlTree(&tree, file.get(), line, column);
        delete tree;
        return loaded ? 0u : file->TakeLastError().GetCode();
    });
    EXPECT_EQ(fileCode, FileError::Corrupted);
    EXPECT_LT(fileGrowth, 20 * 1024) << "kilobytes";
    const auto [memoryCode, memoryGrowth] = LoadInChild([&] {
        Outcome fromMemory = LoadBytes(doc, true);
        return fromMemory.Ok ? 0u : fromMemory.Recorded;
    });
    EXPECT_EQ(memoryCode, FileError::Corrupted);
    EXPECT_LT(memoryGrowth, 20 * 1024) << "kilobytes";

    // Many references to short names stay well inside the bound.
    xml_tag root("root-element-with-a-longer-name");
    for (int i = 0; i < 20000; ++i)
        Child(&root, "child-element-with-a-longer-name");
    Outcome ordinary = LoadBytes(Binary(&root), false);
    ASSERT_TRUE(ordinary.Ok) << std::hex << ordinary.Recorded;
    EXPECT_EQ(ordinary.Tree->Children.size(), 20000u);
}

// A tree of random shape with texts drawn from characters the text form keeps as they are.
xml_tag* RandomTree(std::mt19937& random, int depth) {
    static const char* names[] = {"a", "key", "value", "x-y", "n.1", "_q"};
    static const char16_t* pieces[] = {u"", u"a", u"b c", u"\u00e9t\u00e9", u"\u4e2d",
                                       u"\U0001F600", u"<&>", u"'\"", u"x y z"};
    auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
    auto text = [&] {
        Common::String t;
        for (size_t i = pick(4); i > 0; --i)
            t += pieces[pick(std::size(pieces))];
        return t;
    };
    auto* tag = new xml_tag(names[pick(std::size(names))]);
    for (size_t i = pick(4); i > 0; --i)
        tag->SetAttribute(names[pick(std::size(names))], text());
    tag->Text[0] = text();
    if (depth < 5) {
        for (size_t i = pick(4); i > 0; --i) {
            tag->AppendChild(RandomTree(random, depth + 1));
            tag->Text.back() = text();
        }
    }
    return tag;
}

TEST(BinaryXml, RoundTripsOfGeneratedTrees) {
    std::mt19937 random(20261212);
    for (int i = 0; i < 200; ++i) {
        std::unique_ptr<xml_tag> tree(RandomTree(random, 0));
        Outcome binary = LoadBytes(Binary(tree.get()), i % 2 == 0);
        ASSERT_TRUE(binary.Ok) << i << " " << std::hex << binary.Recorded << "\n" << Describe(tree.get());
        ASSERT_EQ(Describe(binary.Tree.get()), Describe(tree.get()));
        // Text and binary forms agree: text -> tree -> binary -> tree gives the text tree.
        XmlTest::Loaded text = XmlTest::Load(XmlTest::Save(tree.get(), 0));
        ASSERT_TRUE(text.Ok);
        Outcome again = LoadBytes(Binary(text.Tree.get()), true);
        ASSERT_TRUE(again.Ok);
        ASSERT_EQ(Describe(again.Tree.get()), Describe(text.Tree.get()));
    }
}

TEST(BinaryXml, MutatedDocumentsNeverCrashTheReader) {
    std::mt19937 random(7);
    std::vector<std::string> seeds;
    for (int i = 0; i < 8; ++i) {
        std::unique_ptr<xml_tag> tree(RandomTree(random, 0));
        seeds.push_back(Binary(tree.get()));
    }
    seeds.push_back(LayoutTwoDocument());
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = seeds[random() % seeds.size()];
        for (int k = 1 + static_cast<int>(random() % 4); k > 0; --k) {
            const size_t at = 4 + random() % (bytes.size() - 4);
            switch (random() % 3) {
                case 0: bytes[at] = static_cast<char>(random()); break;
                case 1: bytes.erase(at, 1 + random() % 3); break;
                default: bytes.insert(at, 1, static_cast<char>(random())); break;
            }
            if (bytes.size() <= 4)
                bytes = seeds[0];
        }
        Outcome outcome = LoadBytes(bytes, round % 2 == 0);
        if (outcome.Ok && outcome.Tree)
            XmlTest::Save(outcome.Tree.get(), XmlSaveBinary);
    }
}

TEST(BinaryXml, WriterRefusesMoreAttributesThanTheCountHolds) {
    xml_tag root("a");
    for (int i = 0; i < 256; ++i)
        root.SetAttribute("a" + std::to_string(i), u"");
    XmlTest::StringOutFile file;
    EXPECT_FALSE(WriteBinaryXml(&root, &file));
    EXPECT_EQ(file.TakeLastError().GetCode(), FileError::NotSupported);
}

TEST(BinaryXml, ShortWriteIsRecordedAsDiskFull) {
    xml_tag root("a");
    root.Text[0] = u"some text";
    XmlTest::StringOutFile file;
    file.Capacity = 10;
    xml_tag* tree = &root;
    SaveXmlTree(&tree, &file, XmlSaveBinary);
    EXPECT_EQ(file.TakeLastError().GetCode(), FileError::DiskFull);
    EXPECT_EQ(file.Flushes, 1);
}

}  // namespace
