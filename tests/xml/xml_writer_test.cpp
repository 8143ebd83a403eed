#include "xml/xml_writer.h"

#include "support/temp_dir.h"
#include "xml_test_util.h"

#include <gtest/gtest.h>
#include <random>

using namespace XmlTest;

namespace {

const std::string D = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

TEST(XmlWriter, LayoutTable) {
    xml_tag a("a");
    xml_tag withChild("a");
    Child(&withChild, "b", "x");
    xml_tag withText("a");
    withText.Text[0] = u"hi";
    xml_tag mixed("a");
    mixed.Text[0] = u"x ";
    Child(&mixed, "c");
    mixed.Text[1] = u"y";
    struct Case {
        xml_tag* Tree;
        unsigned Flags;
        std::string Bytes;
    } cases[] = {
        {&a, 0, D + "<a/>\r\n"},
        {&a, 1, D + "<a>\r\n</a>\r\n"},
        {&a, 2, "\xEF\xBB\xBF" + D + "<a/>\r\n"},
        {&a, 4, "<a/>\r\n"},
        {&withChild, 5, "<a>\r\n\t<b>x</b>\r\n</a>\r\n"},
        {&withChild, 4, "<a><b>x</b></a>\r\n"},
        {&withText, 5, "<a>\r\n\thi\r\n</a>\r\n"},
        {&mixed, 4, "<a>x\r\n<c/>y</a>\r\n"},
    };
    ASSERT_EQ(D.size(), 41u);
    for (const Case& c : cases)
        EXPECT_EQ(Save(c.Tree, c.Flags), c.Bytes) << "flags " << c.Flags;
}

TEST(XmlWriter, LoneSpaceBeforeTheFirstChildSurvivesUnformattedOutput) {
    xml_tag root("a");
    root.Text[0] = u" ";
    Child(&root, "b");
    EXPECT_EQ(Save(&root, 4), "<a>&#32;<b/></a>\r\n");
    EXPECT_EQ(Save(&root, 5), "<a>\r\n\t<b />\r\n</a>\r\n");
    Loaded loaded = Load(Save(&root, 4));
    ASSERT_TRUE(loaded.Ok);
    EXPECT_EQ(loaded.Tree->Text[0], u" ");
}

TEST(XmlWriter, IndentedNestingAndEmptyTags) {
    xml_tag root("r");
    root.SetAttribute("v", u"1");
    xml_tag* group = Child(&root, "g");
    Child(group, "e");
    Child(group, "f", "t");
    EXPECT_EQ(Save(&root, 5),
              "<r v=\"1\">\r\n\t<g>\r\n\t\t<e />\r\n\t\t<f>t</f>\r\n\t</g>\r\n</r>\r\n");
}

TEST(XmlWriter, EscapesWhatTheReaderWouldLose) {
    struct Case {
        Common::String Text;
        bool Attribute;
        std::string Bytes;
    } cases[] = {
        {u"a\"b  c ", true, "a&quot;b &#32;c&#32;"},
        {u"a\"b", false, "a\"b"},
        {u" <&>'", false, "&#32;&lt;&amp;>'"},
        {u"a   b", false, "a &#32; b"},
        {u"one\ntwo", false, "<![CDATA[one\r\ntwo]]>"},
        {u"one\ntwo", true, "one&#10;two"},
        {u"x]]>\ny", false, "x]]&gt;&#10;y"},
        {u"]]>]>", true, "]]>]>"},
        {u"a\r\nb", false, "a&#13;&#10;b"},
        {u"\t", false, "&#9;"},
        {Common::String{u'a', 0xD83D, 0xDE00, u'\n'}, false, "<![CDATA[a\xF0\x9F\x98\x80\r\n]]>"},
        {Common::String{0xD800, u'\n'}, false, "&#55296;&#10;"},
        {Common::String{0xFFFE, 0xFFFF, 0xE9}, false, "&#65534;&#65535;\xC3\xA9"},
        {Common::String(1, u'\0'), false, "&#0;"},
    };
    for (const Case& c : cases) {
        std::string out;
        EscapeXmlText(out, c.Text, c.Attribute);
        EXPECT_EQ(out, c.Bytes) << Common::ToUtf8(c.Text);
    }
}

TEST(XmlWriter, CommentTags) {
    xml_tag root("r");
    xml_tag* comment = Child(&root, "!--");
    comment->Text[0] = u"a--b\n-";
    comment->SetAttribute("ignored", u"x");
    Child(comment, "ignored");
    EXPECT_EQ(Save(&root, 4),
              "<r><!-- a-\xE2\x80\x8B-b\r\n- --></r>\r\n");
}

TEST(XmlWriter, NullTreeWritesNothing) {
    StringOutFile file;
    xml_tag* tree = nullptr;
    SaveXmlTree(&tree, &file, 5);
    SaveXmlTree(nullptr, &file, 5);
    EXPECT_EQ(file.Data, "");
    EXPECT_EQ(file.Flushes, 0);
}

TEST(XmlWriter, ShortWriteIsRecordedAsFullDisk) {
    xml_tag root("root");
    Child(&root, "child", "text");
    StringOutFile file;
    file.Capacity = 50;
    xml_tag* tree = &root;
    SaveXmlTree(&tree, &file, 1);
    EXPECT_EQ(file.TakeLastError().GetCode(), FileError::DiskFull);
    EXPECT_EQ(file.Flushes, 1);
}

// Output is handed to the file in large pieces; one that the file cannot take, anywhere in a
// document, is recorded like any failed write, and what came before it is in the file.
TEST(XmlWriter, FailureOfABufferedWriteIsRecorded) {
    xml_tag root("root");
    for (int i = 0; i < 20000; ++i)
        Child(&root, "child", "text " + std::to_string(i));
    for (unsigned flags : {0u, 1u, unsigned{XmlSaveBinary}}) {
        const std::string whole = Save(&root, flags);
        ASSERT_GT(whole.size(), 200000u);
        struct Case {
            bool Short;
            uint32_t Code;
        } cases[] = {{true, FileError::DiskFull}, {false, FileError::WriteFailed}};
        for (const Case& c : cases) {
            StringOutFile file;
            (c.Short ? file.Capacity : file.FailAt) = 150000;
            xml_tag* tree = &root;
            SaveXmlTree(&tree, &file, flags);
            EXPECT_EQ(file.TakeLastError().GetCode(), c.Code) << flags;
            EXPECT_EQ(file.Flushes, 1);
            EXPECT_GT(file.Data.size(), 0u);
            EXPECT_EQ(whole.compare(0, file.Data.size(), file.Data), 0) << flags;
        }
    }
}

// Whitespace is text inside a preserving element, and in the token the reader takes right
// after one: there the writer adds no line break or indentation, and the texts read back as
// held, in every form.
TEST(XmlWriter, PreservedWhitespaceReadsBackUnchanged) {
    auto preserving = [](xml_tag* tag) { tag->SetAttribute("xml:space", u"preserve"); };
    // <a xml:space="preserve">x <b/></a>
    xml_tag inside("a");
    preserving(&inside);
    inside.Text[0] = u"x ";
    Child(&inside, "b");
    // A preserving child in a parent that does not preserve, with texts after it.
    xml_tag after("a");
    after.Text[0] = u"x ";
    preserving(Child(&after, "p", " p "));
    after.Text[1] = u" y";
    Child(&after, "c");
    after.Text[2] = u" ";
    preserving(Child(&after, "q"));
    // A preserving child, last, with nothing after it; and one with a lone space after it.
    xml_tag last("a");
    xml_tag* p = Child(&last, "p");
    preserving(p);
    Child(p, "i", "  i ");
    p->Text[1] = u"\t";
    xml_tag lone("a");
    preserving(Child(&lone, "p"));
    lone.Text[1] = u" ";
    Child(&lone, "c");
    // A preserving root with mixed content and nesting.
    xml_tag root("r");
    preserving(&root);
    root.Text[0] = u" a  b ";
    Child(Child(&root, "g"), "e", " ");
    root.Text[1] = u"\r\n";
    for (xml_tag* tree : {&inside, &after, &last, &lone, &root}) {
        for (unsigned flags : {0u, 4u, 5u}) {
            const std::string bytes = Save(tree, flags);
            Loaded loaded = Load(bytes);
            ASSERT_TRUE(loaded.Ok) << bytes;
            // The indented form puts line breaks only where a space stands next to a child of
            // a parent that does not preserve.
            const bool exact = !(flags & XmlSaveIndented) || tree == &inside || tree == &root;
            if (exact)
                EXPECT_EQ(Describe(loaded.Tree.get()), Describe(tree)) << flags << ": " << bytes;
            else
                EXPECT_EQ(Save(loaded.Tree.get(), flags), bytes);
        }
    }
    EXPECT_EQ(Save(&inside, 4), "<a xml:space=\"preserve\">x&#32;<b/></a>\r\n");
    EXPECT_EQ(Save(&inside, 5), "<a xml:space=\"preserve\">x&#32;<b /></a>\r\n");
    EXPECT_EQ(Save(&last, 5),
              "<a>\r\n\t<p xml:space=\"preserve\"><i>&#32; i&#32;</i>&#9;</p></a>\r\n");
    // Next to children that do not preserve, spaces still become line breaks.
    EXPECT_EQ(Save(&after, 4),
              "<a>x\r\n<p xml:space=\"preserve\">&#32;p&#32;</p>&#32;y<c/>\r\n"
              "<q xml:space=\"preserve\"/></a>\r\n");
}

TEST(XmlWriter, BinaryRequestIgnoresTheTextFlags) {
    xml_tag root("a");
    StringOutFile file;
    xml_tag* tree = &root;
    SaveXmlTree(&tree, &file, XmlSaveBinary | XmlSaveIndented | XmlSaveByteOrderMark);
    EXPECT_EQ(file.Data, std::string("BXML\x01\x01\x00\x01\x61\x00\x01\x00", 12));
    EXPECT_FALSE(file.Bad());
    EXPECT_EQ(file.Flushes, 1);
}

// Random trees of well-formed XML characters, with or without mixed content.
class TreeGenerator {
public:
    explicit TreeGenerator(uint32_t seed) : Random(seed) {}

    // spaces: "xml:space" in random places, "preserve" or another value.
    std::unique_ptr<xml_tag> Make(bool mixed, bool spaces = false, int maxDepth = 4) {
        Spaces = spaces;
        MaxDepth = maxDepth;
        auto root = std::make_unique<xml_tag>(Name());
        Fill(root.get(), 0, mixed);
        return root;
    }

private:
    std::string Name() {
        static const char* names[] = {"a", "core", "param", "xml:lang", "_n-1.2", "Key", "value"};
        return names[Random() % std::size(names)];
    }
    Common::String Text(bool allowEmpty) {
        static const char16_t* pieces[] = {u" ", u"  ", u"x", u"word", u"\n", u"\t", u"<", u"&",
                                           u">", u"\"", u"'", u"]]>", u"\r", u"\u00e9",
                                           u"\u20ac", u"\U0001F600", u"-", u"--"};
        Common::String text;
        const int count = static_cast<int>(Random() % 6);
        for (int i = 0; i < count; ++i)
            text += pieces[Random() % std::size(pieces)];
        if (text.empty() && !allowEmpty)
            text = u"v";
        return text;
    }
    void Fill(xml_tag* tag, int depth, bool mixed) {
        const int attributes = static_cast<int>(Random() % 3);
        for (int i = 0; i < attributes; ++i)
            tag->SetAttribute(Name(), Text(true));
        if (Spaces && Random() % 4 == 0)
            tag->SetAttribute("xml:space", Random() % 4 ? u"preserve" : u"default");
        const int children = depth < MaxDepth ? static_cast<int>(Random() % 4) : 0;
        if (children == 0) {
            tag->Text[0] = Text(true);
            return;
        }
        for (int i = 0; i < children; ++i) {
            auto* child = new xml_tag(Name());
            tag->AppendChild(child);
            Fill(child, depth + 1, mixed);
        }
        if (mixed) {
            for (auto& text : tag->Text)
                text = Text(true);
        }
    }
    std::mt19937 Random;
    bool Spaces = false;
    int MaxDepth = 4;
};

// The unformatted form reads back as the same tree. The indented form puts line breaks where
// the reader makes spaces (between siblings, in place of spaces next to children), so it reads
// back as a tree that is written to the same bytes again. Every output is well-formed XML for
// xmllint.
TEST(XmlWriter, GeneratedTreesReadBackAndPassXmllint) {
    TestSupport::TempDir dir;
    TreeGenerator generator(4242);
    int written = 0;
    for (int round = 0; round < 1000; ++round) {
        auto tree = generator.Make(round % 2 == 1);
        for (unsigned flags : {0u, 1u, 2u, 4u, 5u}) {
            const std::string bytes = Save(tree.get(), flags);
            Loaded loaded = Load(bytes);
            ASSERT_TRUE(loaded.Ok) << bytes << " at " << loaded.Line << ":" << loaded.Column;
            if (flags & XmlSaveIndented)
                ASSERT_EQ(Save(loaded.Tree.get(), flags), bytes);
            else
                ASSERT_EQ(Describe(loaded.Tree.get()), Describe(tree.get())) << bytes;
            if (round % 20 == 0)
                dir.Write("t" + std::to_string(written++) + ".xml", bytes);
        }
    }
    int status = -1;
    const std::string output =
        RunCommand("xmllint --noout " + dir.Path() + "/*.xml 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
}

// Compares the texts of every element that lies inside a preserving element; both trees have the
// same shape.
void ExpectPreservedTextsEqual(const xml_tag* loaded, const xml_tag* original, bool preserve,
                               const std::string& bytes) {
    auto it = original->Attributes.find("xml:space");
    preserve = preserve || (it != original->Attributes.end() && it->second == u"preserve");
    if (preserve) {
        ASSERT_EQ(loaded->Text, original->Text) << bytes;
    }
    ASSERT_EQ(loaded->Children.size(), original->Children.size()) << bytes;
    for (size_t i = 0; i < original->Children.size(); ++i)
        ExpectPreservedTextsEqual(loaded->Children[i], original->Children[i], preserve, bytes);
}

// With "xml:space" in random places, the unformatted and binary forms read back as the same
// tree; the indented form reads back as a tree that is written to the same bytes again, with
// every preserved text as held.
TEST(XmlWriter, GeneratedTreesWithPreservedWhitespaceReadBackEqual) {
    TreeGenerator generator(30);
    for (int round = 0; round < 20000; ++round) {
        auto tree = generator.Make(true, true, 2);
        for (unsigned flags : {0u, 5u, 8u}) {
            const std::string bytes = Save(tree.get(), flags);
            Loaded loaded = Load(bytes);
            ASSERT_TRUE(loaded.Ok) << bytes << " at " << loaded.Line << ":" << loaded.Column;
            if (flags & XmlSaveIndented) {
                ASSERT_EQ(Save(loaded.Tree.get(), flags), bytes);
                ExpectPreservedTextsEqual(loaded.Tree.get(), tree.get(), false, bytes);
            } else {
                ASSERT_EQ(Describe(loaded.Tree.get()), Describe(tree.get())) << bytes;
            }
        }
    }
}

}  // namespace
