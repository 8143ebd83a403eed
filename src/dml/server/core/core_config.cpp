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

}  // namespace Dml
