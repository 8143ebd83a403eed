#pragma once
// The liveness probe of a link that has heard nothing from its server for a while: a short
// session of its own, with one bound for its connect and its one statement, asks the server
// what the link's backend does (pg_stat_activity for its process, the locks it waits for and
// who holds them, the progress views of VACUUM, ANALYZE, CREATE INDEX and COPY). A backend that
// works or waits, and a server that answers with a refusal of its own, keep the link; a server
// that cannot be reached within the bound, and a backend that is gone or idle since after the
// link last sent (its answer was lost on the way), give it up. The probe's session is plain
// libpq: it takes no part in any connection's holds, reconnects or trust. Stateless; any thread.
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace CMSDB::PostgreSQL::Detail {

// What the probe found.
struct BackendProbe {
    // The server no longer works for the link: cannot be reached, or its backend is gone or
    // idle with the link's statement answered.
    bool Gone = false;
    // Gone: why, in one line that follows "found that" ("the server gave the probe no answer
    // within 10000 ms"). Otherwise what the server says, in one line that follows "the server
    // says" ("it waits for a lock held by process 1234 (application 'psql', client 127.0.0.1)",
    // "it works (CREATE INDEX: building index)", "its backend process 77 has not yet read the
    // statement").
    std::string Finding;
    // The statement the backend runs as the server names it (empty when the probe learned
    // none).
    std::string Statement;
};

// Asks the server of the open link about the link's backend. sentAt: when the link last sent
// something; a backend idle since after it (for certain: by more than the clocks' rounding and
// drift) finished what was sent, and one idle since before it has not read it yet (stopped, or
// starved). Waits at most boundMs for the probe's connect and statement together.
BackendProbe ProbeBackend(PGconn* link, std::chrono::steady_clock::time_point sentAt,
                          uint32_t boundMs);

// Whether the TLS layer of the link holds input it has already read from the socket: the
// socket then shows nothing more while there is something to read.
bool TlsHoldsInput(PGconn* link);

}  // namespace CMSDB::PostgreSQL::Detail
