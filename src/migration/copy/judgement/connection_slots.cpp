/*
 * Reads a PostgreSQL server's connection limits and current usage with one query and turns them
 * into a refusal text. AskConnectionSlots fills a ConnectionSlots from the single row of the
 * answer, or returns nullopt when it gets no usable one. SlotShortageLine then works on those
 * numbers alone, without a connection, and returns an empty string when enough sessions are left.
 * The select list of ConnectionSlotsQuery and the column indexes in AskConnectionSlots must change
 * together, because the columns are read by position.
 */
#include "migration/copy/judgement/connection_slots.h"

#include "common/format.h"
#include "db/postgresql/connection.h"
#include "db/postgresql/recordset.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace Dml::Migration {

// Client sessions only: the server's own processes (autovacuum, the WAL sender, background
// workers) have slots of their own. A superuser may take every slot and is held to no role's or
// database's CONNECTION LIMIT; another role leaves superuser_reserved_connections free, and
// reserved_connections too unless it is a member of pg_use_reserved_connections.
const char* const ConnectionSlotsQuery =
    "SELECT current_setting('max_connections'), (SELECT count(*) FROM pg_stat_activity WHERE "
    "backend_type = 'client backend'), CASE WHEN r.rolsuper THEN 0 ELSE "
    "current_setting('superuser_reserved_connections')::bigint + CASE WHEN "
    "COALESCE(current_setting('reserved_connections', true), '0') = '0' THEN 0 WHEN "
    "pg_has_role(current_user, 'pg_use_reserved_connections', 'MEMBER') THEN 0 ELSE "
    "current_setting('reserved_connections')::bigint END END, CASE WHEN r.rolsuper THEN -1 ELSE "
    "r.rolconnlimit END, (SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client "
    "backend' AND usesysid = r.oid), CASE WHEN r.rolsuper THEN -1 ELSE d.datconnlimit END, "
    "(SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND datid = "
    "d.oid), r.rolname, d.datname FROM pg_roles r, pg_database d WHERE r.rolname = current_user "
    "AND d.datname = current_database()";

namespace {

Common::String SlotNumber(int64_t value) { return Common::FromUtf8(std::to_string(value)); }

}  // namespace

Common::String SlotShortageLine(const ConnectionSlots& slots, const Common::String& location) {
    // May fall below zero, since superusers can occupy the reserved slots: with 100 connections, 3
    // reserved and 99 in use it is -2.
    const int64_t server = slots.MaxConnections - slots.Reserved - slots.InUse;
    // A limit of -1 takes over the server's figure, so an unset limit never lowers the minimum
    // below. A limit of 0 is a real one and leaves the role nothing.
    const int64_t role = slots.RoleLimit >= 0 ? slots.RoleLimit - slots.RoleInUse : server;
    const int64_t database =
        slots.DatabaseLimit >= 0 ? slots.DatabaseLimit - slots.DatabaseInUse : server;
    // All three limits apply at once, so the tightest decides. With 20 left on the server, 10 of
    // 10 role sessions taken and no database limit, the figures are 20, 0 and 20: left is 0 and
    // the role is named.
    const int64_t left = std::min({server, role, database});
    if (left >= SessionsBesideHold)
        return Common::String();
    // The limit that leaves the fewest, as the server would refuse the next session by it.
    Common::String limit;
    Common::String remedy;
    // The server is tested first because an unset role or database limit equals its figure. In
    // this order a tie names the server, and the branches below are reached only with a limit that
    // is really set, so no message shows -1.
    if (left == server) {
        limit = Common::FormatPlaceholders(
            u"the server's max_connections is {0}{1} and {2} sessions are in use",
            std::vector<Common::String>{
                SlotNumber(slots.MaxConnections),
                slots.Reserved > 0 ? Common::FormatPlaceholders(
                                         u", of which {0} are reserved for superusers,",
                                         SlotNumber(slots.Reserved))
                                   : Common::String(),
                SlotNumber(slots.InUse)});
        remedy = u"End sessions the server does not need or raise its max_connections";
    } else if (left == role) {
        limit = Common::FormatPlaceholders(
            u"role '{0}' may have {1} sessions (its CONNECTION LIMIT) and has {2}",
            std::vector<Common::String>{Common::FromUtf8(slots.Role), SlotNumber(slots.RoleLimit),
                                        SlotNumber(slots.RoleInUse)});
        remedy = u"End sessions of the role or raise its CONNECTION LIMIT";
    } else {
        limit = Common::FormatPlaceholders(
            u"database '{0}' may have {1} sessions (its CONNECTION LIMIT) and has {2}",
            std::vector<Common::String>{Common::FromUtf8(slots.Database),
                                        SlotNumber(slots.DatabaseLimit),
                                        SlotNumber(slots.DatabaseInUse)});
        remedy = u"End sessions of the database or raise its CONNECTION LIMIT";
    }
    return Common::FormatPlaceholders(
        u"PostgreSQL database '{0}' has too few connection slots for this run: {1}, this run's "
        u"hold among them; the run needs {2} more at once. Nothing was written. {3}, then run "
        u"the copy again.",
        std::vector<Common::String>{location, limit, SlotNumber(SessionsBesideHold), remedy});
}

std::optional<ConnectionSlots> AskConnectionSlots(CMSDB::PostgreSQL::PGConnection& link) {
    // Tested before the query is sent, so a link that goes through a pooler is not asked at all.
    if (!CMSDB::PostgreSQL::Detail::ReachesServerDirectly(link))
        return std::nullopt;
    try {
        std::unique_ptr<CMSDB::Recordset> answer;
        link.Execute(std::string(ConnectionSlotsQuery), &answer);
        // Without a row there is nothing to read, which counts as not knowing rather than as a
        // shortage.
        if (!answer || answer->TestState(CMSDB::EndOfRows) != 0)
            return std::nullopt;
        ConnectionSlots slots;
        slots.MaxConnections = std::stoll(answer->GetNarrowString(0));
        slots.InUse = std::stoll(answer->GetNarrowString(1));
        slots.Reserved = std::stoll(answer->GetNarrowString(2));
        slots.RoleLimit = std::stoll(answer->GetNarrowString(3));
        slots.RoleInUse = std::stoll(answer->GetNarrowString(4));
        slots.DatabaseLimit = std::stoll(answer->GetNarrowString(5));
        slots.DatabaseInUse = std::stoll(answer->GetNarrowString(6));
        slots.Role = answer->GetNarrowString(7);
        slots.Database = answer->GetNarrowString(8);
        return slots;
    } catch (const Common::Error&) {
        return std::nullopt;
    } catch (const std::exception&) {
        // std::stoll reports text that is not a number, or one out of range, with standard
        // exceptions, so these also end as "cannot tell" instead of leaving the function.
        return std::nullopt;
    }
}

}  // namespace Dml::Migration
