/*
 * Exercises the tree node through its public fields, on small trees built by hand. Texts and
 * children interleave, so a node holds one text more than it has children, and the text at index i
 * stands just before child i. Insertion hands a child to the tree, while removal hands it back to
 * the caller and merges the two texts around it.
 */
#include "xml/xml_tag.h"

#include "xml_test_util.h"

#include <gtest/gtest.h>

using namespace XmlTest;

namespace {

// A root whose texts and children are given: texts.size() - 1 children named c0, c1, ...
std::unique_ptr<xml_tag> WithTexts(const std::vector<std::string>& texts) {
    auto root = std::make_unique<xml_tag>("r");
    // A new tag already holds one empty text, so index 0 exists; the list passed in needs at least
    // one entry.
    root->Text[0] = U(texts[0]);
    for (size_t i = 1; i < texts.size(); ++i) {
        Child(root.get(), "c" + std::to_string(i - 1));
        // Appending the child added an empty text behind it, and that is the one filled here.
        root->Text.back() = U(texts[i]);
    }
    return root;
}

TEST(XmlTag, NewTagAndAppendedChildKeepOneTextMoreThanChildren) {
    xml_tag root("a");
    EXPECT_EQ(root.Text, std::vector<Common::String>{u""});
    EXPECT_TRUE(root.Children.empty());
    EXPECT_EQ(root.Parent, nullptr);
    auto* child = new xml_tag("b");
    root.InsertChild(root.Text.size(), child);
    EXPECT_EQ(root.Text, (std::vector<Common::String>{u"", u""}));
    ASSERT_EQ(root.Children.size(), 1u);
    EXPECT_EQ(child->Parent, &root);
}

TEST(XmlTag, InsertChildAtAnyTextPositionKeepsTheInvariant) {
    auto root = WithTexts({"t0", "t1"});  // t0 <c0/> t1
    auto* front = new xml_tag("front");
    // Position 0 puts the new empty text before the child, giving "", front, t0, c0, t1.
    root->InsertChild(0, front);
    auto* middle = new xml_tag("middle");
    // A position above 0 puts the child after the text at position - 1 and an empty text behind
    // it: here middle follows t0, as child 1.
    root->InsertChild(2, middle);
    std::vector<std::string> names;
    for (xml_tag* child : root->Children)
        names.push_back(child->Name);
    EXPECT_EQ(names, (std::vector<std::string>{"front", "middle", "c0"}));
    EXPECT_EQ(root->Text, (std::vector<Common::String>{u"", u"t0", u"", u"t1"}));
}

TEST(XmlTag, RemoveChildJoinsTextsAsTheReaderWouldHaveReadThem) {
    struct Case {
        std::vector<std::string> Texts;
        // Index of the child to remove; the texts at this index and the next become one.
        size_t Remove;
        std::vector<std::string> Expected;
    } cases[] = {
        {{"a ", ""}, 0, {"a"}},               // trailing space before an empty last text
        {{"x ", " y"}, 0, {"x y"}},           // one space at the seam
        {{"x", "y"}, 0, {"xy"}},
        {{"", " z"}, 0, {"z"}},               // leading space of the content
        {{"p", "", " q"}, 1, {"p", " q"}},    // before empty and not first: nothing trimmed
        {{"a ", "", "b"}, 0, {"a ", "b"}},    // after is empty but not last
        {{"a ", " b ", "c"}, 1, {"a ", " b c"}},
    };
    for (const Case& c : cases) {
        auto root = WithTexts(c.Texts);
        xml_tag* child = root->Children[c.Remove];
        ASSERT_TRUE(root->RemoveChild(child));
        // Ownership is taken only after the removal succeeded, because until then the root still
        // owns the child and both would delete it.
        std::unique_ptr<xml_tag> owned(child);
        std::vector<std::string> texts;
        for (const auto& t : root->Text)
            texts.push_back(Common::ToUtf8(t));
        EXPECT_EQ(texts, c.Expected) << "removing " << c.Remove << " of " << c.Texts.size() - 1;
        EXPECT_EQ(root->Text.size(), root->Children.size() + 1);
        EXPECT_EQ(owned->Parent, root.get());  // left as it was
    }
}

TEST(XmlTag, RemovingAStrangerChangesNothing) {
    auto root = WithTexts({"a ", " b"});
    xml_tag stranger("s");
    EXPECT_FALSE(root->RemoveChild(&stranger));
    // A tag without children must also refuse.
    xml_tag empty("e");
    EXPECT_FALSE(empty.RemoveChild(&stranger));
    EXPECT_EQ(root->Text, (std::vector<Common::String>{u"a ", u" b"}));
    EXPECT_EQ(root->Children.size(), 1u);
}

TEST(XmlTag, AttributesAreReplacedAndOrderedByBytes) {
    xml_tag tag("t");
    // Bytes compare as unsigned: 0xC3 sorts after "b" (0x62), whereas as a negative signed char it
    // would come before "B".
    for (const char* name : {"b", "ab", "a", "B", "\xC3\xA9"})
        tag.SetAttribute(name, u"1");
    // Setting an existing name replaces its value, so five names remain.
    tag.SetAttribute("a", u"2");
    std::vector<std::string> names;
    for (const auto& [name, value] : tag.Attributes)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
    EXPECT_EQ(tag.GetAttribute("a", u"none"), u"2");
    EXPECT_EQ(tag.GetAttribute("zz", u"none"), u"none");
}

TEST(XmlTag, DestroyingAVeryDeepTreeDoesNotRecurse) {
    auto root = std::make_unique<xml_tag>("d");
    xml_tag* tip = root.get();
    // Each new child becomes the next parent, so the tree is one chain 300000 levels below the
    // root.
    for (int i = 0; i < 300000; ++i)
        tip = Child(tip, "d");
    root.reset();  // a recursive destructor would exhaust the stack here
}

}  // namespace
