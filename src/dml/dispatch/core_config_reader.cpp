/*
 * Reads an XML configuration and hands each core element to the ConfigReader as a filled
 * CoreConfig. ReadCoresConfigs finds the document through the connection string and enumerates the
 * cores; for each one, CoreSectionConsumer runs smaller consumers over the child elements, which
 * either set fields of the config or collect text. That text is joined in a fixed order into the
 * core's own connection string: location, parameters and, for relational stores, schemas, blob
 * pattern and primary keys. A Common::Error raised on the way is wrapped in one that names the
 * configuration.
 */
#include "dml/dispatch/core_config_reader.h"

#include "common/error.h"
#include "common/format.h"
#include "dml/api/connection_string_parser.h"
#include "dml/api/object_key.h"
#include "dml/dispatch/relational_schema_section.h"
#include "file/file_utils.h"
#include "security/credentials.h"
#include "xml/xml_accessor.h"
#include "xml/xml_file.h"

#include <atomic>

namespace Dml {
namespace Detail {
namespace {

// One total for the whole process; atomic so that configurations read on several threads at once
// lose no increment.
std::atomic<uint64_t> CredentialLoads{0};

bool ReadFlag(const Core::Xml::ConstAccessor& tag) {
    return Core::Xml::StringToBool(tag.GetStringValue());
}

// The connection-string grammar cannot carry every value: "{" is dropped wherever it stands,
// and inside braces a "}" is dropped or ends the value. A value with "#" (and every password)
// goes in braces so that the "#" does not start a new parameter. A value that cannot pass
// unchanged fails the read instead of reaching the store altered; the message names only the
// parameter, never its value.
Common::String MakeParameterEntry(const Common::String& name, const Common::String& value) {
    const bool braced = name == u"password" || value.find(u'#') != Common::String::npos;
    // A name is written without braces in either form, so a "#" in it would start a new parameter.
    const bool nameFits = name.find_first_of(u"{#") == Common::String::npos;
    // Value a#b is written as name={a#b}. Value a}b passes unbraced, but a}#b fails, because its
    // "#" calls for braces that its "}" would end. A "{" fails in either form.
    const bool valueFits = value.find(u'{') == Common::String::npos &&
                           !(braced && value.find(u'}') != Common::String::npos);
    if (!nameFits || !valueFits)
        throw Common::Error(
            ConfigurationError,
            Common::FormatPlaceholders(
                Common::LocalizeMessage(
                    u"Parameter '{0}' cannot be written into a connection string unchanged."),
                name),
            COMMON_LINE_TAG);
    return braced ? name + u"={" + value + u'}' : name + u'=' + value;
}

// Sorts the parameter elements of one core. Four names set fields of the config and return early,
// so they never reach the connection string; every other name is added both to the text and to the
// config's Parameters.
class ProtocolParametersConsumer final : public Core::Xml::TagProcessor {
public:
    ProtocolParametersConsumer(CoreConfig& config, const Common::String& home,
                               const Common::String& baseName)
        : Config(config), Home(home), BaseName(baseName) {}

    void Process(const Core::Xml::ConstAccessor& tag) override {
        const Common::String name = tag.GetAttribute("name");
        if (name == u"async_dispatch") {
            Config.AsyncDispatch = ReadFlag(tag);
            return;
        }
        if (name == u"concurrent_reads") {
            Config.ConcurrentReads = ReadFlag(tag);
            return;
        }
        if (name == u"init_query") {
            Config.InitQuery = tag.GetStringValue();
            return;
        }
        if (name == u"track_objects_creation") {
            Config.TrackObjectsCreation = ReadFlag(tag);
            return;
        }
        Common::String value = tag.GetStringValue();
        bool secure = false;
        try {
            secure = tag.HasAttribute("secure") && Core::Xml::StringToBool(tag.GetAttribute("secure"));
        } catch (const Common::Error&) {
            secure = false;
        }
        // Only these two names can be filled from the credential files; on any other parameter the
        // flag changes nothing.
        if (secure && (name == u"user" || name == u"password")) {
            LoadCredentials();
            value = name == u"user" ? Credentials.UserName : Credentials.Password;
        }
        // Built before anything is stored: if the entry cannot be written unchanged, the throw
        // leaves the text and Parameters as they were.
        const Common::String entry = MakeParameterEntry(name, value);
        // The separator stands between entries only, as in a=1#b=2. The "#" in front of the whole
        // text is added by CoreSectionConsumer.
        if (!Text.empty())
            Text += u'#';
        Text += entry;
        // Takes the plain value, without the braces the text may have needed.
        Config.Parameters.emplace(name, value);
    }

    const Common::String& GetText() const { return Text; }

private:
    // One core reads its credential files at most once.
    void LoadCredentials() {
        if (CredentialsLoaded)
            return;
        // The counter and the flag follow the decryption, so a load that throws is neither counted
        // nor remembered as done.
        Credentials = FileUtils::DecryptCredentials(Home, BaseName);
        ++CredentialLoads;
        CredentialsLoaded = true;
    }

    // The config and the two strings are borrowed from the frames that run the enumeration; the
    // consumer must not outlive them.
    CoreConfig& Config;
    const Common::String& Home;
    const Common::String& BaseName;
    FileUtils::Credentials Credentials;
    bool CredentialsLoaded = false;
    Common::String Text;
};

class ObjectIdentificationConsumer final : public Core::Xml::TagProcessor {
public:
    ObjectIdentificationConsumer(Por::Construction::UnitFactory* factory, CoreConfig& config)
        : Factory(factory), Config(config) {}

    void Process(const Core::Xml::ConstAccessor& tag) override {
        const Common::String path = tag.GetAttribute("object_id_path");
        const Common::String type = tag.GetStringValue();
        // Without a factory there is nothing to build a pattern unit with, so the identification
        // is made from type and path alone.
        Config.ClassIds.push_back(Factory ? MakeObjectIdentification(type, path, *Factory)
                                          : MakeObjectIdentificationWithoutPattern(type, path));
    }

private:
    Por::Construction::UnitFactory* Factory;
    CoreConfig& Config;
};

// "#primary_key=<path>" per class of a relational core.
class RelationalIdentificationObjectConsumer final : public Core::Xml::TagProcessor {
public:
    void Process(const Core::Xml::ConstAccessor& tag) override {
        const Common::String path = tag.GetAttribute("object_id_path");
        // A class without a path adds nothing. Paths A and B together give
        // #primary_key=A#primary_key=B.
        if (!path.empty())
            Text += u"#primary_key=" + path;
    }
    Common::String Text;
};

class PropertyProcessor final : public Core::Xml::TagProcessor {
public:
    void Process(const Core::Xml::ConstAccessor& tag) override {
        const Common::String name = tag.GetAttribute("name");
        const Common::String value = tag.GetAttribute("value");
        const Common::String condition = tag.GetAttribute("condition");
        // Every property ends with a semicolon, the last one too: name n, value v and condition c
        // give n:v:c; and an empty attribute leaves its place empty between the colons.
        Text += name + u':' + value + u':' + condition + u';';
    }
    Common::String Text;
};

// "blob_pattern|<table>=<name:value:condition;...>" of the one `blob_pattern` element.
class BlobPatternConsumer final : public Core::Xml::TagProcessor {
public:
    void Process(const Core::Xml::ConstAccessor& tag) override {
        // The text doubles as the mark that an element was seen. It can serve as one because each
        // processed element leaves at least its fixed prefix, even when the table name and the
        // properties are empty.
        if (!Text.empty())
            throw Common::Error(ConfigurationError,
                                u"Multiple 'blob_pattern' sections found in core config.",
                                COMMON_LINE_TAG);
        const Common::String table = tag.GetAttribute("table_name");
        PropertyProcessor properties;
        tag.Enumerate("property", properties, false);
        Text = u"blob_pattern|" + table + u'=' + properties.Text;
    }
    Common::String Text;
};

class CoreSectionConsumer final : public Core::Xml::TagProcessor {
public:
    CoreSectionConsumer(ConfigReader& reader, const Common::String& home,
                        const Common::String& baseName, Por::Construction::UnitFactory* factory)
        : Reader(reader), Home(home), BaseName(baseName), Factory(factory) {}

    void Process(const Core::Xml::ConstAccessor& tag) override {
        // A new config for each core, held by a shared pointer, so a reader may keep it after the
        // callback.
        auto config = std::make_shared<CoreConfig>();
        const Common::String protocol = ReadOptionalAttribute(tag, "protocol");
        // Without a protocol the "://" is dropped as well, and the location begins with the path.
        const Common::String protocolText = protocol.empty() ? Common::String() : protocol + u"://";
        const Common::String name = tag.GetAttribute("db_name");
        const Common::String path = ReadOptionalAttribute(tag, "db_path", Home);
        Common::String connectionString = protocolText + path + name;
        // Taken before anything is appended, so this location carries no parameters and no
        // credentials.
        config->NamedLocation = connectionString;

        // Created anew for each core, so neither the collected text nor loaded credentials carry
        // over to the next one.
        ProtocolParametersConsumer parameters(*config, Home, BaseName);
        tag.Enumerate("parameter", parameters, false);
        if (!parameters.GetText().empty())
            connectionString += u'#' + parameters.GetText();

        // Relational sections count only where the protocol names a relational store.
        if (IsRelationalConnectionString(protocolText)) {
            RelationalProtocolSchemaConsumer schemas;
            tag.Enumerate("schema", schemas, false);
            if (!schemas.GetText().empty())
                connectionString += u'#' + schemas.GetText();
            BlobPatternConsumer blobPattern;
            tag.Enumerate("blob_pattern", blobPattern, false);
            if (!blobPattern.Text.empty())
                connectionString += u'#' + blobPattern.Text;
            // The class_id elements are read twice: here for the key text of a relational store,
            // and further down, for every protocol, to fill ClassIds.
            RelationalIdentificationObjectConsumer keys;
            tag.Enumerate("class_id", keys, false);
            if (!keys.Text.empty())
                connectionString += u'#' + keys.Text;
        }
        config->ConnectionString = std::move(connectionString);
        config->RoleText = ReadOptionalAttribute(tag, "role");
        config->Role = CoreRoleFromText(config->RoleText);

        ObjectIdentificationConsumer classes(Factory, *config);
        tag.Enumerate("class_id", classes, false);
        // Comes last because the reader must receive a complete config. If an earlier step throws,
        // this core is not reported at all.
        Reader.OnCoreConfig(config, Home);
    }

private:
    ConfigReader& Reader;
    const Common::String& Home;
    const Common::String& BaseName;
    Por::Construction::UnitFactory* Factory;
};

}  // namespace

// The total is never reset here, so the loads made by one reading are the difference between two
// calls.
uint64_t GetCredentialLoadCount() { return CredentialLoads.load(); }

}  // namespace Detail

void ReadCoresConfigs(ConfigReader& reader, const Common::String& connectionString,
                      Por::Construction::UnitFactory* factory) {
    // The block also covers the reader's callbacks: a Common::Error thrown from OnCoreConfig is
    // wrapped like a parsing failure and ends the enumeration. Cores already handed over stay with
    // the reader, and exceptions of other types pass unwrapped.
    try {
        const Common::String location =
            ConnectionStringParser::Parse(connectionString).DatabaseLocation;
        // The directory is the default path for cores without a db_path and, together with the
        // base name, tells where the credentials are looked up. A location ending in main.xml has
        // the base name main.
        const Common::String home = FileUtils::StatDirectoryOfFile(location).Directory;
        const Common::String baseName =
            FileUtils::RemoveFileExtension(FileUtils::GetFileName(location));
        // Read and parsed once for as long as a run holds its readings.
        const std::shared_ptr<const xml_tag> document = FileUtils::LoadKeptXmlFile(location);
        // The consumer refers to home and baseName, and the accessor works on a raw pointer into
        // the document, so all three locals must live until the enumeration ends.
        Detail::CoreSectionConsumer cores(reader, home, baseName, factory);
        Core::Xml::ConstAccessor(document.get()).Enumerate("core", cores, true);
    } catch (const Common::Error& error) {
        Common::Error failure(
            Detail::ConfigurationError,
            Common::FormatPlaceholders(
                Common::LocalizeMessage(u"Failed to read DML configuration '{0}'."),
                connectionString),
            COMMON_LINE_TAG);
        // The first error stays attached as the cause; the outer message tells only which
        // configuration failed.
        failure.SetSubError(error);
        Common::ThrowError(failure);
    }
}

}  // namespace Dml
