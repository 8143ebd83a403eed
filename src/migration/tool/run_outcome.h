#pragma once
// Dml::Migration::RunOutcome is how one run of the tool went, as the actions and the copy engine
// report it; start-up owns the one record of a run and turns it into the exit status. The status
// comes only from these reports, never from the text of the lines traced. Used on the main
// thread only.
#include <cstdint>

namespace Dml::Migration {

// The exit statuses of the tool.
inline constexpr int ExitSucceeded = 0;      // ran to its end, nothing failed; the usage request
inline constexpr int ExitInternalError = 1;  // "Internal error '...'." on standard error
inline constexpr int ExitRejected = 2;       // arguments not accepted, or the action refused
inline constexpr int ExitObjectsFailed = 3;  // ran to its end, but objects or groups failed

// A live peer whose calls stall (its answer bound gives a call up) is not asked on for ever:
// a stalled call followed by a stalled retry, or this many stalls in one run, end the copies.
inline constexpr uint32_t MaxStallsInARow = 2;
inline constexpr uint32_t MaxStallsInRun = 3;

class RunOutcome {
public:
    // The action refused its input (and traced why); it did not run to its end.
    void Refuse() { Refused = true; }
    // An object or a whole group of objects could not be copied; the run went on.
    void CountFailedObject() { ++FailedObjects; }
    void CountFailedGroup() { ++FailedGroups; }

    uint64_t GetFailedObjects() const { return FailedObjects; }
    uint64_t GetFailedGroups() const { return FailedGroups; }
    // The calls to a live peer that its answer bound gave up (stalls), and those it answered in
    // time, in the order they ended: the stalls in a row (an answer ends a row) and in all.
    void CountStall() {
        ++StallsInARow;
        ++Stalls;
    }
    void CountAnswer() { StallsInARow = 0; }
    uint32_t GetStallsInARow() const { return StallsInARow; }
    uint32_t GetStalls() const { return Stalls; }
    // The status of an action that returned: a refusal outranks failed objects. (An error
    // that leaves the action is an internal error, whatever was reported before it, except a
    // PostgreSQL connection that failed, which start-up refuses with its line.)
    int GetExitStatus() const;

private:
    bool Refused = false;
    uint64_t FailedObjects = 0;
    uint64_t FailedGroups = 0;
    uint32_t StallsInARow = 0;
    uint32_t Stalls = 0;
};

}  // namespace Dml::Migration
