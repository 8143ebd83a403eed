/*
 * Checks both ways of loading XML, into a tree of xml_tag objects and into the flat, index-linked
 * XmlValueTree, from text and from binary input. Most tests follow one path: a document string
 * goes through an in-memory file to the loader, and the resulting tree, stop reason or error
 * position is compared with a table. Binary input comes from a tag tree that was written out, or
 * is put together field by field where the tag tree could not produce the case wanted. The later
 * tests set limits on the value tree and check how far reading got before it stopped. The last one
 * damages documents at random and requires that whatever still loads survives a write and a second
 * load.
 */
#include "xml/xml_reader.h"

#include "file/buf_ifile.h"
#include "xml/binary_xml.h"

#include "support/binary_xml_document.h"
#include "xml_test_util.h"

#include <gtest/gtest.h>
#include <functional>
#include <random>

using namespace XmlTest;

namespace {

// Gives one UTF-8 string per text piece so that the tables can hold plain literals. The pieces lie
// before, between and after the children, so an element with one child has two, and an empty piece
// keeps its place: "<a>   <b/>   </a>" gives two empty strings.
std::vector<std::string> Texts(const xml_tag* tag) {
    std::vector<std::string> texts;
    for (const auto& t : tag->Text)
        texts.push_back(Common::ToUtf8(t));
    return texts;
}

// Collapsing applies to whitespace written literally in the markup, not to characters from
// references or CDATA. In the row that gives " ]x]]  z", the first of the two spaces before z ends
// the CDATA section, and the second is what remains of the two spaces after it. CDATA still has
// "\r\n" turned into "\n".
TEST(XmlReader, ContentWhitespaceCollapsesAndPreserveKeepsIt) {
    struct Case {
        const char* Document;
        std::vector<std::string> Texts;
    } cases[] = {
        {"<a>  x   y  </a>", {"x y"}},
        {"<a xml:space=\"preserve\">  x   y  </a>", {"  x   y  "}},
        {"<a>x <b/> y</a>", {"x ", " y"}},
        {"<a>x<b/>y</a>", {"x", "y"}},
        {"<a>   <b/>   </a>", {"", ""}},
        {"<a>x&#32;&#32;y</a>", {"x  y"}},
        {"<a>\r\n\tx\r\n\ty\r\n</a>", {"x y"}},
        {"<a>x <![CDATA[y]]></a>", {"x y"}},
        {"<a><![CDATA[1 < 2\r\n]]></a>", {"1 < 2\n"}},
        {"<a><![CDATA[ ]x]] ]]>  z </a>", {" ]x]]  z"}},
        {"<a>&lt;&amp;&gt;&quot;&apos; \"'>]]></a>", {"<&>\"' \"'>]]>"}},
        {"<a>&#x1F600;&#65;&#0;&#xD800;</a>", {"\xF0\x9F\x98\x80" "A" + std::string(1, '\0') + "\xED\xA0\x80"}},
        // Preservation is inherited, and the whitespace right after a preserving child's end
        // is still read under the child's setting.
        {"<a> <p xml:space=\"preserve\"> <c> x </c> </p>  y </a>", {"", "  y"}},
        // Any other value never switches preservation off.
        {"<a xml:space=\"preserve\"><b xml:space=\"default\"> x </b></a>", {"", ""}},
    };
    // The assertion ends the whole test at the first document that fails to load, because the
    // comparison after it needs a complete tree.
    for (const Case& c : cases) {
        Loaded loaded = Load(c.Document);
        ASSERT_TRUE(loaded.Ok) << c.Document << " at " << loaded.Line << ":" << loaded.Column;
        EXPECT_EQ(Texts(loaded.Tree.get()), c.Texts) << c.Document;
    }
    // The table sees only the root's texts, so the inner elements are checked here. The c element
    // has no xml:space of its own and still keeps " x ", while p keeps the single spaces on both
    // sides of c.
    Loaded nested = Load("<a> <p xml:space=\"preserve\"> <c> x </c> </p>  y </a>");
    ASSERT_TRUE(nested.Ok);
    const xml_tag* p = nested.Tree->Children[0];
    EXPECT_EQ(Texts(p), (std::vector<std::string>{" ", " "}));
    EXPECT_EQ(Texts(p->Children[0]), (std::vector<std::string>{" x "}));
    // The table above has already asserted that this document loads, so its tree is used without
    // another check. The inner "default" leaves the inherited preservation on, hence the spaces
    // around x.
    Loaded reset = Load("<a xml:space=\"preserve\"><b xml:space=\"default\"> x </b></a>");
    EXPECT_EQ(Texts(reset.Tree->Children[0]), (std::vector<std::string>{" x "}));
}

TEST(XmlReader, WhitespaceAfterAPreservingRootIsNotText) {
    // Since whitespace after an end tag is read under the ended element's setting, a preserving
    // root could turn the final line break into text after the root, which is an error. Both ways
    // of closing the root are tried.
    for (const char* document : {"<a xml:space=\"preserve\"> x </a>\r\n",
                                 "<a xml:space=\"preserve\"/>\r\n\t<!-- c -->\r\n"}) {
        Loaded loaded = Load(document);
        EXPECT_TRUE(loaded.Ok) << document << " at " << loaded.Line << ":" << loaded.Column;
    }
    EXPECT_EQ(Texts(Load("<a xml:space=\"preserve\"> x </a>\r\n").Tree.get()),
              std::vector<std::string>{" x "});
    // A space written as a character reference counts as text, not as whitespace between
    // constructs, so it is refused after the root even though a literal space there is accepted.
    EXPECT_FALSE(Load("<a xml:space=\"preserve\"/>&#32;").Ok);
}

// Text is held as UTF-16, so a code point above U+FFFF takes two units. For 0x1F600, subtracting
// 0x10000 leaves 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give
// 0xDE00.
TEST(XmlReader, SurrogatePairFromCharacterReference) {
    Loaded loaded = Load("<a>&#x1F600;</a>");
    ASSERT_TRUE(loaded.Ok);
    EXPECT_EQ(loaded.Tree->Text[0], (Common::String{0xD83D, 0xDE00}));
}

TEST(XmlReader, AttributeValuesAreNormalised) {
    // Literal whitespace in a value collapses and is trimmed at the ends, as in content, while the
    // referenced space at the front of w stays. The n attribute also shows that spaces around the
    // equals sign are allowed and that a line break inside a value becomes one space.
    Loaded loaded = Load("<a v=\"  p   q  \" w='&#32;x' s='say \"hi\"' d=\"it's\" e=\"\" "
                         "n = \"\t1\r\n2\"/>");
    ASSERT_TRUE(loaded.Ok) << loaded.Line << ":" << loaded.Column;
    const auto& attributes = loaded.Tree->Attributes;
    EXPECT_EQ(attributes.at("v"), u"p q");
    EXPECT_EQ(attributes.at("w"), u" x");
    EXPECT_EQ(attributes.at("s"), u"say \"hi\"");
    EXPECT_EQ(attributes.at("d"), u"it's");
    EXPECT_EQ(attributes.at("e"), u"");
    EXPECT_EQ(attributes.at("n"), u"1 2");
}

// Once the root is closed, a comment or processing instruction may run to the end of the input
// unclosed. Inside the root the same thing is an error, as the "<a><!-- open" row of the next test
// shows.
TEST(XmlReader, PrologAndEpilogConstructsAreSkipped) {
    const char* documents[] = {
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
        "<!-- c -- c --><?pi x?>\r\n<!DOCTYPE a SYSTEM \"a.dtd\">\r\n<a/>\r\n<!-- after -->\r\n",
        "<a/><!-- never closed",
        "<a/><?never closed",
        "<a>x<!-- inside -->y<?pi?></a>",
        "  \r\n<a/>  \r\n",
    };
    for (const char* document : documents) {
        Loaded loaded = Load(document);
        EXPECT_TRUE(loaded.Ok) << document << " at " << loaded.Line << ":" << loaded.Column;
    }
    // A skipped comment or processing instruction does not split the text around it, so x and y
    // end up in one piece. A child element in the same place would give two.
    EXPECT_EQ(Texts(Load("<a>x<!-- inside -->y<?pi?></a>").Tree.get()),
              std::vector<std::string>{"xy"});
}

// Lines and columns start at 1 and point at the start of the token refused, or just past the last
// character when input runs out. A tab at column 1 moves to column 9, which is why the control
// byte after it is reported there. Bytes that encode a surrogate are refused here, although the
// reference &#xD800; is accepted in content.
TEST(XmlReader, BadInputFailsAtTheOffendingToken) {
    struct Case {
        std::string Document;
        int Line;
        int Column;
    } cases[] = {
        {"", 1, 1},
        {"   ", 1, 4},
        {"x<a/>", 1, 1},
        {"<a b=\"1\" b=\"2\"/>", 1, 10},        // duplicate attribute
        {"<a b=1/>", 1, 6},                     // unquoted value, at the value
        {"<a></b>", 1, 4},                      // mismatched end tag
        {"<a></a ", 1, 8},                      // input ends inside the end tag
        {"<a/><b/>", 1, 5},                     // second root
        {"<a/>\r\n<b/>", 2, 1},
        {"<a/>x", 1, 5},                        // text after the root
        {"<a>", 1, 4},                          // input ends inside the root
        {"<a><!-- open", 1, 13},
        {"<!DOCTYPE a [<!ENTITY e \"x\">]><a/>", 1, 13},  // internal subset
        {"<a>&nbsp;</a>", 1, 4},
        {"<a>&#X41;</a>", 1, 4},
        {"<a>&#65</a>", 1, 4},
        {"<a>&#;</a>", 1, 4},
        {"<a>&#1114112;</a>", 1, 4},           // one above the last code point
        {"<a>&#x7FFFFFFFFFFFFFFF;</a>", 1, 4},
        {"<a>\xC3(</a>", 1, 4},
        {"<a>xy\xEF\xBF\xBF</a>", 1, 6},
        {"<a>\xED\xA0\x80</a>", 1, 4},          // encoded surrogate
        {"<a>\xC0\xAF</a>", 1, 4},              // overlong
        {"<a>\n\t\x01</a>", 2, 9},              // control byte after a tab
        {"<a>\n\t<</a>", 2, 9},
        {"<a b='<'/>", 1, 7},
        {"<a></a\x01>", 1, 7},
        {"<a/ >", 1, 3},
        {"<!x><a/>", 1, 1},
        {"<a><1/></a>", 1, 4},
        {"<a>x\0y</a>", 1, 5},
        {"<a>\xF4\x90\x80\x80</a>", 1, 4},      // above U+10FFFF
    };
    // A literal turned into a std::string ends at its first zero byte, so the table row holds only
    // "<a>x". The full ten bytes are put in here by index, so adding or removing a row before
    // number 30 means changing this index. Column 5 is also where the shortened input ends, so a
    // wrong index is easy to overlook.
    cases[30].Document = std::string("<a>x\0y</a>", 10);
    for (const Case& c : cases) {
        Loaded loaded = Load(c.Document);
        EXPECT_FALSE(loaded.Ok) << c.Document;
        EXPECT_EQ(loaded.Line, c.Line) << c.Document;
        EXPECT_EQ(loaded.Column, c.Column) << c.Document;
    }
}

// The end tag </a> arrives while c is still open, which fails the load. The tree built so far is
// handed over all the same, including c, which was never closed, so a caller has a tree to release
// after a failure too.
TEST(XmlReader, PartialTreeIsHandedToTheCaller) {
    Loaded loaded = Load("<a><b x=\"1\">text</b><c></a>");
    EXPECT_FALSE(loaded.Ok);
    ASSERT_TRUE(loaded.Tree);
    EXPECT_EQ(loaded.Tree->Children.size(), 2u);
    EXPECT_EQ(loaded.Tree->Children[0]->Attributes.at("x"), u"1");
}

TEST(XmlReader, ATreeAlreadyHeldIsReplaced) {
    // The pointer passed in already holds a tree. After the call it points at the new one, and the
    // caller deletes that.
    xml_tag* tree = new xml_tag("old");
    StringInFile file("<new/>");
    int line = 0, column = 0;
    EXPECT_TRUE(LoadXmlTree(&tree, &file, line, column));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->Name, "new");
    delete tree;
}

TEST(XmlReader, BinaryMarkerHandsOverToTheBinaryReader) {
    // The length is given explicitly because the document contains zero bytes. The final position
    // of 12 shows that the binary reader took the input to its end, and line and column stay at 1
    // since the input has no lines.
    StringInFile file(std::string("BXML\x01\x01\x00\x01\x61\x00\x01\x00", 12));
    xml_tag* tree = nullptr;
    int line = 0, column = 0;
    EXPECT_TRUE(LoadXmlTree(&tree, &file, line, column));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->Name, "a");
    delete tree;
    EXPECT_EQ(line, 1);
    EXPECT_EQ(column, 1);
    EXPECT_EQ(file.Position, 12u);
    // "B" without "XML" is ordinary text, so the document is text before the root.
    Loaded text = Load("BXM<a/>");
    // The bytes looked at while testing for the marker must still reach the text reader, otherwise
    // the error would not be reported at column 1.
    EXPECT_FALSE(text.Ok);
    EXPECT_EQ(text.Column, 1);
}

TEST(XmlReader, AFailedReadFailsTheLoadEvenWhenTheDocumentLooksComplete) {
    // The root is complete after four bytes, and the failure is set at 5, inside the trailing
    // whitespace. A loader that looked only at the tree would report success, so the state of the
    // file has to be part of the result.
    StringInFile file("<a/>   ");
    file.FailAt = 5;
    xml_tag* tree = nullptr;
    int line = 0, column = 0;
    EXPECT_FALSE(LoadXmlTree(&tree, &file, line, column));
    EXPECT_TRUE(file.Bad());
    delete tree;
}

// Each start tag is three columns wide, so the first tag beyond the limit begins at column 3 *
// MaxXmlDepth + 1. The document with 100000 levels fails at that same column, which shows that
// reading stops at the first tag too many instead of descending through the rest.
TEST(XmlReader, NestingIsBounded) {
    auto nested = [](size_t depth) {
        std::string document;
        for (size_t i = 0; i < depth; ++i)
            document += "<e>";
        for (size_t i = 0; i < depth; ++i)
            document += "</e>";
        return document;
    };
    Loaded deepest = Load(nested(MaxXmlDepth));
    EXPECT_TRUE(deepest.Ok);
    Loaded tooDeep = Load(nested(MaxXmlDepth + 1));
    EXPECT_FALSE(tooDeep.Ok);
    EXPECT_EQ(tooDeep.Column, static_cast<int>(3 * MaxXmlDepth + 1));
    Loaded hostile = Load(nested(100000));
    EXPECT_FALSE(hostile.Ok);
    EXPECT_EQ(hostile.Line, 1);
    EXPECT_EQ(hostile.Column, static_cast<int>(3 * MaxXmlDepth + 1));
}

// The same document read in pieces of any size gives the same tree and the same position.
TEST(XmlReader, ResultDoesNotDependOnHowTheFileSplitsItsData) {
    const std::string documents[] = {
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><root a=\"x &amp; y\" b='&#x1F600;'>"
        "\r\n\t<k n=\"1\">v&#32;w</k>\r\n\t<![CDATA[line\r\nnext]]>\xC3\xA9\xE2\x82\xAC"
        "<e/></root>\r\n",
        "<a>" + std::string(70000, 'x') + " <b/>" + std::string(40000, ' ') + "y</a>",
        "<a>\n\t&#65;&#x10FFFF;\n<b c=\"\xF0\x9F\x98\x80\"/>\n\t\xC3(</a>",
    };
    for (const std::string& document : documents) {
        Loaded whole = Load(document);
        // Small pieces put cuts inside multi-byte characters, references, "\r\n" pairs and the
        // "]]>" that ends CDATA. The load with the default piece size is the reference for all of
        // them.
        for (size_t chunk : {1, 2, 3, 5, 8, 4096}) {
            Loaded pieces = Load(document, chunk);
            EXPECT_EQ(pieces.Ok, whole.Ok) << "chunk " << chunk;
            EXPECT_EQ(pieces.Line, whole.Line) << "chunk " << chunk;
            EXPECT_EQ(pieces.Column, whole.Column) << "chunk " << chunk;
            // The trees are compared for the failing document as well, so the partial tree must
            // not depend on the pieces either.
            EXPECT_EQ(Describe(pieces.Tree.get()), Describe(whole.Tree.get()))
                << "chunk " << chunk;
        }
    }
    // Equal results would also come out if every load failed alike, so the first document is
    // required to load and the malformed last one to fail.
    EXPECT_TRUE(Load(documents[0]).Ok);
    EXPECT_FALSE(Load(documents[2]).Ok);
}

// Searches the tag and everything below it and stops at the first match. Only the exact value
// "preserve" counts, in line with the loader, where other values do not change the setting. The
// recursion goes as deep as the tree, which for a loaded tree is limited by MaxXmlDepth.
bool HasPreserve(const xml_tag* tag) {
    if (tag->GetAttribute("xml:space", u"") == u"preserve")
        return true;
    for (const xml_tag* child : tag->Children) {
        if (HasPreserve(child))
            return true;
    }
    return false;
}

// Random damage to well-formed documents: loading never crashes, and whatever loads is written
// and read back unchanged.
// Texts and values far longer than one read of the file, with multi-byte characters around
// every cut, come back whole, in both trees.
TEST(XmlReader, LongTextsAreReadWhole) {
    std::string text;
    // Mixes characters of three, four and one bytes. The pattern repeats every 77 characters, or
    // 117 bytes, and because that is odd, cuts at multiples of a power of two fall at changing
    // places within it. There is no whitespace, so nothing is collapsed and the text must come
    // back byte for byte.
    for (size_t i = 0; text.size() < 200 * 1024; ++i)
        text += i % 7 == 0 ? "\xE2\x82\xAC" : i % 11 == 0 ? "\xF0\x9F\x98\x80" : "x";
    const std::string document = "<a v=\"" + text + "\">" + text + "<b/></a>";
    // The largest size_t puts no practical limit on a piece, while 4093 is prime, so its cuts
    // drift against buffers whose size is a power of two.
    for (const size_t chunk : {static_cast<size_t>(-1), size_t{4093}}) {
        SCOPED_TRACE(chunk);
        Loaded loaded = Load(document, chunk);
        ASSERT_TRUE(loaded.Ok);
        EXPECT_EQ(Common::ToUtf8(loaded.Tree->Text[0]), text);
        EXPECT_EQ(Common::ToUtf8(loaded.Tree->GetAttribute("v", u"")), text);

        StringInFile file(document, chunk);
        XmlValueTree tree;
        const XmlReadResult read = LoadXmlValueTree(tree, &file, XmlReadLimits{});
        ASSERT_EQ(read.Stop, XmlReadStop::Loaded);
        // The value tree gives its text as UTF-8, so it is compared directly, where the tag tree's
        // UTF-16 had to be converted first.
        EXPECT_EQ(tree.TextOf(tree.Root()), text);
        ASSERT_EQ(tree.Elements.size(), 2u);
        // Elements refer to each other by their index in Elements, and None marks the absence of a
        // child or sibling.
        EXPECT_EQ(tree.FirstChild(tree.Root()), 1u);
        EXPECT_EQ(tree.FirstChild(1), XmlValueTree::None);
        EXPECT_EQ(tree.Elements[1].NextSibling, XmlValueTree::None);
    }
}

// The value tree keeps an element's name, its version and the text in front of its first child;
// UTF-8 comes back to UTF-16 as the tag tree holds it, lone surrogates included.
TEST(XmlReader, ValueTreeKeepsNamesVersionsAndFirstTexts) {
    StringInFile file("<a version=\"7\" x=\"1\"> one &#xD800;<b>two</b> three </a>");
    XmlValueTree tree;
    ASSERT_EQ(LoadXmlValueTree(tree, &file, XmlReadLimits{}).Stop, XmlReadStop::Loaded);
    EXPECT_EQ(tree.NameOf(tree.Root()), "a");
    // VersionOf returns a pointer so that a missing version attribute, null as for element 1
    // below, can be told from an empty one. It has to be checked before it is dereferenced.
    ASSERT_NE(tree.VersionOf(tree.Root()), nullptr);
    EXPECT_EQ(tree.Text16(*tree.VersionOf(tree.Root())), u"7");
    EXPECT_EQ(tree.Text16(tree.TextOf(tree.Root())), Common::String{u"one "} + char16_t(0xD800));
    ASSERT_EQ(tree.Elements.size(), 2u);
    ASSERT_EQ(tree.FirstChild(tree.Root()), 1u);
    EXPECT_EQ(tree.VersionOf(1), nullptr);
    EXPECT_EQ(tree.TextOf(1), "two");
    EXPECT_EQ(tree.NameOf(1), "b");
}

std::string Repeat(const std::string& piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Bounds on attributes: at the bound a document loads, beyond it the read stops with the bound
// named, in text and binary documents alike; without bounds nothing is refused.
TEST(XmlReader, ValueTreeBoundsAttributes) {
    // Numbers the names so that no attribute is a duplicate: attributes(2, 3) gives <a>x<b
    // n0="vvv" n1="vvv"/></a>. The x before the child gives the root a text that the binary check
    // further down can look for.
    const auto attributes = [](size_t count, size_t length) {
        std::string document = "<a>x<b";
        for (size_t i = 0; i < count; ++i)
            document += " n" + std::to_string(i) + "=\"" + std::string(length, 'v') + "\"";
        return document + "/></a>";
    };
    XmlReadLimits limits;
    limits.MaxAttributes = 8;
    limits.MaxAttributeValue = 100;
    struct Case {
        const char* Name;
        std::string Document;
        XmlReadStop Stop;
    };
    // Both bounds are inclusive, and the length of a value is counted in bytes. In the two-byte
    // row 51 letters and 25 characters of two bytes make 101 bytes, one over the bound, though
    // they are only 76 characters.
    const Case cases[] = {
        {"at both bounds", attributes(8, 100), XmlReadStop::Loaded},
        {"one attribute too many", attributes(9, 1), XmlReadStop::TooManyAttributes},
        {"one byte too long", attributes(1, 101), XmlReadStop::AttributeValueTooLong},
        {"a long value in pieces", "<a v='" + std::string(200, 'v') + "&amp;x'/>",
         XmlReadStop::AttributeValueTooLong},
        {"bytes of two-byte characters counted", "<a v='" + std::string(51, 'v') + Repeat("\xC3\xA9", 25) + "'/>",
         XmlReadStop::AttributeValueTooLong},
        {"a duplicate stays malformed", "<a v='1' v='2'/>", XmlReadStop::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        StringInFile file(c.Document);
        XmlValueTree tree;
        EXPECT_EQ(LoadXmlValueTree(tree, &file, limits).Stop, c.Stop);
        // The first file has been read from, so the second load needs a new one. Without bounds
        // just the malformed document still fails, which shows that the other stops came from the
        // limits. The tree object is used again with whatever the first load left in it.
        StringInFile again(c.Document);
        EXPECT_EQ(LoadXmlValueTree(tree, &again, XmlReadLimits{}).Stop,
                  c.Stop == XmlReadStop::Malformed ? XmlReadStop::Malformed
                                                   : XmlReadStop::Loaded);
    }
    // A binary document is held to the same bounds.
    for (const size_t count : {size_t{8}, size_t{9}}) {
        // The tag tree is loaded without attribute bounds, so it can hold nine attributes and be
        // written as a binary document that the value tree then has to refuse.
        Loaded text = Load(attributes(count, 100));
        ASSERT_TRUE(text.Ok);
        StringOutFile binary;
        ASSERT_TRUE(WriteBinaryXml(text.Tree.get(), &binary));
        StringInFile file(binary.Data);
        XmlValueTree tree;
        const XmlReadResult read = LoadXmlValueTree(tree, &file, limits);
        EXPECT_EQ(read.Stop,
                  count == 8 ? XmlReadStop::Loaded : XmlReadStop::TooManyAttributes);
        if (count == 8) {
            ASSERT_NE(tree.Root(), XmlValueTree::None);
            EXPECT_TRUE(tree.Binary);
            EXPECT_EQ(tree.Text16(tree.TextOf(tree.Root())), u"x");
        }
    }
    StringOutFile binary;
    Loaded longValue = Load(attributes(1, 101));
    ASSERT_TRUE(WriteBinaryXml(longValue.Tree.get(), &binary));
    StringInFile file(binary.Data);
    XmlValueTree tree;
    EXPECT_EQ(LoadXmlValueTree(tree, &file, limits).Stop, XmlReadStop::AttributeValueTooLong);
}

using TestSupport::BinaryDocument;

// Layout 1: a root "r" holding elements "e", each of the given attributes (name index, value),
// every element empty.
std::string LayoutOne(size_t elements, const std::function<void(BinaryDocument&, size_t)>& attributes, size_t perElement) {
    BinaryDocument d(1);
    // The count written after the attributes is one more than the number of children: elements + 1
    // for the root, and 1 for each empty e below.
    d.Define(0, "r").Byte(0).Varint(static_cast<uint32_t>(elements + 1)).Varint(0);
    for (size_t e = 0; e < elements; ++e) {
        // The name "e" is defined once under index 1 and afterwards referred to by that number.
        // Indexes 0 and 1 are therefore taken, and the callback has to start its own names at 2.
        if (e == 0)
            d.Define(1, "e");
        else
            d.Varint(1);
        // The count is written before the callback runs, so the callback must write exactly
        // perElement attributes, or the reader takes the following fields for something else. It
        // goes out through Byte, so it has to fit in one byte.
        d.Byte(static_cast<int>(perElement));
        attributes(d, e);
        d.Varint(1).Varint(0).Varint(0);
    }
    return d.Bytes;
}

// What a document of any construct makes the value tree's reader hold is within its account or
// refused as it comes: the names a binary document defines are charged as they are defined, an
// attribute's declared length is held to the bound before its bytes are read, names longer than
// MaxXmlNameLength are refused in both forms, and input that ends before its document is told
// apart from malformed input.
TEST(XmlReader, EveryConstructIsChargedOrBounded) {
    XmlReadLimits limits;
    limits.MaxAttributes = 64;
    limits.MaxAttributeValue = 4096;
    limits.MaxTreeBytes = 256 * 1024;
    const std::string longName(MaxXmlNameLength + 1, 'n');
    const std::string name(MaxXmlNameLength, 'n');
    // 64 attributes per element, each with a name defined once: 5,000 elements define 320,000
    // names of 1 to 6 bytes in under 3 MB.
    const std::string definitions = LayoutOne(5000, [](BinaryDocument& d, size_t e) {
        for (size_t a = 0; a < 64; ++a)
            d.Define(static_cast<uint32_t>(2 + e * 64 + a), std::to_string(a)).Varint(0);
    }, 64);
    // The same names referred to again: charged once.
    const std::string references = LayoutOne(5000, [](BinaryDocument& d, size_t e) {
        for (size_t a = 0; a < 64; ++a) {
            if (e == 0)
                d.Define(static_cast<uint32_t>(2 + a), std::to_string(a));
            else
                d.Varint(static_cast<uint32_t>(2 + a));
            d.Varint(0);
        }
    }, 64);
    // An attribute announcing 1 GiB, with 10 bytes after it.
    const std::string hugeValue = LayoutOne(1, [](BinaryDocument& d, size_t) {
        d.Define(2, "a").Varint(1u << 30).Bytes += "0123456789";
    }, 1);
    // Layout 2 writes an attribute's length doubled, as the 2 before the single byte 'v' below
    // shows, so 1u << 31 announces the same 1 GiB as 1u << 30 does in layout 1.
    BinaryDocument hugeValueTwo(2);
    hugeValueTwo.Define(1, "r").Define(2, "a").Varint(1u << 31).Bytes += "0123456789";
    const auto layoutTwoNamed = [](const std::string& element, const std::string& attribute) {
        BinaryDocument d(2);
        d.Define(1, element);
        if (!attribute.empty())
            d.Define(2, attribute).Varint(2).Byte('v');
        d.Varint(0).Varint(0).Varint(0);
        return d.Bytes;
    };
    const std::string whole = "<a><b v='1'>text</b></a>";
    const std::string binaryWhole = layoutTwoNamed("a", "v");
    struct Case {
        const char* Name;
        std::string Document;
        XmlReadStop Stop;
    };
    // A reference may have 32 digits and no more, whatever its value: leading zeros count, so 31
    // of them before 65 are refused. An end tag cut off while it still matches, as in "<ab></a",
    // counts as cut short, whereas "<a></b" can no longer become right and is malformed. Spaces
    // before the opening quote do not count towards the value's length.
    const Case cases[] = {
        {"320,000 name definitions", definitions, XmlReadStop::OverBudget},
        {"the same names referred to", references, XmlReadStop::Loaded},
        {"a binary attribute announcing 1 GiB", hugeValue, XmlReadStop::AttributeValueTooLong},
        {"the same in layout 2", hugeValueTwo.Bytes, XmlReadStop::AttributeValueTooLong},
        {"an element name at the bound", "<" + name + "/>", XmlReadStop::Loaded},
        {"an element name beyond it", "<" + longName + "/>", XmlReadStop::NameTooLong},
        {"an end tag name beyond it", "<a></" + longName + ">", XmlReadStop::NameTooLong},
        {"an attribute name beyond it", "<a " + longName + "='1'/>", XmlReadStop::NameTooLong},
        {"a long name inside", "<a><b><" + longName + std::string(1u << 20, 'n') + "/></b></a>",
         XmlReadStop::NameTooLong},
        {"a binary element name at the bound", layoutTwoNamed(name, ""), XmlReadStop::Loaded},
        {"a binary element name beyond it", layoutTwoNamed(longName, ""), XmlReadStop::NameTooLong},
        {"a binary attribute name beyond it", layoutTwoNamed("a", longName), XmlReadStop::NameTooLong},
        {"a reference of 33 digits", "<a>&#" + std::string(31, '0') + "65;</a>", XmlReadStop::Malformed},
        {"a reference of 32 digits", "<a>&#" + std::string(30, '0') + "65;</a>", XmlReadStop::Loaded},
        {"spaces between = and the quote", "<a v=" + std::string(100000, ' ') + "'1'/>", XmlReadStop::Loaded},
        {"empty input", "", XmlReadStop::CutShort},
        {"whitespace only", "  \n", XmlReadStop::CutShort},
        {"garbage", "x", XmlReadStop::Malformed},
        {"an end tag cut inside its name", "<ab></a", XmlReadStop::CutShort},
        {"a wrong end tag at the end", "<a></b", XmlReadStop::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each document is read through both kinds of file, and the stop reason must be the same
        // for both.
        for (const bool stream : {false, true}) {
            std::unique_ptr<i_file> file;
            if (stream)
                file = std::make_unique<StringInFile>(c.Document);
            else
                file = std::make_unique<buf_ifile<char>>(c.Document.data(), c.Document.size());
            XmlValueTree tree;
            EXPECT_EQ(LoadXmlValueTree(tree, file.get(), limits).Stop, c.Stop) << stream;
            // The account may end a little above the budget, by at most one name definition and 64
            // bytes, but not by the size of whatever the document announces.
            EXPECT_LE(tree.Cost, limits.MaxTreeBytes + XmlValueTree::NameDefinitionCost + 64);
        }
    }
    // Cut at every byte, text and binary documents end short rather than malformed.
    for (const std::string& document : {whole, binaryWhole}) {
        for (size_t length = 1; length < document.size(); ++length) {
            SCOPED_TRACE(length);
            const std::string cut = document.substr(0, length);
            buf_ifile<char> file(cut.data(), cut.size());
            XmlValueTree tree;
            const XmlReadStop stop = LoadXmlValueTree(tree, &file, limits).Stop;
            // The binary header takes six bytes. A cut inside it may leave input that reads as
            // ordinary text, such as "BXM", and that is malformed rather than short, so only a
            // successful load is ruled out for these lengths.
            if (length < 6 && document == binaryWhole)
                EXPECT_NE(stop, XmlReadStop::Loaded);
            else
                EXPECT_EQ(stop, XmlReadStop::CutShort);
        }
    }
}

// What the value tree builds is counted against the budget as it is built: a document over it
// stops where the budget ran out, text and binary alike, having read only that far and built no
// more than the budget holds; a binary document is held to the attribute bounds as it is read
// too, not once it was read whole. Nesting deeper than MaxXmlDepth is told apart.
TEST(XmlReader, ValueTreeStopsWhereABoundIsExceeded) {
    const std::string empties = "<a>" + Repeat("<e/>", 100000) + "</a>";
    std::string manyAttributes = "<a>";
    // Grows the document to at least 400000 bytes, well beyond the two 64 KiB pieces that the
    // check on the reading position needs.
    while (manyAttributes.size() < 400000) {
        manyAttributes += "<e";
        for (int i = 0; i < 255; ++i)
            manyAttributes += " n" + std::to_string(i) + "='1'";
        manyAttributes += "/>";
    }
    manyAttributes += "</a>";
    // Goes through the tag tree, which is loaded without these limits and so can produce binary
    // documents that exceed them.
    const auto binary = [](const std::string& text) {
        Loaded loaded = Load(text);
        EXPECT_TRUE(loaded.Ok);
        StringOutFile out;
        EXPECT_TRUE(WriteBinaryXml(loaded.Tree.get(), &out));
        return out.Data;
    };
    XmlReadLimits limits;
    limits.MaxAttributes = 64;
    limits.MaxTreeBytes = 64 * 1024;
    struct Case {
        const char* Name;
        std::string Document;
        XmlReadStop Stop;
    };
    const Case cases[] = {
        {"100,000 empty elements", empties, XmlReadStop::OverBudget},
        {"the same in binary XML", binary(empties), XmlReadStop::OverBudget},
        {"255 attributes per element", manyAttributes, XmlReadStop::TooManyAttributes},
        {"the same in binary XML", binary(manyAttributes), XmlReadStop::TooManyAttributes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        StringInFile file(c.Document);
        XmlValueTree tree;
        EXPECT_EQ(LoadXmlValueTree(tree, &file, limits).Stop, c.Stop);
        EXPECT_LE(tree.Cost, limits.MaxTreeBytes + XmlValueTree::NameCost + 64);
        // Reading stopped within the first of the binary reader's 64 KiB pieces after the
        // 6 bytes of the header (the text reader's pieces are smaller).
        ASSERT_GT(c.Document.size(), 2u * 64 * 1024);
        EXPECT_LE(file.Position, 64u * 1024 + 6);
        EXPECT_FALSE(file.Bad());
        // The same document loads when there are no limits, so the stop above was caused by the
        // bound and not by a defect in the input.
        StringInFile whole(c.Document);
        EXPECT_EQ(LoadXmlValueTree(tree, &whole, XmlReadLimits{}).Stop, XmlReadStop::Loaded);
    }

    const std::string deep = Repeat("<n>", MaxXmlDepth + 1) + Repeat("</n>", MaxXmlDepth + 1);
    std::unique_ptr<xml_tag> root = std::make_unique<xml_tag>("n");
    xml_tag* at = root.get();
    // Adds MaxXmlDepth descendants below the root, one level too many in all. The tree is built by
    // hand because the loader would refuse text nested this deep, leaving nothing to write in
    // binary form.
    for (unsigned level = 1; level <= MaxXmlDepth; ++level) {
        auto* child = new xml_tag("n");
        at->AppendChild(child);
        at = child;
    }
    StringOutFile deepBinary;
    ASSERT_TRUE(WriteBinaryXml(root.get(), &deepBinary));
    for (const std::string& document : {deep, deepBinary.Data}) {
        StringInFile file(document);
        XmlValueTree tree;
        // The default limits set no bounds of their own here, so the depth limit holds regardless
        // of them.
        EXPECT_EQ(LoadXmlValueTree(tree, &file, XmlReadLimits{}).Stop, XmlReadStop::TooDeep);
    }
}

TEST(XmlReader, RandomlyMutatedDocumentsLoadOrFailCleanly) {
    const std::string seeds[] = {
        "<?xml version=\"1.0\"?>\r\n<dml>\r\n\t<core name=\"main\" protocol=\"sqlite-v2\" "
        "default=\"true\">\r\n\t\t<param key=\"path\" value=\"C:/x &amp; y\"/>\r\n\t</core>"
        "\r\n</dml>\r\n",
        "<a xml:space=\"preserve\"> x <b>&#x1F600;</b><![CDATA[\r\n]]]]><!-- c --></a>",
        "\xEF\xBB\xBF<!DOCTYPE a><a b='1' c=\"&lt;&#10;\">t\xC3\xA9xt <d/> more <e f='g'>h</e></a>",
        "BXML\x01\x01\x00\x01\x61\x00\x01\x00",
    };
    const char* fragments[] = {"<", ">", "/>", "</", "&", ";", "&#", "&#x", "\"", "'", "=",
                               "<![CDATA[", "]]>", "<!--", "-->", "<?", "?>", "\xC3", "\xF0",
                               " ", "\r\n", "\t", "xml:space", "preserve", "<a>", "</a>"};
    // The fixed seed makes every run produce the same documents. Plain remainders are used because
    // the standard fixes the output of mt19937 but not that of its distributions.
    std::mt19937 random(20261212);
    int loadedCount = 0;
    for (int round = 0; round < 6000; ++round) {
        std::string document = seeds[random() % std::size(seeds)];
        const int edits = 1 + static_cast<int>(random() % 4);
        // An erase can empty the document, and the copying case takes a remainder by its size, so
        // the edits end as soon as nothing is left.
        for (int e = 0; e < edits && !document.empty(); ++e) {
            // The position may equal the size, so that insertions can append. An erase there
            // removes nothing, but overwriting a byte needs the check in case 0.
            const size_t at = random() % (document.size() + 1);
            switch (random() % 5) {
                case 0:
                    if (at < document.size())
                        document[at] = static_cast<char>(random());
                    break;
                case 1: document.erase(at, 1 + random() % 8); break;
                case 2: document.insert(at, fragments[random() % std::size(fragments)]); break;
                case 3: document.insert(at, 1, static_cast<char>(random())); break;
                case 4: {
                    const size_t from = random() % document.size();
                    document.insert(at, document.substr(from, 1 + random() % 16));
                    break;
                }
            }
        }
        const size_t chunk = 1 + random() % 64;
        Loaded loaded = Load(document, chunk);
        // A failed load is an acceptable outcome here; what matters is that it returns.
        if (!loaded.Ok)
            continue;
        ++loadedCount;
        // Preserved whitespace does not survive the writer's line breaks; such trees are
        // only required to load.
        if (HasPreserve(loaded.Tree.get()))
            continue;
        const std::string written = Save(loaded.Tree.get(), 0);
        Loaded again = Load(written);
        ASSERT_TRUE(again.Ok) << written;
        ASSERT_EQ(Describe(again.Tree.get()), Describe(loaded.Tree.get())) << written;
    }
    // Makes sure the round trip was really exercised, since the loop would also pass if every
    // damaged document were refused.
    EXPECT_GT(loadedCount, 100);
}

}  // namespace
