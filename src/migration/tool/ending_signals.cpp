/*
 * Swaps in one handler for the ending signals and later puts back what it replaced.
 */
#include "migration/tool/ending_signals.h"

namespace Dml::Migration {

EndingSignalHandler::EndingSignalHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    // With an empty mask, a different ending signal can still interrupt the running handler.
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(EndingSignals); ++i)
        ::sigaction(EndingSignals[i], &action, &Previous[i]);
}

EndingSignalHandler::~EndingSignalHandler() {
    for (size_t i = 0; i < std::size(EndingSignals); ++i)
        ::sigaction(EndingSignals[i], &Previous[i], nullptr);
}

}  // namespace Dml::Migration
