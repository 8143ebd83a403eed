/*
 * Exercises reading of XML configuration: name matching, conversion of text to Boolean values,
 * errors for missing tags and attributes, and files that own the parsed tree. Failures arrive as
 * exceptions, so Thrown runs a call and hands back the error for its code, message and parameters
 * to be checked. Collector is the callback passed to Enumerate and keeps the accessors it
 * receives. Accessors refer to tags of a tree they do not own, so the tree or file has to outlive
 * them. The last test compares the results with those of xmllint.
 */
#include "xml/xml_accessor.h"

#include "file/file_utils.h"
#include "support/temp_dir.h"
#include "xml/xml_file.h"
#include "xml_test_util.h"

#include <gtest/gtest.h>

using namespace XmlTest;

namespace {

std::string Message(const Common::Error& error) { return Common::ToUtf8(error.GetMessage()); }

// A call that throws nothing yields a default Error, which then fails the comparison with the
// expected code. Exceptions of other types are not caught and fail the test through the framework.
template <typename F>
Common::Error Thrown(F call) {
    try {
        call();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

// Collects the accessors it is given; throws at the call numbered ThrowAt.
class Collector : public Core::Xml::TagProcessor {
public:
    void Process(const Core::Xml::ConstAccessor& tag) override {
        // The count goes up before the comparison, so the first call is number 1 and the default
        // ThrowAt of 0 never matches. The call that throws is counted but not added to Seen.
        if (++Calls == ThrowAt)
            Common::ThrowError(Common::Error(0x77, u"stop", COMMON_LINE_TAG));
        Seen.push_back(tag);
    }
    std::vector<Core::Xml::ConstAccessor> Seen;
    int Calls = 0;
    int ThrowAt = 0;
};

std::unique_ptr<xml_tag> Config() {
    // Two tags named core stand around one named Core, which makes both the order and the case of
    // a match visible; the second core has no param child.
    Loaded loaded = Load("<dml version=\"2\"><core name=\"a\" enabled=\"TRUE\">first<param/>"
                         "</core><Core name=\"upper\"/><core name=\"b\"/></dml>");
    EXPECT_TRUE(loaded.Ok);
    // The tree is a member of a local, which a return statement does not move by itself, and a
    // unique_ptr cannot be copied.
    return std::move(loaded.Tree);
}

TEST(XmlAccessor, StringToBool) {
    for (const char16_t* text : {u"true", u"TRUE", u"True", u"1"})
        EXPECT_TRUE(Core::Xml::StringToBool(text)) << Common::ToUtf8(text);
    for (const char16_t* text : {u"false", u"FALSE", u"0"})
        EXPECT_FALSE(Core::Xml::StringToBool(text)) << Common::ToUtf8(text);
    // Case is ignored, but spaces, other numbers and longer words are errors; an empty text is not
    // taken as false.
    for (const char16_t* text : {u"yes", u"", u" true", u"2", u"truee"}) {
        Common::Error error = Thrown([&] { Core::Xml::StringToBool(text); });
        EXPECT_EQ(error.GetCode(), Core::Xml::ErrorInvalidBoolean) << Common::ToUtf8(text);
        EXPECT_EQ(Message(error),
                  "An invalid Boolean value. The value must be 'true' or 'false'.");
    }
}

TEST(XmlAccessor, EnumerateMatchesNamesExactlyInDocumentOrder) {
    auto tree = Config();
    Core::Xml::ConstAccessor root(tree.get());
    Collector cores;
    root.Enumerate("core", cores, true);
    ASSERT_EQ(cores.Seen.size(), 2u);
    EXPECT_EQ(cores.Seen[0].GetAttribute("name"), u"a");
    EXPECT_EQ(cores.Seen[1].GetAttribute("name"), u"b");
    EXPECT_EQ(cores.Seen[0].GetStringValue(), u"first");
    EXPECT_TRUE(Core::Xml::StringToBool(cores.Seen[0].GetAttribute("enabled")));
    // The path runs from the root tag down and carries no index or attributes. The second argument
    // is appended after a slash, and without a tag it stands alone with no slash before it.
    EXPECT_EQ(Core::Xml::GetTagPath(cores.Seen[0].GetTag()), "dml/core");
    EXPECT_EQ(Core::Xml::GetTagPath(cores.Seen[0].GetTag(), "x/y"), "dml/core/x/y");
    EXPECT_EQ(Core::Xml::GetTagPath(nullptr, "s"), "s");

    Collector wide;
    // The literal is 12 characters long: 4 for Core, the null character and 7 for the rest. The
    // wide name is cut at the null, and what remains is still matched with its case.
    root.EnumerateW(Common::String(u"Core\0ignored", 12), wide, true);
    ASSERT_EQ(wide.Seen.size(), 1u);
    EXPECT_EQ(wide.Seen[0].GetAttribute("name"), u"upper");

    Collector none;
    // The last argument decides what no match means: with false the processor is simply not
    // called, with true an error names the path of the tag that was wanted.
    cores.Seen[1].Enumerate("param", none, false);
    EXPECT_EQ(none.Calls, 0);
    Common::Error missing = Thrown([&] { cores.Seen[1].Enumerate("param", none, true); });
    EXPECT_EQ(missing.GetCode(), Core::Xml::ErrorTagNotFound);
    EXPECT_EQ(Message(missing), "Cannot find tag 'dml/core/param'.");

    Collector stopper;
    // An exception from the processor passes through Enumerate unchanged and ends the walk: one
    // call is counted although two tags match.
    stopper.ThrowAt = 1;
    EXPECT_EQ(Thrown([&] { root.Enumerate("core", stopper, true); }).GetCode(), 0x77u);
    EXPECT_EQ(stopper.Calls, 1);
}

TEST(XmlAccessor, MissingAttributesAndTags) {
    auto tree = Config();
    Core::Xml::ConstAccessor root(tree.get());
    EXPECT_EQ(root.GetName(), "dml");
    EXPECT_TRUE(root.HasAttribute("version"));
    EXPECT_FALSE(root.HasAttribute("Version"));
    Common::Error attribute = Thrown([&] { root.GetAttribute("x"); });
    EXPECT_EQ(attribute.GetCode(), Core::Xml::ErrorAttributeNotFound);
    EXPECT_EQ(Message(attribute), "Tag 'dml' does not have attribute 'x'.");

    // An accessor without a tag is allowed. Asking for its name or testing for an attribute gives
    // an empty answer, while operations that need the tag throw, with an empty path in the
    // message.
    Core::Xml::ConstAccessor empty(nullptr);
    EXPECT_EQ(empty.GetName(), "");
    EXPECT_FALSE(empty.HasAttribute("version"));
    Common::Error value = Thrown([&] { empty.GetStringValue(); });
    EXPECT_EQ(value.GetCode(), Core::Xml::ErrorTagNotFound);
    EXPECT_EQ(Message(value), "Cannot find tag ''.");
    EXPECT_EQ(Thrown([&] { empty.CheckAttribute("a"); }).GetCode(),
              Core::Xml::ErrorAttributeNotFound);
    Collector collector;
    empty.Enumerate("core", collector, false);
    EXPECT_EQ(Thrown([&] { empty.Enumerate("core", collector, true); }).GetCode(),
              Core::Xml::ErrorTagNotFound);
}

class XmlFileTest : public TestSupport::TempDirTest {};

TEST_F(XmlFileTest, SyntaxErrorNamesThePathLineAndColumn) {
    const std::string path =
        Dir.Write("bad.config", "<?xml version=\"1.0\"?>\r\n<dml>\r\n\t<core name=\"a\" name=\"b\"/>\r\n</dml>\r\n");
    // Two errors are nested: the outer one carries the path, and its sub-error carries the
    // position found by the parser.
    Common::Error error = Thrown([&] { FileUtils::LoadXmlFile(Common::FromUtf8(path)); });
    EXPECT_EQ(error.GetCode(), FileUtils::ErrorLoadXml);
    EXPECT_EQ(Message(error), "Cannot load XML file.");
    const Common::ErrorInfo* info = error.GetInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(Common::ToUtf8(info->Ops->GetText16Parameter(info, "path")), path);
    Common::Error cause = error.GetSubError();
    EXPECT_EQ(cause.GetCode(), FileUtils::ErrorXmlParse);
    EXPECT_EQ(Message(cause), "Failed to parse the XML.");
    const Common::ErrorInfo* parse = cause.GetInfo();
    ASSERT_TRUE(parse);
    EXPECT_EQ(parse->Ops->GetNumberParameter(parse, "line"), 3u);
    // The tab advances to the next multiple of eight, so the tag opens at column 9. Its first name
    // starts at 15, "a" with its quotes takes 20 to 22, and the second name starts at 24.
    EXPECT_EQ(parse->Ops->GetNumberParameter(parse, "column"), 24u);  // the second "name"
    EXPECT_STREQ(parse->Ops->GetParameterList(parse), "line,column,$module");
    EXPECT_STREQ(info->Function, "LoadXmlText");
}

TEST_F(XmlFileTest, OpenFailurePassesThrough) {
    Common::Error error =
        Thrown([&] { Core::Xml::ReadOnlyFile file(Common::FromUtf8(Dir.File("none"))); });
    // A file that cannot be opened gives the open error itself, not one wrapped in ErrorLoadXml.
    EXPECT_EQ(error.GetCode(), FileUtils::ErrorOpenFile);
}

TEST_F(XmlFileTest, FilesOwnTheirTrees) {
    const std::string path = Dir.Write("ok.config", "<dml><core name=\"c\"/></dml>");
    auto file = std::make_shared<Core::Xml::File>(Common::FromUtf8(path));
    EXPECT_EQ(Common::ToUtf8(file->GetPath()), path);
    Core::Xml::ConstAccessor root = file->GetRoot();
    EXPECT_EQ(root.GetName(), "dml");
    ASSERT_TRUE(file->GetRootTag());
    // The accessor was taken before this change and still sees it, so it reads the file's own tree
    // and not a copy.
    file->GetRootTag()->SetAttribute("changed", u"yes");
    EXPECT_EQ(root.GetAttribute("changed"), u"yes");
}

// A configuration written by this system and re-indented by xmllint loads, and every attribute
// read through the accessors equals xmllint's own answer.
TEST_F(XmlFileTest, ConfigurationReformattedByXmllintReadsLikeXmllintReadsIt) {
    xml_tag dml("dml");
    // The values hold the characters that XML has to escape, both kinds of quote, and UTF-8
    // sequences of two, three and four bytes.
    const std::vector<std::vector<std::pair<std::string, std::string>>> cores = {
        {{"name", "default"},
         {"protocol", "sqlite-v2"},
         {"connection", "sqlite-v2://C:/ProgramData/Corvane/KRV/dml_objects.db3"},
         {"default", "true"}},
        {{"name", "pg & \"friends\""},
         {"connection", "config:///var/lib/Corvane/KRV/dml_postgresql.config"},
         {"note", "it's <fine> \xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"}},
    };
    for (const auto& attributes : cores) {
        xml_tag* core = Child(&dml, "core");
        for (const auto& [name, value] : attributes)
            core->SetAttribute(name, Common::FromUtf8(value));
        Child(core, "param", "value")->SetAttribute("key", u"k");
    }
    const std::string original = Dir.Write("cores.config", Save(&dml, 0));
    const std::string formatted = Dir.File("formatted.config");
    int status = -1;
    RunCommand("xmllint --format " + original + " > " + formatted, &status);
    ASSERT_EQ(status, 0);

    Core::Xml::ReadOnlyFile file(Common::FromUtf8(formatted));
    Collector collector;
    file.GetRoot().Enumerate("core", collector, true);
    ASSERT_EQ(collector.Seen.size(), cores.size());
    for (size_t i = 0; i < cores.size(); ++i) {
        for (const auto& [name, value] : cores[i]) {
            // XPath counts from 1, so index 0 asks for core[1]. The expression has no single quote
            // of its own, which lets it be quoted that way for the shell.
            const std::string xpath =
                "string(/dml/core[" + std::to_string(i + 1) + "]/@" + name + ")";
            std::string answer =
                RunCommand("xmllint --xpath '" + xpath + "' " + formatted, &status);
            ASSERT_EQ(status, 0) << xpath;
            if (!answer.empty() && answer.back() == '\n')
                answer.pop_back();  // xmllint ends its answer with a line feed
            // Compared twice: xmllint against the value first set shows that writing escaped it
            // correctly, and the accessor against xmllint shows that reading restores it.
            EXPECT_EQ(answer, value) << xpath;
            EXPECT_EQ(Common::ToUtf8(collector.Seen[i].GetAttribute(name)), answer) << xpath;
        }
        Collector params;
        collector.Seen[i].Enumerate("param", params, true);
        ASSERT_EQ(params.Seen.size(), 1u);
        // The text of param is unchanged, so the indentation added around the tags has not entered
        // it.
        EXPECT_EQ(params.Seen[0].GetStringValue(), u"value");
    }
}

}  // namespace
