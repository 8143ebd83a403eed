// The core configuration reader over fixture files: every fixture is checked by xmllint and read
// both as text and in its binary form; credential files come from an independent implementation.
#include "dml/dispatch/core_config_reader.h"

#include "common/error_text.h"
#include "dml/api/connection_string_parser.h"
#include "por/unit/unit_builders.h"
#include "security/referee.h"
#include "support/assertion_guard.h"
#include "support/temp_dir.h"
#include "xml/binary_xml.h"
#include "xml/xml_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

class Recorder final : public Dml::ConfigReader {
public:
    void OnCoreConfig(const std::shared_ptr<Dml::CoreConfig>& config,
                      const Common::String& home) override {
        Cores.push_back(config);
        Homes.push_back(home);
    }
    // Parallel lists: Homes[i] is the home directory passed together with Cores[i]. Both grow by
    // one per call, in delivery order, so what arrived before an exception can still be inspected.
    std::vector<std::shared_ptr<Dml::CoreConfig>> Cores;
    std::vector<Common::String> Homes;
};

// Replaces from left to right and resumes the search behind the inserted text, so a replacement
// that contains the searched text is not replaced again. The searched text must not be empty, or
// the loop would not end; Describe passes Home(), which holds at least the slash.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class CoreConfigFiles : public TestSupport::TempDirTest {
protected:
    // Ends in a slash because it is compared with the home directory the reader reports, and
    // because Describe swaps it for "~/": Home() + "objects.db3" becomes "~/objects.db3".
    std::string Home() const { return Dir.Path() + "/"; }
    std::string ConfigPath() const { return Dir.File("cores.config"); }
    Common::String ConnectionString() const { return Common::FromUtf8("config://" + ConfigPath()); }

    // Writes the document (the root's children under the given root) and has xmllint check it.
    void WriteText(const std::string& body, const std::string& root = "dml") {
        // Kept as a member because WriteBinary converts this text later; a document written
        // directly through Dir.Write does not update it.
        Text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + ">" + body + "</" + root + ">\n";
        Dir.Write("cores.config", Text);
        // Starts as a failure value, so a command that leaves the status unset does not pass for a
        // successful check.
        int status = -1;
        // The command's error output is merged into its standard output, so that a failed
        // expectation shows the complaint next to the document.
        const std::string out =
            TestSupport::RunCommand("xmllint --noout '" + ConfigPath() + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << out << Text;
    }

    // Replaces the file with the binary form of the text last written.
    void WriteBinary() {
        // Loads from the kept text rather than from the file, so the call gives the same result
        // when the file is already binary. A failing ASSERT leaves just this function: the text
        // file then stays in place and the calling test goes on.
        XmlTest::Loaded loaded = XmlTest::Load(Text);
        ASSERT_TRUE(loaded.Ok) << Text;
        XmlTest::StringOutFile out;
        ASSERT_TRUE(WriteBinaryXml(loaded.Tree.get(), &out));
        // Makes sure the next read meets the binary signature; otherwise the "(binary)" half of a
        // test could be reading text without anyone noticing.
        ASSERT_EQ(out.Data.compare(0, 4, "BXML"), 0);
        Dir.Write("cores.config", out.Data);
    }

    // One line per record delivered, the home directory written as "~/".
    std::vector<std::string> Read(Recorder& recorder) {
        // Passes a factory, so class identifications get a pattern and show a trailing "*" in the
        // lines; ReadError and some tests pass nullptr instead.
        Dml::ReadCoresConfigs(recorder, ConnectionString(), &PorTest::Factory());
        std::vector<std::string> lines;
        for (size_t i = 0; i < recorder.Cores.size(); ++i) {
            // The home directory is checked here for each record, which is why the expected lines
            // don't carry it separately.
            EXPECT_EQ(Common::ToUtf8(recorder.Homes[i]), Home());
            lines.push_back(Describe(*recorder.Cores[i]));
        }
        return lines;
    }
    std::vector<std::string> Read() {
        Recorder recorder;
        return Read(recorder);
    }

    // The error of a read that must fail, checked for its wrapping.
    Common::Error ReadError(const Common::String& connectionString) {
        // Reads without a factory, so the failures tested this way must not depend on one. The
        // outer error has the same code for any cause and names the connection string exactly as
        // passed; the specific reason is in the sub-error, which is returned for the caller to
        // examine.
        Recorder recorder;
        try {
            Dml::ReadCoresConfigs(recorder, connectionString, nullptr);
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x00FC0001u);
            EXPECT_EQ(Common::ToUtf8(error.GetMessage()),
                      "Failed to read DML configuration '" + Common::ToUtf8(connectionString) + "'.");
            return error.GetSubError();
        }
        ADD_FAILURE() << "no error";
        // Reached when nothing was thrown. The failure is already recorded, and the success value
        // makes the caller's comparison of codes fail as well.
        return Common::Success;
    }

    // Renders a configuration as one line. The string and the role number are printed
    // unconditionally, the rest just when it differs from the usual state, so "~/x role=0" also
    // states that dispatch is asynchronous, the other flags are off and there are no parameters or
    // classes.
    std::string Describe(const Dml::CoreConfig& config) const {
        std::string line = ReplaceAll(Common::ToUtf8(config.ConnectionString), Home(), "~/");
        line += " role=" + std::to_string(static_cast<uint32_t>(config.Role));
        // Tested the other way round from the flags below: asynchronous dispatch is on unless a
        // parameter switches it off, so the off state is the one worth printing.
        if (!config.AsyncDispatch)
            line += " async=0";
        if (config.ConcurrentReads)
            line += " reads=1";
        if (config.TrackObjectsCreation)
            line += " track=1";
        if (!config.InitQuery.empty())
            line += " init=[" + Common::ToUtf8(config.InitQuery) + "]";
        // Follows the iteration order of Parameters, which the expected lines show sorted by name
        // with capitals first ("User" before "password"), while the connection string keeps
        // document order.
        if (!config.Parameters.empty()) {
            std::string joined;
            for (const auto& [name, value] : config.Parameters)
                joined += (joined.empty() ? "" : ",") + Common::ToUtf8(name) + "=" +
                          Common::ToUtf8(value);
            line += " params={" + joined + "}";
        }
        if (!config.ClassIds.empty()) {
            std::string ids;
            // The form is class@path, with "*" when the identification carries a pattern. A
            // missing class name or path leaves its place empty, as in "@.ID*" or "A@*".
            for (const auto& id : config.ClassIds)
                ids += (ids.empty() ? "" : ",") + Common::ToUtf8(id->GetClassName()) + "@" +
                       Common::ToUtf8(id->GetObjectIdPath()) +
                       (id->GetViewSpec().Pattern ? "*" : "");
            line += " ids=[" + ids + "]";
        }
        return line;
    }

    std::string Text;
};

// One document body with the lines its cores must yield, in document order. Root comes last with a
// default, so a case can leave it out; the "another root name" case sets it to "cores".
struct ReadCase {
    const char* Label;
    std::string Body;
    std::vector<std::string> Expected;
    std::string Root = "dml";
};

// Runs each case twice against the same expectation, which ties the text and binary readers to
// identical results. The fixture's protected members are reached through callbacks, since a free
// function may not call them.
void CheckReadCases(CoreConfigFiles& files, const std::vector<ReadCase>& cases,
                    const std::function<void(const std::string&, const std::string&)>& write,
                    const std::function<void()>& toBinary,
                    const std::function<std::vector<std::string>()>& read) {
    for (const ReadCase& c : cases) {
        // The order matters: the text has to be read before toBinary overwrites the file, and
        // toBinary converts what this call has just stored.
        write(c.Body, c.Root);
        EXPECT_EQ(read(), c.Expected) << c.Label << " (text)";
        toBinary();
        EXPECT_EQ(read(), c.Expected) << c.Label << " (binary)";
    }
}

// Builds the callbacks inside the test body, where the protected WriteText, WriteBinary and Read
// are accessible through this.
#define CHECK_READ_CASES(cases)                                                            \
    CheckReadCases(                                                                        \
        *this, cases, [&](const std::string& b, const std::string& r) { WriteText(b, r); }, \
        [&] { WriteBinary(); }, [&] { return Read(); })

// Its effect depends on the protocol: a relational core also writes the path into the connection
// string as "##primary_key=.ID", while other cores list the class in ClassIds and leave the string
// alone.
const std::string MachineClass =
    "<class_id object_id_path=\".ID\">MachineManagement::Machine</class_id>";

TEST_F(CoreConfigFiles, ComposesTheConnectionStringsOfTheExamples) {
    // Left without its closing tag so that case 5 can append a password. concurrent_reads and
    // init_query end up in fields of their own, so they appear neither in the connection string
    // nor in params.
    const std::string postgres =
        "<core protocol=\"postgresql\" db_path=\"\" db_name=\"dml\" role=\"migration-source\">"
        "<parameter name=\"host\">127.0.0.1</parameter><parameter name=\"port\">5432</parameter>"
        "<parameter name=\"user\">dml_user</parameter>"
        "<parameter name=\"concurrent_reads\">true</parameter>"
        "<parameter name=\"init_query\">SELECT 1</parameter>";
    // A db_path that is present but empty gives the bare database name, without the home directory
    // that a missing db_path brings in. Parameters follow in document order, each after a "#".
    const std::string postgresLine =
        "postgresql://dml#host=127.0.0.1#port=5432#user=dml_user";
    const std::string relational = "<core protocol=\"rel-sqlite\" db_path=\"/data/\" db_name=\"cms.db\">";
    // In a schema section nine fields each end in ";": kind, name, read-only, role, the por's
    // class, an empty one, primary key, another empty one and the links joined by ":". Columns
    // follow as path:type:name:skip, then storages marked "*" with type Binary. So a view V with
    // nothing else is "view_name;V" and eight semicolons, and a storage standing before the
    // columns in the document still comes out last. Roles print as 1 for "default", 2 for
    // "migration-source" and 0 when absent.
    const std::vector<ReadCase> cases = {
        {"1", "<core protocol=\"sqlite-v2\" db_name=\"objects.db3\" role=\"default\"/>",
         {"sqlite-v2://~/objects.db3 role=1"}},
        {"2", "<core protocol=\"sqlite-v2\" db_path=\"/data/\" db_name=\"objects.db3\"/>",
         {"sqlite-v2:///data/objects.db3 role=0"}},
        {"3", "<core db_name=\"objects.db3\"/>", {"~/objects.db3 role=0"}},
        {"4", postgres + "</core>",
         {postgresLine + " role=2 reads=1 init=[SELECT 1] "
                         "params={host=127.0.0.1,port=5432,user=dml_user}"}},
        {"5", postgres + "<parameter name=\"password\">p4ss</parameter></core>",
         {postgresLine + "#password={p4ss} role=2 reads=1 init=[SELECT 1] "
                         "params={host=127.0.0.1,password=p4ss,port=5432,user=dml_user}"}},
        {"6",
         relational + "<blob_pattern table_name=\"Blobs\">"
                      "<property name=\"Kind\" value=\"1\" condition=\"eq\"/></blob_pattern>" +
             MachineClass + "</core>",
         {"rel-sqlite:///data/cms.db#blob_pattern|Blobs=Kind:1:eq;##primary_key=.ID role=0 "
          "ids=[MachineManagement::Machine@.ID*]"}},
        {"7",
         "<core protocol=\"external-sql\" db_path=\"\" db_name=\"legacy_cms\" "
         "role=\"migration-source\"><parameter name=\"ColumnMapping\">Machine</parameter>" +
             MachineClass + "</core>",
         {"external-sql://legacy_cms#ColumnMapping=Machine role=2 params={ColumnMapping=Machine} "
          "ids=[MachineManagement::Machine@.ID*]"}},
        {"schema 1 (storage written before the columns)",
         relational +
             "<schema table_name=\"Machines\" read-only=\"true\" role=\"default\">"
             "<storage name=\"blob\" move_to=\".Data\"/>"
             "<por is=\"MachineManagement::Machine\" primary_key=\".ID\"/>"
             "<link rel_name=\"a\"/><link rel_name=\"b\"/>"
             "<column path=\".Name\" type=\"String\" name=\"name\"/>"
             "<column path=\".ID\" type=\"Guid\" source=\"id\" skip_in_pattern=\"true\"/>"
             "</schema></core>",
         {"rel-sqlite:///data/cms.db#schema=table_name;Machines;true;default;"
          "MachineManagement::Machine;;.ID;;a:b;.Name:String:name:0;.ID:Guid:id:1;"
          "*.Data:Binary:blob:0; role=0"}},
        {"schema 2", relational + "<schema view_name=\"V\"/></core>",
         {"rel-sqlite:///data/cms.db#schema=view_name;V;;;;;;;; role=0"}},
        {"schema 3", relational + "<schema table_name=\"A\"/><schema table_name=\"B\"/></core>",
         {"rel-sqlite:///data/cms.db#schema=table_name;A;;;;;;;;#schema=table_name;B;;;;;;;; "
          "role=0"}},
        {"relational sections in their order, whatever the document order",
         "<core protocol=\"rel-postgres\" db_path=\"\" db_name=\"cms\">" + MachineClass +
             "<blob_pattern table_name=\"B\"/><schema source_name=\"S\"/>"
             "<parameter name=\"path_to_script\">/s.sql</parameter></core>",
         {"rel-postgres://cms#path_to_script=/s.sql#schema=source_name;S;;;;;;;;#blob_pattern|B="
          "##primary_key=.ID role=0 params={path_to_script=/s.sql} "
          "ids=[MachineManagement::Machine@.ID*]"}},
    };
    CHECK_READ_CASES(cases);
}

// Pins down what the reader accepts without an error: odd paths, repeated or unknown values,
// missing optional attributes and the exact use of separators and braces.
TEST_F(CoreConfigFiles, EdgeCases) {
    const std::string rel = "<core protocol=\"rel-sqlite\" db_path=\"/d/\" db_name=\"x\">";
    const std::string sqlite = "<core protocol=\"sqlite-v2\" db_name=\"x.db3\">";
    // Inserts name and text into the XML unescaped, so callers must not pass characters such as
    // "<" or "&".
    auto param = [](const std::string& name, const std::string& text) {
        return "<parameter name=\"" + name + "\">" + text + "</parameter>";
    };
    // Repeated parameters differ by target: the string keeps both "home" entries, Parameters keeps
    // the first, and for a setting like async_dispatch the last one wins. Path and name are joined
    // without adding a slash, so "/data" and "x.db3" give "/datax.db3". Links are joined by ":"
    // once something has been collected: a, nothing, b gives "a::b", but nothing, b gives just
    // "b". A column takes name before source, and a schema takes a non-empty table_name before
    // view_name. Role names are case-sensitive, so "Default" counts as 0.
    const std::vector<ReadCase> cases = {
        {"another root name", "<core db_name=\"x.db3\" protocol=\"sqlite-v2\"/><other/>",
         {"sqlite-v2://~/x.db3 role=0"}, "cores"},
        {"db_path without slash", "<core db_path=\"/data\" db_name=\"x.db3\"/>", {"/datax.db3 role=0"}},
        {"empty db_path", "<core db_path=\"\" db_name=\"x.db3\"/>", {"x.db3 role=0"}},
        {"relational by prefix",
         "<core protocol=\"rel-sqlite2\" db_path=\"/d/\" db_name=\"x\">" + MachineClass + "</core>",
         {"rel-sqlite2:///d/x##primary_key=.ID role=0 ids=[MachineManagement::Machine@.ID*]"}},
        {"relational test is case-sensitive",
         "<core protocol=\"REL-SQLITE\" db_path=\"/d/\" db_name=\"x\">" + MachineClass + "</core>",
         {"REL-SQLITE:///d/x role=0 ids=[MachineManagement::Machine@.ID*]"}},
        {"repeated names", sqlite + param("home", "/a") + param("home", "/b") + "</core>",
         {"sqlite-v2://~/x.db3#home=/a#home=/b role=0 params={home=/a}"}},
        {"last setting decides",
         sqlite + param("async_dispatch", "1") + param("async_dispatch", "False") +
             param("concurrent_reads", "0") + param("track_objects_creation", "TRUE") + "</core>",
         {"sqlite-v2://~/x.db3 role=0 async=0 track=1"}},
        {"invalid secure flag keeps the text",
         sqlite + "<parameter name=\"user\" secure=\"maybe\">me</parameter>" + "</core>",
         {"sqlite-v2://~/x.db3#user=me role=0 params={user=me}"}},
        {"names are case-sensitive; password always braced",
         sqlite + param("User", "u") + param("password", "p") + "</core>",
         {"sqlite-v2://~/x.db3#User=u#password={p} role=0 params={User=u,password=p}"}},
        {"roles",
         "<core db_name=\"a\" role=\"Default\"/><core db_name=\"b\" role=\"disabled\"/>"
         "<core db_name=\"c\" role=\"default\"/><core db_name=\"d\" role=\"default\"/>",
         {"~/a role=0", "~/b role=3", "~/c role=1", "~/d role=1"}},
        {"three relational classes",
         rel + "<class_id object_id_path=\".A\">A</class_id><class_id object_id_path=\".B\">B</class_id>"
               "<class_id object_id_path=\".C\">C</class_id></core>",
         {"rel-sqlite:///d/x##primary_key=.A#primary_key=.B#primary_key=.C role=0 "
          "ids=[A@.A*,B@.B*,C@.C*]"}},
        {"relational class without path", rel + "<class_id object_id_path=\"\">A</class_id></core>",
         {"rel-sqlite:///d/x role=0 ids=[A@*]"}},
        {"relational sections ignored elsewhere",
         sqlite + "<schema/><blob_pattern/><blob_pattern table_name=\"t\"/></core>",
         {"sqlite-v2://~/x.db3 role=0"}},
        {"class without text", sqlite + "<class_id object_id_path=\".ID\"/></core>",
         {"sqlite-v2://~/x.db3 role=0 ids=[@.ID*]"}},
        {"a value with '#' goes in braces, a lone '}' as it is",
         sqlite + param("path_to_script", "C:/a#b.sql") + param("x", "a}b") +
             param("init_query", "SELECT '#{'") + "</core>",
         {"sqlite-v2://~/x.db3#path_to_script={C:/a#b.sql}#x=a}b role=0 init=[SELECT '#{'] "
          "params={path_to_script=C:/a#b.sql,x=a}b}"}},
        {"schema kinds and copied values",
         rel + "<schema table_name=\"\" view_name=\"T\"/><schema table_name=\"A\" view_name=\"B\" "
               "read-only=\"yes\"/></core>",
         {"rel-sqlite:///d/x#schema=view_name;T;;;;;;;;#schema=table_name;A;yes;;;;;;; role=0"}},
        {"columns",
         rel + "<schema table_name=\"A\">"
               "<column path=\".X\" type=\"String\" name=\"x\" skip_in_pattern=\"TRUE\"/>"
               "<column path=\".Y\" type=\"Int32\" name=\"y\" skip_in_pattern=\"maybe\"/>"
               "<column path=\".Z\" type=\"String\"/>"
               "<column path=\".W\" type=\"Guid\" name=\"n\" source=\"s\"/></schema></core>",
         {"rel-sqlite:///d/x#schema=table_name;A;;;;;;;;.X:String:x:1;.Y:Int32:y:0;.Z:String::0;"
          ".W:Guid:n:0; role=0"}},
        {"links",
         rel + "<schema table_name=\"A\"><link rel_name=\"a\"/><link/><link rel_name=\"b\"/></schema>"
               "<schema table_name=\"B\"><link/><link rel_name=\"b\"/></schema></core>",
         {"rel-sqlite:///d/x#schema=table_name;A;;;;;;;a::b;#schema=table_name;B;;;;;;;b; role=0"}},
    };
    CHECK_READ_CASES(cases);
}

// Parses the composed string again to show that the braces are pure transport: "{C:/a#b.sql}"
// comes back as "C:/a#b.sql". The three values cover braces needed for a "#", braces a password
// gets in any case, and no braces at all.
TEST_F(CoreConfigFiles, ABracedValueReachesTheParameterLookUpWhole) {
    WriteText("<core protocol=\"rel-sqlite\" db_path=\"/d/\" db_name=\"x\">"
              "<parameter name=\"path_to_script\">C:/a#b.sql</parameter>"
              "<parameter name=\"password\">p#w</parameter>"
              "<parameter name=\"home\">/opt/dml</parameter></core>");
    // A named recorder is needed here because the test wants the raw connection string, not the
    // described line.
    Recorder recorder;
    Read(recorder);
    ASSERT_EQ(recorder.Cores.size(), 1u);
    const Dml::ParsedConnectionString parsed =
        Dml::ConnectionStringParser::Parse(recorder.Cores[0]->ConnectionString);
    EXPECT_EQ(Dml::ExtractParameterValues(u"path_to_script", parsed.Parameters),
              (std::vector<Common::String>{u"C:/a#b.sql"}));
    EXPECT_EQ(Dml::GetParameterValue(u"password", parsed.Parameters), u"p#w");
    EXPECT_EQ(Dml::GetParameterValue(u"home", parsed.Parameters), u"/opt/dml");
}

// Each document breaks one rule, and both code and message of the cause are compared. The tag
// paths in the messages begin with the root element, here the default "dml".
TEST_F(CoreConfigFiles, FailuresNameTheirCause) {
    struct Case {
        const char* Label;
        std::string Body;
        uint32_t Code;
        std::string Message;  // of the cause
    };
    // Schema and blob pattern mistakes need a relational protocol to be noticed: the edge cases
    // show that a sqlite-v2 core accepts an empty schema and two blob patterns.
    const std::string rel = "<core protocol=\"rel-sqlite\" db_name=\"x\">";
    // The last four cases are values that would not survive being parsed again. A "{" is refused
    // even without a "#", whereas a "}" is refused just where the value has to be braced, as in a
    // password or next to a "#"; a name may not contain "#".
    const Case cases[] = {
        {"no core", "<other/>", 0x023F0002, "Cannot find tag 'dml/core'."},
        {"no db_name", "<core protocol=\"sqlite-v2\"/>", 0x023F0006,
         "Tag 'dml/core' does not have attribute 'db_name'."},
        {"parameter without name", "<core db_name=\"x\"><parameter>v</parameter></core>",
         0x023F0006, "Tag 'dml/core/parameter' does not have attribute 'name'."},
        {"class without path", "<core db_name=\"x\"><class_id>C</class_id></core>", 0x023F0006,
         "Tag 'dml/core/class_id' does not have attribute 'object_id_path'."},
        {"blob pattern without table", rel + "<blob_pattern/></core>", 0x023F0006,
         "Tag 'dml/core/blob_pattern' does not have attribute 'table_name'."},
        {"property without condition",
         rel + "<blob_pattern table_name=\"t\"><property name=\"a\" value=\"1\"/></blob_pattern></core>",
         0x023F0006, "Tag 'dml/core/blob_pattern/property' does not have attribute 'condition'."},
        {"invalid Boolean",
         "<core db_name=\"x\"><parameter name=\"async_dispatch\">yes</parameter></core>", 0x023F0001,
         "An invalid Boolean value. The value must be 'true' or 'false'."},
        {"second blob pattern",
         rel + "<blob_pattern table_name=\"a\"/><blob_pattern table_name=\"b\"/></core>", 0x00FC0001,
         "Multiple 'blob_pattern' sections found in core config."},
        {"schema without name", rel + "<schema table_name=\"\" read-only=\"true\"/></core>",
         0x00FC0001, "Unknown schema type."},
        {"second por", rel + "<schema table_name=\"a\"><por/><por/></schema></core>", 0x00FC0001,
         "Multiple 'por' elements found in schema config."},
        {"column without type", rel + "<schema table_name=\"a\"><column path=\".X\"/></schema></core>",
         0x023F0006, "Tag 'dml/core/schema/column' does not have attribute 'type'."},
        {"storage without move_to",
         rel + "<schema table_name=\"a\"><storage name=\"b\"/></schema></core>", 0x023F0006,
         "Tag 'dml/core/schema/storage' does not have attribute 'move_to'."},
        {"password with '}'", "<core db_name=\"x\"><parameter name=\"password\">se}cret</parameter></core>",
         0x00FC0001,
         "Parameter 'password' cannot be written into a connection string unchanged."},
        {"value with '{'", "<core db_name=\"x\"><parameter name=\"home\">/se{cret</parameter></core>",
         0x00FC0001, "Parameter 'home' cannot be written into a connection string unchanged."},
        {"value with '#' and '}'",
         "<core db_name=\"x\"><parameter name=\"path_to_script\">se#c}ret</parameter></core>",
         0x00FC0001,
         "Parameter 'path_to_script' cannot be written into a connection string unchanged."},
        {"name with '#'", "<core db_name=\"x\"><parameter name=\"a#b\">1</parameter></core>",
         0x00FC0001, "Parameter 'a#b' cannot be written into a connection string unchanged."},
    };
    // The string as passed, parameters included, names the configuration in the message.
    const Common::String passed = ConnectionString() + u"#home=/elsewhere";
    for (const Case& c : cases) {
        WriteText(c.Body);
        const Common::Error cause = ReadError(passed);
        EXPECT_EQ(cause.GetCode(), c.Code) << c.Label;
        EXPECT_EQ(Common::ToUtf8(cause.GetMessage()), c.Message) << c.Label;
        EXPECT_EQ(Common::ToUtf8(Common::ErrorToText16(cause)).find("secret"), std::string::npos)
            << c.Label;
    }

    // Files that cannot be read as documents.
    EXPECT_EQ(ReadError(Common::FromUtf8("config://" + Dir.File("absent/cores.config"))).GetCode(),
              0x025E0004u);
    // Compares the upper 16 bits alone, so the cause must come from the same group of codes as
    // above without fixing which one it is.
    EXPECT_EQ(ReadError(Common::FromUtf8("config://" + Dir.File("absent.config"))).GetCode() >> 16,
              0x025Eu);
    // Written directly because WriteText would fail its xmllint check on the unclosed core
    // element.
    Dir.Write("cores.config", "<dml><core db_name=\"x\"></dml>");
    EXPECT_EQ(ReadError(ConnectionString()).GetCode(), 0x025E0007u);
    // Has the binary signature but ends almost at once, so it takes the binary path and must fail
    // there; which error it is stays open.
    Dir.Write("cores.config", "BXML\x01\x01\x05");
    EXPECT_FALSE(ReadError(ConnectionString()).IsSuccess());

    // Once the file is mended it reads normally.
    WriteText("<core db_name=\"x\"/>");
    EXPECT_EQ(Read(), (std::vector<std::string>{"~/x role=0"}));
}

// Cores are delivered one at a time while the file is read, not after it has been accepted as a
// whole. The third lacks db_name, so a and b have already arrived when the exception comes, and d
// is never reached. A ConfigReader must therefore expect a failure after some deliveries.
TEST_F(CoreConfigFiles, AFailureInTheThirdCoreKeepsTheFirstTwoDelivered) {
    WriteText("<core db_name=\"a\"/><core db_name=\"b\"/><core protocol=\"sqlite-v2\"/>"
              "<core db_name=\"d\"/>");
    Recorder recorder;
    EXPECT_THROW(Dml::ReadCoresConfigs(recorder, ConnectionString(), nullptr), Common::Error);
    // Must stop the test on a mismatch, since the next lines index both entries.
    ASSERT_EQ(recorder.Cores.size(), 2u);
    EXPECT_EQ(Describe(*recorder.Cores[0]), "~/a role=0");
    EXPECT_EQ(Describe(*recorder.Cores[1]), "~/b role=0");
}

// Without a factory the classes are still listed, but with no pattern and so no "*". The repeated
// class_id also shows that duplicates are kept.
TEST_F(CoreConfigFiles, IdentificationsWithoutAFactoryHaveNoPattern) {
    WriteText("<core db_name=\"a\">" + MachineClass + MachineClass + "</core>");
    Recorder recorder;
    Dml::ReadCoresConfigs(recorder, ConnectionString(), nullptr);
    ASSERT_EQ(recorder.Cores.size(), 1u);
    EXPECT_EQ(Describe(*recorder.Cores[0]),
              "~/a role=0 ids=[MachineManagement::Machine@.ID,MachineManagement::Machine@.ID]");
}

// Adds credential files beside cores.config for parameters marked secure. They share the
// configuration's base name, "cores", and must be written before the read that needs them.
class SecureParameters : public CoreConfigFiles {
protected:
    // User and password are passed as hexadecimal text, so characters like "#" or "}" cannot
    // disturb the command line. Calling it again replaces the credentials for the following reads.
    void WriteCredentials(const std::string& user, const std::string& password) {
        const std::string keys =
            SecurityTest::Referee("files " + SecurityTest::Quote(Dir.Path()) + " cores " +
                                  SecurityTest::Quote(SecurityTest::Hex(user)) + " " +
                                  SecurityTest::Quote(SecurityTest::Hex(password)));
        ASSERT_EQ(keys.size(), 129u) << keys;
    }
};

// Decrypted values replace the element text, so "ignored" does not show up. The replacement
// applies to user and password; a host marked secure keeps its own text.
TEST_F(SecureParameters, CredentialsAreDecryptedOncePerCore) {
    WriteCredentials("db_admin", "s3cr#t");
    WriteText("<core protocol=\"postgresql\" db_path=\"\" db_name=\"dml\">"
              "<parameter name=\"user\" secure=\"TRUE\">ignored</parameter>"
              "<parameter name=\"password\" secure=\"true\"/>"
              "<parameter name=\"host\" secure=\"true\">db1</parameter></core>"
              "<core protocol=\"postgresql\" db_path=\"\" db_name=\"dml2\">"
              "<parameter name=\"password\" secure=\"1\"/></core>"
              "<core protocol=\"postgresql\" db_path=\"\" db_name=\"dml3\">"
              "<parameter name=\"host\" secure=\"true\">db3</parameter></core>");
    for (bool binary : {false, true}) {
        if (binary)
            WriteBinary();
        // The counter also includes loads from earlier reads, so the difference is what counts.
        // Two of the three cores need credentials, and the first needs them for both user and
        // password, yet the expected number is 2: one load per core, none for a core with just a
        // host.
        const uint64_t before = Dml::Detail::GetCredentialLoadCount();
        EXPECT_EQ(Read(), (std::vector<std::string>{
                              "postgresql://dml#user=db_admin#password={s3cr#t}#host=db1 role=0 "
                              "params={host=db1,password=s3cr#t,user=db_admin}",
                              "postgresql://dml2#password={s3cr#t} role=0 params={password=s3cr#t}",
                              "postgresql://dml3#host=db3 role=0 params={host=db3}"}));
        EXPECT_EQ(Dml::Detail::GetCredentialLoadCount() - before, 2u);
    }
}

// A password is written in braces, so the "}" in "pa}ss" would end the value early and the read is
// refused. The rendered error may name the parameter but must not contain the decrypted value.
TEST_F(SecureParameters, ADecryptedValueThatCannotPassIsRefusedWithoutShowingIt) {
    WriteCredentials("db_admin", "pa}ss");
    WriteText("<core db_name=\"x\"><parameter name=\"password\" secure=\"true\"/></core>");
    const Common::Error cause = ReadError(ConnectionString());
    EXPECT_EQ(Common::ToUtf8(cause.GetMessage()),
              "Parameter 'password' cannot be written into a connection string unchanged.");
    EXPECT_EQ(Common::ToUtf8(Common::ErrorToText16(cause)).find("pa}ss"), std::string::npos);

    // A secure user name may hold braces as long as nothing must be braced around it.
    WriteCredentials("a}b", "pw");
    WriteText("<core db_name=\"x\"><parameter name=\"user\" secure=\"true\"/></core>");
    EXPECT_EQ(Read(), (std::vector<std::string>{"~/x#user=a}b role=0 params={user=a}b}"}));
}

TEST_F(SecureParameters, MissingCredentialFilesFailTheRead) {
    WriteCredentials("u", "p");
    // The zero result also proves that the file existed under this name; otherwise the test could
    // pass without having taken anything away.
    ASSERT_EQ(std::remove(Dir.File("cores.masterkey").c_str()), 0);
    WriteText("<core db_name=\"x\"><parameter name=\"user\" secure=\"true\"/></core>");
    EXPECT_EQ(ReadError(ConnectionString()).GetCode(), 0x025E000Bu);
    // Without a secure user or password the files are not needed.
    WriteText("<core db_name=\"x\"><parameter name=\"host\" secure=\"true\">h</parameter></core>");
    EXPECT_EQ(Read(), (std::vector<std::string>{"~/x#host=h role=0 params={host=h}"}));
}

TEST_F(CoreConfigFiles, RandomlyDamagedFilesFailOnlyWithErrors) {
    // The binary reader reports an assertion for an element whose text count is 0, then reads on.
    TestSupport::ExpectAssertions();
    // Uses many kinds of element and attribute at once, so that random edits can hit many parts of
    // the reader.
    WriteText("<core protocol=\"rel-sqlite\" db_path=\"/d/\" db_name=\"x\" role=\"default\">"
              "<parameter name=\"a\">1</parameter><parameter name=\"concurrent_reads\">1</parameter>"
              "<schema table_name=\"A\" read-only=\"true\"><por is=\"I\"/><link rel_name=\"l\"/>"
              "<column path=\".X\" type=\"String\" name=\"x\"/><storage name=\"s\" move_to=\".S\"/>"
              "</schema><blob_pattern table_name=\"B\"><property name=\"p\" value=\"v\" "
              "condition=\"eq\"/></blob_pattern>" +
              MachineClass + "</core><core db_name=\"y\"/>");
    const std::string text = Text;
    WriteBinary();
    // Taken from the file, since WriteBinary leaves Text as it was; both forms then serve as
    // starting points.
    const std::string binary = TestSupport::TempDir::Read(ConfigPath());
    const char pieces[] = "<>/=\"' #{}a\x01\x7F\x80\xFF";
    // A fixed seed makes the damage the same on every run, so a failing round can be reproduced.
    std::mt19937 random(46);
    for (const std::string& seed : {text, binary}) {
        for (int round = 0; round < 1500; ++round) {
            std::string damaged = seed;
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits; ++e) {
                // The position may equal the size, which allows appending and keeps the modulus
                // above zero once the string has been emptied. Erasing and overwriting skip that
                // end position, while resize(at) cuts the rest off, at 0 the whole file.
                const size_t at = random() % (damaged.size() + 1);
                // Subtracting 1 keeps the literal's terminating zero out of the choice.
                const char piece = pieces[random() % (sizeof pieces - 1)];
                switch (random() % 4) {
                case 0:
                    damaged.insert(at, 1, piece);
                    break;
                case 1:
                    if (at < damaged.size())
                        damaged.erase(at, 1 + random() % 8);
                    break;
                case 2:
                    damaged.resize(at);
                    break;
                default:
                    if (at < damaged.size())
                        damaged[at] = piece;
                    break;
                }
            }
            Dir.Write("cores.config", damaged);
            Recorder recorder;
            // A read that succeeds is fine too, because some edits leave a valid document. What is
            // required is that a failure arrives as Common::Error with the outer code, whatever
            // the cause.
            try {
                Dml::ReadCoresConfigs(recorder, ConnectionString(), &PorTest::Factory());
            } catch (const Common::Error& error) {
                ASSERT_EQ(error.GetCode(), 0x00FC0001u);
            } catch (...) {
                FAIL() << "an exception other than Common::Error";
            }
        }
    }
}

}  // namespace
