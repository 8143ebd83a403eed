/*
 * Maps role text to a role and picks the default core from a list by falling preference.
 */
#include "dml/server/core/core_config.h"

namespace Dml {

CoreRole CoreRoleFromText(const Common::String& text) {
    if (text == u"default")
        return CoreRole::Default;
    if (text == u"migration-source")
        return CoreRole::MigrationSource;
    if (text == u"disabled")
        return CoreRole::Disabled;
    return CoreRole::None;
}

std::shared_ptr<CoreConfig> FindDefaultCore(const std::vector<std::shared_ptr<CoreConfig>>& cores) {
    for (const std::shared_ptr<CoreConfig>& core : cores)
        if (core && core->Role == CoreRole::Default)
            return core;
    // Null entries count towards the size, so a null beside one disabled core skips this case and
    // the result is null.
    if (cores.size() == 1)
        return cores.front();
    for (const std::shared_ptr<CoreConfig>& core : cores)
        if (core && core->Role != CoreRole::Disabled)
            return core;
    return nullptr;
}

}  // namespace Dml
