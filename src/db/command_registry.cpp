/*
 * Files SQL texts under names, prepares them on one connection and finds the commands again by
 * name. AddCommand stores a text and prepares it at once; AddCommandSet has a set do the same in a
 * child registry of the same class, so FindCommand can search its own table and then recurse into
 * the children. The tables are keyed by views into one store of names, so a name must be stored
 * before it is used as a key.
 */
#include "db/command_registry.h"

#include "common/format.h"
#include "db/data_errors.h"

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Data {
namespace {

class CommandRegistryImpl final : public CommandRegistry {
public:
    explicit CommandRegistryImpl(Connection& owner) : Owner(owner) {}

    ~CommandRegistryImpl() override {
        // Commands first: each may hold the last share of the database handle.
        Commands.clear();
        Definitions.clear();
        Sets.clear();
    }

    std::shared_ptr<CommandRegistry> AddCommandSet(CommandSet& set) override {
        const std::string_view name = StoreName(set.GetName());
        SetEntry& entry = Sets[name];
        // Adding a set again only selects it; its commands are not registered twice.
        entry.Selected = true;
        if (!entry.Child) {
            // Stored before Register runs, so a set that fails half-way keeps what it added
            // and is not registered a second time.
            entry.Child = std::make_shared<CommandRegistryImpl>(Owner);
            set.Register(*entry.Child);
        }
        return entry.Child;
    }

    void AddCommand(const std::string& name, const std::string& sql) override {
        const std::string_view key = StoreName(name);
        std::string& definition = Definitions[key];
        // A later text for the same name is ignored, even if it differs. An empty text does not
        // count as a definition, so a later call can still fill it.
        if (!definition.empty())
            return;
        definition = sql;
        std::shared_ptr<Command>& command = Commands[key];
        // A statement that cannot be prepared leaves the entry empty, so lookups go on to
        // the sets.
        command.reset();
        // If this throws, the definition stays filed, so adding the name again returns early and
        // does not retry.
        command = std::shared_ptr<Command>(Owner.CreateCommand(definition));
    }

    std::shared_ptr<CommandRegistry> SelectSet(const char* name) override {
        auto found = Sets.find(std::string_view(name));
        if (found == Sets.end())
            ThrowError(ErrorNotImplemented,
                       Common::FormatPlaceholders(u"Set '{0}' not found.", name), TraceDebug,
                       COMMON_LINE_TAG);
        // Selections add up: sets selected earlier keep their priority until ClearSelection.
        found->second.Selected = true;
        return found->second.Child;
    }

    void ClearSelection() override {
        for (auto& set : Sets)
            set.second.Selected = false;
    }

    std::shared_ptr<Command> FindCommand(const char* name) override {
        const std::string_view key(name);
        auto command = Commands.find(key);
        // An entry without a command marks a failed preparation and falls through to the sets;
        // only a name with no entry at all is prepared from its definition.
        if (command != Commands.end()) {
            if (command->second)
                return command->second;
        } else {
            auto definition = Definitions.find(key);
            if (definition != Definitions.end()) {
                // Keyed by the stored name, not by the caller's text, which may not outlive the
                // call.
                std::shared_ptr<Command>& made = Commands[definition->first];
                made = std::shared_ptr<Command>(Owner.CreateCommand(definition->second));
                return made;
            }
        }
        // Two passes, selected sets first. Within a pass the order is that of the hash table, so
        // do not rely on which of two sets wins when both hold the name.
        for (bool selected : {true, false}) {
            for (auto& set : Sets) {
                if (set.second.Selected != selected || !set.second.Child)
                    continue;
                if (auto found = set.second.Child->FindCommand(name))
                    return found;
            }
        }
        return nullptr;
    }

    std::shared_ptr<Command> GetCommand(const char* name) override {
        std::shared_ptr<Command> command = FindCommand(name);
        if (!command)
            ThrowError(ErrorNotImplemented,
                       Common::FormatPlaceholders(u"Command definition '{0}' not found.", name),
                       TraceDebug, COMMON_LINE_TAG);
        return command;
    }

private:
    struct SetEntry {
        std::shared_ptr<CommandRegistryImpl> Child;
        bool Selected = false;
    };

    // Every name is kept once here; the tables refer to these copies, whose storage a set
    // node never moves.
    std::string_view StoreName(const std::string& name) { return *Names.insert(name).first; }

    Connection& Owner;
    // Declared before the tables and so destroyed after them, which keeps their keys valid to the
    // end.
    std::set<std::string> Names;
    std::unordered_map<std::string_view, SetEntry> Sets;
    std::unordered_map<std::string_view, std::string> Definitions;
    std::unordered_map<std::string_view, std::shared_ptr<Command>> Commands;
};

}  // namespace

std::unique_ptr<CommandRegistry> CreateCommandRegistry(Connection& owner) {
    return std::make_unique<CommandRegistryImpl>(owner);
}

}  // namespace Data
