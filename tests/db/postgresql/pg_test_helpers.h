#pragma once
// What the PostgreSQL client tests share: a fixture that opens connections on the test's own
// database, and readers of errors and psql answers.
#include "common/error.h"
#include "common/string.h"
#include "db/postgresql/connection.h"
#include "support/postgres.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace PgTest {

class ClientTest : public TestSupport::PostgresTest {
protected:
    std::unique_ptr<CMSDB::PostgreSQL::PGConnection> OpenConnection() {
        auto connection = CMSDB::PostgreSQL::CreateConnection();
        connection->Open(Common::FromUtf8(ConnectionString()));
        return connection;
    }

    // The statements logged for the test's database after the last one that equals marker.
    std::vector<std::string> StatementsAfter(const std::string& marker) const {
        std::vector<std::string> all = Statements();
        for (size_t i = all.size(); i-- > 0;)
            if (all[i] == marker)
                return std::vector<std::string>(all.begin() + long(i) + 1, all.end());
        ADD_FAILURE() << "marker statement not logged: " << marker;
        return {};
    }
};

// Changes how connections open for the lifetime of the object.
class OpenSettingsScope {
public:
    explicit OpenSettingsScope(const CMSDB::PostgreSQL::Detail::OpenSettings& settings)
        : Saved(CMSDB::PostgreSQL::Detail::GetOpenSettings()) {
        CMSDB::PostgreSQL::Detail::SetOpenSettings(settings);
    }
    ~OpenSettingsScope() { CMSDB::PostgreSQL::Detail::SetOpenSettings(Saved); }
    OpenSettingsScope(const OpenSettingsScope&) = delete;
    OpenSettingsScope& operator=(const OpenSettingsScope&) = delete;

private:
    CMSDB::PostgreSQL::Detail::OpenSettings Saved;
};

// The error a call throws (success when it throws none).
inline Common::Error Thrown(const std::function<void()>& call) {
    try {
        call();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

inline std::string Message(const Common::Error& error) { return Common::ToUtf8(error.GetMessage()); }

}  // namespace PgTest
