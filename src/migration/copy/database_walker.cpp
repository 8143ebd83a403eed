#include "migration/copy/database_walker.h"

#include "common/format.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/connection_string_parser.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "dml/api/synchronous_data_store.h"
#include "dml/server/core/core_config.h"
#include "dml/relational/relational_store.h"
#include "dml/relational/table_schemas.h"
#include "migration/copy/copy_engine.h"
#include "migration/copy/objects_handler.h"
#include "migration/copy/value_constraints.h"
#include "por/utilities/property_trait_utils.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Migration {

namespace {

// The core's database as the warnings name it: its protocol and location, without parameters.
Common::String DescribeWalkerCore(const Common::String& connectionString) {
    const Dml::ParsedConnectionString parsed =
        Dml::ConnectionStringParser::Parse(connectionString);
    if (parsed.Protocol.empty())
        return parsed.DatabaseLocation;
    return parsed.Protocol + u"://" + parsed.DatabaseLocation;
}

// How many classes one core's leftover objects are named by before the rest is counted whole.
constexpr size_t MaxNamedLeftoverClasses = 100;

// Every object of the database: a root marked "AnyValue", narrowed by a "Not" of the classes
// given, when there are any.
Por::Unit MakeLeftoverPattern(const std::vector<Common::String>& excluded) {
    Por::Unit pattern(Por::CompositeUnit);
    Por::Construction::UnitFactory& factory = *pattern.GetFactory();
    Por::Util::AddNilTrait(*pattern.ShareUnit(), Por::Title("AnyValue"), factory);
    if (excluded.empty())
        return pattern;
    Por::Unit classes(factory.CreateArray());
    for (const Common::String& name : excluded)
        classes.GetArrayValue().PushBack(factory.CreateString(name));
    Por::Unit is(factory.CreateString(Common::String()));
    is.GetTrait(Por::Title("In")).AssignUnit(classes);
    Por::Unit negated(Por::CompositeUnit);
    negated.GetTrait(Por::Title("Is")).AssignUnit(is);
    pattern.GetTrait(Por::Title("Not")).AssignUnit(negated);
    return pattern;
}

// The objects of one class.
Por::Unit MakeWalkerClassPattern(const Common::String& className) {
    Por::Unit pattern(Por::CompositeUnit);
    pattern.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>(className).get());
    return pattern;
}

// Collects the objects of one report.
class LeftoverReader final : public Dml::ReportReader {
public:
    void OnSubject(const Por::View::Unit& object) override {
        Objects.push_back(Por::Util::MakeSharedCopy(object, *Por::GetDefaultUnitFactory()));
    }
    std::vector<std::shared_ptr<Por::Construction::Unit>> Objects;
};

// The classes the target's relational cores receive, with their tables, and what those tables
// did not keep of the objects handed to them.
class RelationalTargetCheck {
public:
    explicit RelationalTargetCheck(const std::vector<std::shared_ptr<Dml::CoreConfig>>& configs) {
        const std::shared_ptr<Dml::CoreConfig> defaultCore = Dml::FindDefaultCore(configs);
        for (const std::shared_ptr<Dml::CoreConfig>& config : configs) {
            if (config->Role == Dml::CoreRole::Disabled)
                continue;
            std::optional<size_t> index;
            if (Dml::IsRelationalConnectionString(config->ConnectionString)) {
                const Dml::ParsedConnectionString parsed =
                    Dml::ConnectionStringParser::Parse(config->ConnectionString);
                const Common::String protocol = parsed.Protocol.rfind(u"rel-postgres", 0) == 0
                                                    ? Common::String(u"rel-postgres")
                                                    : Common::String(u"rel-sqlite");
                try {
                    Core core;
                    core.Name = DescribeWalkerCore(config->ConnectionString);
                    core.Schemas = Dml::Relational::CreateObjectTableSchema(protocol, parsed);
                    Cores.push_back(std::move(core));
                    index = Cores.size() - 1;
                } catch (const Common::Error&) {
                    // The core did not open either; its writes fail and are named.
                }
            }
            if (config == defaultCore)
                DefaultCore = index;
            for (const std::shared_ptr<Dml::ObjectIdentification>& classId : config->ClassIds)
                Classes.emplace(classId->GetClassName(), index);
        }
    }

    bool IsNeeded() const { return !Cores.empty(); }

    // Notes the properties of the object that its core's table does not keep, and takes out
    // of the object those whose value its column would refuse (of another kind than the
    // column's), so that the object is written without them.
    void Inspect(Por::Unit& object) {
        const Common::String name = ReadObjectClassName(object);
        const auto found = Classes.find(name);
        const std::optional<size_t> index = found != Classes.end() ? found->second : DefaultCore;
        if (!index)
            return;
        Core& core = Cores[*index];
        std::vector<std::string> unkept;
        Common::Guid key{};
        try {
            unkept = Dml::Relational::FindUnkeptProperties(core.Schemas, object);
            if (!unkept.empty())
                key = Dml::ComputeObjectKeyGuid(object);
            for (const std::string& path :
                 Dml::Relational::FindMiskindedProperties(core.Schemas, object))
                object.Child(path).Remove();
        } catch (const Common::Error&) {
            // An object the table cannot take at all fails its write, which names it.
            return;
        }
        // An object handed again (the copy reads objects sharing a stamp once more) counts once.
        if (unkept.empty() || !core.Losses[name].Keys.insert(key).second)
            return;
        Loss& loss = core.Losses[name];
        for (const std::string& path : unkept)
            ++loss.Paths[path];
    }

    // One warning line per class, and a failed group for each: those objects are not whole.
    void Report(Tracer& tracer, RunOutcome* outcome) {
        for (Core& core : Cores) {
            for (const auto& [name, loss] : core.Losses) {
                Common::String paths;
                for (const auto& [path, count] : loss.Paths)
                    paths += (paths.empty() ? u"" : u", ") + Common::FromUtf8(path) + u" (" +
                             Common::FromUtf8(std::to_string(count)) + u")";
                tracer.TraceWarning(Common::FormatPlaceholders(
                    u"Database '{0}' has no column of their kind for these properties of {1} "
                    u"objects of class '{2}', which were written without them: {3}.",
                    core.Name, Common::FromUtf8(std::to_string(loss.Keys.size())), name, paths));
                if (outcome)
                    outcome->CountFailedGroup();
            }
            core.Losses.clear();
        }
    }

private:
    struct Loss {
        std::set<Common::Guid> Keys;            // the key identities of the objects
        std::map<std::string, uint64_t> Paths;  // objects per property path
    };
    struct Core {
        Common::String Name;
        Dml::Relational::ObjectTableSchemaMap Schemas;
        std::map<Common::String, Loss> Losses;  // by class
    };
    std::vector<Core> Cores;
    std::map<Common::String, std::optional<size_t>> Classes;  // the core of each named class
    std::optional<size_t> DefaultCore;
};

// The objects of a group, each looked at by the target's relational check before it is written.
class CheckedObjectsHandler final : public AllObjectsHandler {
public:
    CheckedObjectsHandler(const Common::String& name, RelationalTargetCheck& check)
        : AllObjectsHandler(name), Check(check) {}
    CheckedObjectsHandler(const Common::String& name, const Por::View::Unit& pattern,
                          RelationalTargetCheck& check)
        : AllObjectsHandler(name, pattern), Check(check) {}

    bool HandleObject(Por::Unit& object) override {
        if (!AllObjectsHandler::HandleObject(object))
            return false;
        Check.Inspect(object);
        return true;
    }
    bool HandleUnstampedObject(Por::Unit& object) override {
        if (!AllObjectsHandler::HandleUnstampedObject(object))
            return false;
        Check.Inspect(object);
        return true;
    }

private:
    RelationalTargetCheck& Check;
};

std::shared_ptr<ObjectsHandler> MakeGroupHandler(const Common::String& name,
                                                 const Por::View::Unit* pattern,
                                                 RelationalTargetCheck& check) {
    if (check.IsNeeded()) {
        if (pattern)
            return std::make_shared<CheckedObjectsHandler>(name, *pattern, check);
        return std::make_shared<CheckedObjectsHandler>(name, check);
    }
    if (pattern)
        return std::make_shared<AllObjectsHandler>(name, *pattern);
    return std::make_shared<AllObjectsHandler>(name);
}

// Of a core other than the default one (which the walk reads whole).
bool ServesEveryClass(const Dml::CoreConfig& config) {
    return config.ClassIds.empty() ||
           Dml::IsRelationalConnectionString(config.ConnectionString) ||
           config.ConnectionString.rfind(u"message-queue://", 0) == 0;
}

}  // namespace

// The dispatcher reads a class from the one core that serves it, so objects of other classes
// in a core's database are never read through it: they are counted on the core itself and
// named, class by class, and the run ends with failed groups.
void DatabaseWalker::NameLeftoverObjects(const Dml::CoreConfig& config,
                                         const std::shared_ptr<Tracer>& tracer,
                                         RunOutcome* outcome) {
    if (ServesEveryClass(config))
        return;
    Dml::PostOffice* office = Source->GetCorePostOffice(config);
    if (!office)
        return;
    const Dml::SynchronousDataStore core(office, &Source->GetUnitFactory());
    const Common::String database = DescribeWalkerCore(config.ConnectionString);
    const auto warn = [&](const Common::String& what, uint64_t count) {
        tracer->TraceWarning(Common::FormatPlaceholders(
            u"Database '{0}' holds {1} objects of {2}, which its configuration does not give "
            u"to it (no 'class_id' of its core names the class): they were not copied.",
            database, Common::FromUtf8(std::to_string(count)), what));
        if (outcome)
            outcome->CountFailedGroup();
    };
    // Besides the served classes: the objects each core writes for itself when it opens, and
    // the definitions of DML operations, which no copy carries.
    std::vector<Common::String> excluded = {u"CounterObject", u"BuildVersion",
                                            u"Dml::Operation::Definition"};
    for (const std::shared_ptr<Dml::ObjectIdentification>& classId : config.ClassIds)
        excluded.push_back(classId->GetClassName());
    const size_t served = excluded.size();
    uint64_t left = 0;
    try {
        left = core.Count(Core::EntryPoint(COMMON_LINE_TAG),
                          MakeLeftoverPattern(excluded).ShareUnit());
        while (left > 0 && excluded.size() < served + MaxNamedLeftoverClasses) {
            Dml::ViewSpec spec;
            spec.Pattern = MakeLeftoverPattern(excluded).ShareUnit();
            Por::Unit options(Por::CompositeUnit);
            Dml::Query::SetLimitOptions(options, 1);
            spec.Options = options.ShareUnit();
            LeftoverReader reader;
            core.Report(Core::EntryPoint(COMMON_LINE_TAG), spec, reader);
            if (reader.Objects.empty())
                break;
            const Common::String name =
                ReadObjectClassName(Por::Unit(reader.Objects.front()));
            if (name.empty())
                break;
            const uint64_t count = std::min<uint64_t>(
                left, core.Count(Core::EntryPoint(COMMON_LINE_TAG),
                                 MakeWalkerClassPattern(name).ShareUnit()));
            if (count == 0)
                break;
            warn(u"class '" + name + u"'", count);
            left -= count;
            excluded.push_back(name);
        }
    } catch (const Common::Error& error) {
        // What could not be counted cannot be said to be copied.
        tracer->TraceError(error);
        if (outcome)
            outcome->CountFailedGroup();
    }
    if (left > 0)
        warn(u"other classes", left);
}

DatabaseWalker::DatabaseWalker(std::shared_ptr<Store> source, std::shared_ptr<Store> target)
    : Source(std::move(source)), Target(std::move(target)) {}

void DatabaseWalker::Run(const std::shared_ptr<Tracer>& tracer, bool overwrite,
                         RunOutcome* outcome) {
    const std::vector<std::shared_ptr<Dml::CoreConfig>> configs = Source->GetCoreConfigs();
    if (configs.empty()) {
        tracer->TraceInfo(u"List of configurations is empty. Nothing to do. Source: " +
                          Dml::HidePassword(Source->GetName()));
        return;
    }
    RelationalTargetCheck targetCheck(Target->GetCoreConfigs());
    // The core the source's store reads every class no other core serves from, as the store
    // chooses it: of role "default", else its only core, else its first core not disabled.
    const std::shared_ptr<Dml::CoreConfig> defaultCore = Dml::FindDefaultCore(configs);
    for (const std::shared_ptr<Dml::CoreConfig>& config : configs) {
        const uint32_t role = static_cast<uint32_t>(config->Role);
        tracer->TraceInfo(Common::FormatPlaceholders(u"Processing database: '{0}', role: '{1}'.",
                                                     Dml::HidePassword(config->ConnectionString),
                                                     Common::FromUtf8(std::to_string(role))));
        if (config->Role == Dml::CoreRole::Disabled) {
            tracer->TraceInfo(u"This database is disabled. Skipping.");
            continue;
        }
        if (config->Role == Dml::CoreRole::MigrationSource) {
            tracer->TraceInfo(u"This database is for custom migration only. Skipping.");
            continue;
        }
        if (config == defaultCore) {
            std::shared_ptr<ObjectsHandler> handler =
                MakeGroupHandler(u"objects from default database", nullptr, targetCheck);
            RunObjectsHandler(Source, Target, handler, tracer, CopyBatchSize, overwrite, false,
                              outcome);
            continue;
        }
        for (const std::shared_ptr<Dml::ObjectIdentification>& classId : config->ClassIds) {
            const std::shared_ptr<const Por::View::Unit>& pattern = classId->GetViewSpec().Pattern;
            // An identification made without a pattern selects its class by "Is".
            Por::Unit classPattern;
            if (pattern)
                classPattern = Por::Unit(*pattern);
            else
                classPattern.ApplyConstraint(
                    std::make_unique<Por::Detail::IsConstraint>(classId->GetClassName()).get());
            std::shared_ptr<ObjectsHandler> handler =
                MakeGroupHandler(classId->GetClassName(), &classPattern.GetUnit(), targetCheck);
            RunObjectsHandler(Source, Target, handler, tracer, CopyBatchSize, overwrite, false,
                              outcome);
        }
        NameLeftoverObjects(*config, tracer, outcome);
    }
    targetCheck.Report(*tracer, outcome);
}

}  // namespace Dml::Migration
