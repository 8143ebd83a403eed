#pragma once
// The end of the process's PostgreSQL sessions when the process is interrupted, and of one
// link's statement when its run stops using a database (CancelStatementOf). Every open link
// of a connection holds a CancelKey (libpq's cancel request for its backend, made when it
// connects). The thread that ends the process calls CancelEveryStatement once: from then on no
// thread of the process sends a statement or reads an answer (each that would waits for the
// process to end instead), and every link is sent a cancel request, as an interactive client
// sends one, so that no backend of the process goes on running a statement, or waiting with the
// locks of its transaction held, after the process has ended. A backend without a statement in
// flight ignores the request. Any thread.
#include "common/non_copyable.h"

#include <cstdint>

#include <libpq-fe.h>

namespace CMSDB::PostgreSQL {

// How long CancelEveryStatement waits for the servers to take the cancel requests: a server
// that does not answer (a stopped one) cannot hold the end of the process longer.
inline constexpr uint32_t CancelBoundMs = 5000;

// One open link's cancel request, known to CancelEveryStatement while the key lives. Made and
// dropped by the thread that owns the link.
class CancelKey : public Common::NonCopyable {
public:
    explicit CancelKey(PGconn* handle);
    ~CancelKey();

private:
    PGcancel* Cancel;
};

// Cancels the statement in flight on every link that holds a CancelKey, waiting at most
// boundMs for the servers to take the requests; from the moment it is called, every thread
// that calls StopIfEnding waits for the process to end. Called once, by the thread that ends the
// process; a second call returns at once.
void CancelEveryStatement(uint32_t boundMs = CancelBoundMs);

// Cancels the statement in flight on the link (the calling thread owns it), as
// CancelEveryStatement does for every link, waiting at most boundMs for its server to take the
// request; the process goes on. A link whose run stops using a database ends its statement so, so
// that its backend neither goes on running it nor keeps waiting with its transaction's locks.
void CancelStatementOf(PGconn* handle, uint32_t boundMs = CancelBoundMs);

// Returns at once, unless CancelEveryStatement was called: then the calling thread sends and
// reads nothing more and waits for the process to end. Called by a link before it hands libpq
// anything to send and after it takes an answer.
void StopIfEnding();

}  // namespace CMSDB::PostgreSQL
