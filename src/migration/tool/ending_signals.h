#pragma once
// The signals that end a run: SIGHUP (the terminal closed), SIGINT, SIGQUIT and SIGTERM. Each
// ends it the same way: the thread of the tool's start-up that takes them writes the run's last
// line, cancels the statements in flight on the run's PostgreSQL sessions and lets the signal
// take its course in that thread, which runs the clean-up handler an action installed
// (EndingSignalHandler: the files it made go) and ends the process by the signal (the shell's
// status 128 + its number), without a core file.
#include "common/non_copyable.h"

#include <signal.h>

#include <iterator>

namespace Dml::Migration {

inline constexpr int EndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// While it lives, the handler runs for every ending signal; the actions before it come back
// when it goes. The handler runs in a signal's context: it may call only what is safe there.
class EndingSignalHandler : public Common::NonCopyable {
public:
    explicit EndingSignalHandler(void (*handler)(int));
    ~EndingSignalHandler();

private:
    struct sigaction Previous[std::size(EndingSignals)] {};
};

}  // namespace Dml::Migration
