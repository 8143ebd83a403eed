#pragma once
// The completion handler that a core's front ends put around each request: it forwards the
// completion to the caller's handler and, when it is destroyed without having seen one (the job
// handle was released too early), leaves a crash note in the product's log directory. The units
// it prints belong to the request and must outlive the check. No lock: the completing thread sets
// an atomic flag that the destroying thread reads.
#include "async/job.h"
#include "common/string.h"
#include "dml/api/view_spec.h"
#include "por/unit/unit.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Dml {

enum PrematureDestructionKind : int32_t {
    PrematureRegister = 0,
    PrematureUpdate = 1,
    PrematureUnregister = 2,
    PrematureSubscribe = 3,
    PrematureReport = 4,
    PrematureReadNews = 5,
    PrematureRegisterPostOffice = 6,
    PrematureUnregisterPostOffice = 7,
    PrematureRegisterTrigger = 8,
    PrematureUnregisterTrigger = 9,
};

class AsyncPrematureDestructionCheck : public Async::ActionHandler {
public:
    AsyncPrematureDestructionCheck(int32_t kind, const ViewSpec& spec,
                                   Async::ActionHandler& handler);
    AsyncPrematureDestructionCheck(int32_t kind, Async::ActionHandler& handler);
    AsyncPrematureDestructionCheck(int32_t kind, const Por::View::Unit* unit,
                                   Async::ActionHandler& handler);
    AsyncPrematureDestructionCheck(int32_t kind, const Por::View::Unit* first,
                                   const Por::View::Unit* second, Async::ActionHandler& handler);
    ~AsyncPrematureDestructionCheck() override;

    void Completed(const Common::Error& result) override;

private:
    Async::ActionHandler* Handler;
    std::atomic<bool> SawCompletion{false};
    int32_t Kind;
    const Por::View::Unit* First;
    const Por::View::Unit* Second;
};

// The note's text: a fixed prefix and the operation with its units dumped; empty for an
// unknown kind.
Common::String DescribePrematureDestruction(int32_t kind, const Por::View::Unit* first,
                                            const Por::View::Unit* second);

// The full path of a new note: <root>Corvane/Tallowbrook/Logs/<prefix>-<program>-<local time>.
// <pid>.log. The root is the file layer's /var/lib unless one was set for tests; the log
// directory is made (one level, 0755) when missing. Throws Common::Error when it cannot be made.
std::string MakeCrashNotePath();

// Writes the text and a line feed into a new file at the path (never following a link, never
// replacing a file: an existing name gets "." and a GUID appended). Fails silently.
void WriteCrashNote(const std::string& path, const Common::String& text);

namespace Detail {
// Tests only: the directory (ending with "/") that stands for /var/lib; empty restores it.
void SetCrashNoteRoot(const std::string& root);
}  // namespace Detail

}  // namespace Dml
