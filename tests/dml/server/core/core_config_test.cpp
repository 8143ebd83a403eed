/*
 * Pins the values a default-built configuration starts with, and the exact words that are turned
 * into a core role.
 */
#include "dml/server/core/core_config.h"

#include <gtest/gtest.h>

namespace {

TEST(CoreConfigTest, StartsFromTheInitialValues) {
    const Dml::CoreConfig config;
    EXPECT_TRUE(config.ConnectionString.empty() && config.Protocol.empty() &&
                config.Location.empty() && config.InitQuery.empty());
    EXPECT_TRUE(config.ConnectionParameters.empty() && config.ClassIds.empty() &&
                config.Parameters.empty());
    EXPECT_EQ(config.Role, Dml::CoreRole::None);
    EXPECT_TRUE(config.AsyncDispatch);
    EXPECT_FALSE(config.ConcurrentReads);
    EXPECT_FALSE(config.TrackObjectsCreation);
    EXPECT_EQ(config.DispatcherId, 0u);
    EXPECT_EQ(config.CoreId, 0u);
    // Checked at compile time, so a change of the enum's underlying size stops the build.
    static_assert(sizeof(Dml::CoreRole) == 4);
}

TEST(CoreConfigTest, RoleWords) {
    struct Case {
        const char16_t* Text;
        Dml::CoreRole Role;
    };
    // Matching is exact: a capital letter or a trailing space is enough to give None. The word
    // "none" has the same result as unknown or empty text, so a caller cannot tell them apart by
    // the role.
    const Case cases[] = {
        {u"default", Dml::CoreRole::Default},
        {u"migration-source", Dml::CoreRole::MigrationSource},
        {u"disabled", Dml::CoreRole::Disabled},
        {u"Default", Dml::CoreRole::None},
        {u"default ", Dml::CoreRole::None},
        {u"", Dml::CoreRole::None},
        {u"none", Dml::CoreRole::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Dml::CoreRoleFromText(c.Text), c.Role) << Common::ToUtf8(c.Text);
}

}  // namespace
