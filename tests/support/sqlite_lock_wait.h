#pragma once
// While a ShortSqliteLockWait lives, SQLite's lock-wait bound (Data::Sqlite::SetLockWaitBound)
// is shortened and the waits that ran the whole bound are counted, from the trace each leaves.
// For tests of programs that link mw_db; one at a time per process.
#include "common/trace.h"
#include "db/sqlite/sqlite_facade.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace TestSupport {

class ShortSqliteLockWait {
public:
    explicit ShortSqliteLockWait(uint32_t milliseconds) : Saved(Data::Sqlite::GetLockWaitBound()) {
        Data::Sqlite::SetLockWaitBound(milliseconds);
    }
    ~ShortSqliteLockWait() { Data::Sqlite::SetLockWaitBound(Saved); }
    ShortSqliteLockWait(const ShortSqliteLockWait&) = delete;
    ShortSqliteLockWait& operator=(const ShortSqliteLockWait&) = delete;

    // The waits for a lock that ran the whole bound and still met it, on any file.
    size_t CountWholeWaits() const {
        size_t count = 0;
        for (const Common::CapturedTrace& trace : Traces.GetTraces())
            if (trace.Module == 0x0129 &&
                Common::ToUtf8(trace.Text).find("for the whole wait of") != std::string::npos)
                ++count;
        return count;
    }

private:
    uint32_t Saved;
    Common::TraceCapture Traces;
};

}  // namespace TestSupport
