/*
 * Stands in front of a service as one lasting access point, while the connection behind it comes
 * and goes. Service calls obtain the inner access point from GetConnection, which hands out the
 * current one or first runs RestoreConnection, a paced loop around Connect. Notices travel the
 * other way: the inner access point reports to this object, DropCurrent checks that the sender is
 * still the current one, and the client's handler is told with this object as the sender.
 * CurrentLock is the innermost lock: it may be taken under Lock or Notifying, and neither of those
 * is taken under it.
 */
#include "ipc/binding/access/access_point_reconnect.h"

#include "common/peer_text.h"
#include "common/trace.h"
#include "ipc/binding/access/access_point_impl.h"
#include "ipc/binding/access/binder.h"
#include "ipc/binding/access/connect_utils.h"
#include "ipc/binding/access/local_service_browser.h"
#include "network/socket/connect_wait.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace Binding {
namespace {

constexpr int64_t LongestPauseMs = 5000;

// Codes that mean the service could not be reached or the connection went down: lost, host
// unreachable, disconnected, service not started, and the two connection failures of the
// platform.
constexpr uint32_t ConnectivityCodes[] = {0x00AD0012, 0x00AD0026, 0x00AE0003,
                                          0x00030422, 0x00030003, 0x00030002};

// Lock guards both functions. Callers copy a function under it and call the copy after letting go,
// so a long sleep holds up nobody and a function may itself call SetReconnectClock.
struct ReconnectClock {
    std::mutex Lock;
    std::function<uint64_t()> Now;
    std::function<void(uint32_t)> Sleep;
};

ReconnectClock& Clock() {
    static ReconnectClock clock;
    return clock;
}

uint64_t NowMs() {
    std::function<uint64_t()> now;
    {
        std::lock_guard<std::mutex> held(Clock().Lock);
        now = Clock().Now;
    }
    if (now)
        return now();
    // The steady clock never steps back, so the difference of two readings is a true duration even
    // when the system time is changed.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void SleepMs(uint32_t milliseconds) {
    std::function<void(uint32_t)> sleep;
    {
        std::lock_guard<std::mutex> held(Clock().Lock);
        sleep = Clock().Sleep;
    }
    if (sleep)
        sleep(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Keeps the cause as the sub-error, which is what lets IsConnectivityError recognise a
// connectivity code beneath ErrorNotConnected and RestoreConnection decide to retry.
Common::Error NotConnected(const Common::Error& cause) {
    Common::Error error(ErrorNotConnected, COMMON_LINE_TAG);
    error.SetSubError(cause);
    Common::TraceError(1, error);
    return error;
}

}  // namespace

// The search answers success when no record matched, hence the negation.
bool IsConnectivityError(const Common::Error& error) {
    // A peer's answer holding such a code is an answer, not a lost connection.
    return !Common::FindOwnRecord(error, [](const Common::Error& link) {
                return std::find(std::begin(ConnectivityCodes), std::end(ConnectivityCodes),
                                 link.GetCode()) != std::end(ConnectivityCodes);
            }).IsSuccess();
}

// Takes effect at the next NowMs or SleepMs call, even in the middle of a running
// RestoreConnection, since each of them copies its function afresh.
void Detail::SetReconnectClock(std::function<uint64_t()> now,
                               std::function<void(uint32_t)> sleep) {
    std::lock_guard<std::mutex> held(Clock().Lock);
    Clock().Now = std::move(now);
    Clock().Sleep = std::move(sleep);
}

// Handler is never null after this, so the notice methods call it without a check. It is not owned
// and must outlive this object. It must also be ready before construction, because Connect passes
// this object on as the status handler while the constructor still runs.
ReconnectingAccessPoint::ReconnectingAccessPoint(uint32_t serviceId,
                                                 const Common::Guid& connectSettings,
                                                 const ConnectionTarget& target,
                                                 AccessPoint::StatusHandler* handler,
                                                 BinderFactory binders)
    : ServiceID(serviceId),
      ConnectSettings(connectSettings),
      Target(target),
      Handler(handler ? handler : &GetNullStatusHandler()),
      Binders(std::move(binders)),
      Serial(NextAccessPointID()) {
    MutexLock held(Lock);
    Common::Error error = Connect();
    // A tolerated failure leaves Current empty, so the first call that needs the service goes
    // through RestoreConnection. Only one attempt is made here, without pauses.
    if (!error.IsSuccess() && !(Target.Reconnect && IsConnectivityError(error)))
        throw error;
}

// Emptying Current first makes any later notice fail the comparison in DropCurrent, so the handler
// hears nothing of this closing. The inner access point is released after TakeCurrent has let go
// of CurrentLock, which a notice being waited for may still need.
ReconnectingAccessPoint::~ReconnectingAccessPoint() {
    // Closing the current inner access point waits for a notice it is telling; a notice that
    // already let go of it is waited for here.
    TakeCurrent().reset();
    MutexLock held(Notifying);
}

// Makes a single attempt and leaves Current as it was on failure. Both callers hold Lock, so two
// attempts never run at once.
Common::Error ReconnectingAccessPoint::Connect() {
    // The browse query, the check of the service, the first connection, its client information
    // and the calls that set it up share one deadline and a bounded number of connections; a
    // step that failed because the deadline passed is named as the deadline.
    Network::ConnectBudget budget;
    std::unique_ptr<Binder> binder = Binders ? Binders() : NewBinder();
    std::unique_ptr<ServiceBrowser> browser;
    // A factory that returns no binder is answered with the same error code as a binder used after
    // shutdown, so callers see one kind of failure for both.
    Common::Error error =
        binder ? binder->Bind(Target, browser)
               : Common::Error(ErrorBindingShutDown, u"Binding infrastructure is shut down.",
                               COMMON_LINE_TAG);
    binder.reset();
    if (!error.IsSuccess())
        return NotConnected(Network::ConnectBudget::NameSpent(error));
    std::unique_ptr<AccessPoint> inner;
    error = browser->ConnectService(static_cast<uint16_t>(ServiceID), this, inner,
                                    ConnectSettings);
    if (!error.IsSuccess())
        return NotConnected(Network::ConnectBudget::NameSpent(error));
    // Declared outside the block so that the old inner access point is released after CurrentLock
    // is free. Its closing can wait for a notice, and that notice needs CurrentLock in
    // DropCurrent.
    std::shared_ptr<AccessPoint> replaced;
    {
        MutexLock held(CurrentLock);
        replaced = std::exchange(Current, std::move(inner));
    }
    return Common::Success;
}

// Without Target.Reconnect no attempt is made and ErrorConnectionLost is returned at once.
// Otherwise the result is that of the last attempt.
Common::Error ReconnectingAccessPoint::RestoreConnection() {
    Common::Error result(ErrorConnectionLost,
                         u"The connection to the service was lost, and it is not made again.",
                         COMMON_LINE_TAG);
    if (!Target.Reconnect)
        return result;
    const int64_t budget = Target.ReconnectTimeout;
    // With a ReconnectTimeout of 12000 the pause is 5000, and attempts that fail at once leave
    // 7000, 2000 and then -3000, which makes three attempts. With 3000 the pause is 3000 and there
    // is one attempt.
    const int64_t pause = std::min(budget, LongestPauseMs);
    int64_t remaining = budget;
    // The check comes last, so even a timeout of 0 gives one attempt.
    do {
        const uint64_t before = NowMs();
        result = Connect();
        // Any other failure, such as a refusal by the service, ends the loop at once, whatever
        // time is left.
        if (result.IsSuccess() || !IsConnectivityError(result))
            break;
        // The pause counts from the start of the attempt: one that took 2000 of a 5000 pause
        // sleeps 3000 more, and one that took 8000 does not sleep and costs 8000 of the budget.
        const int64_t elapsed = static_cast<int64_t>(NowMs() - before);
        if (elapsed < pause)
            SleepMs(static_cast<uint32_t>(pause - elapsed));
        remaining -= std::max(elapsed, pause);
    } while (remaining > 0);
    return result;
}

// On success the caller shares ownership, so the inner access point survives its call even if a
// notice clears Current meanwhile. On failure out is empty.
Common::Error ReconnectingAccessPoint::GetConnection(std::shared_ptr<AccessPoint>& out) {
    MutexLock held(Lock);
    out = GetCurrent();
    if (out)
        return Common::Success;
    Common::Error error = RestoreConnection();
    if (!error.IsSuccess())
        return error;
    // Read again because notices do not take Lock: the new connection may already have ended and
    // been dropped since Connect stored it.
    out = GetCurrent();
    if (!out)
        return Common::Error(ErrorConnectionLost,
                             u"The connection to the service was lost while it was made again.",
                             COMMON_LINE_TAG);
    return Common::Success;
}

// For the methods whose return type has no room for an error.
std::shared_ptr<AccessPoint> ReconnectingAccessPoint::GetConnectionOrThrow() {
    std::shared_ptr<AccessPoint> inner;
    Common::Error error = GetConnection(inner);
    if (!error.IsSuccess())
        throw error;
    return inner;
}

std::shared_ptr<AccessPoint> ReconnectingAccessPoint::TakeCurrent() {
    MutexLock held(CurrentLock);
    return std::exchange(Current, nullptr);
}

std::shared_ptr<AccessPoint> ReconnectingAccessPoint::GetCurrent() {
    MutexLock held(CurrentLock);
    return Current;
}

Common::Error ReconnectingAccessPoint::CreateJob(std::unique_ptr<Request>& request,
                                                 std::unique_ptr<JobManagement::Job>& job) {
    std::shared_ptr<AccessPoint> inner;
    // If no connection can be had, the request stays with the caller. Past this point the caller's
    // pointer is empty, whatever the inner access point answers.
    Common::Error error = GetConnection(inner);
    if (!error.IsSuccess())
        return error;
    // A request the inner access point does not take goes with this one.
    std::unique_ptr<Request> taken = std::move(request);
    return inner->CreateJob(taken, job);
}

// The answer is copied before CurrentLock is taken, so the inner access point is not called under
// it. The returned reference names the member User, which the next call overwrites.
const Core::User& ReconnectingAccessPoint::GetUserInfo() {
    std::shared_ptr<AccessPoint> inner = GetConnectionOrThrow();
    Core::User user = inner->GetUserInfo();
    MutexLock held(CurrentLock);
    User = std::move(user);
    return User;
}

Connector::ConnectionInfo ReconnectingAccessPoint::GetConnectionInfo() {
    // The temporary shared pointer lives until the end of the statement and so keeps the inner
    // access point alive during the call.
    return GetConnectionOrThrow()->GetConnectionInfo();
}

Common::Error ReconnectingAccessPoint::GetServiceSchema(
    std::vector<ServiceManagement::InterfaceInfo>& schema) {
    std::shared_ptr<AccessPoint> inner;
    Common::Error error = GetConnection(inner);
    return error.IsSuccess() ? inner->GetServiceSchema(schema) : error;
}

Common::Error ReconnectingAccessPoint::GetInterfaceInfo(uint32_t interfaceId, uint32_t& version,
                                                        uint32_t& minVersion) {
    std::shared_ptr<AccessPoint> inner;
    Common::Error error = GetConnection(inner);
    return error.IsSuccess() ? inner->GetInterfaceInfo(interfaceId, version, minVersion) : error;
}

std::unique_ptr<ServerRole> ReconnectingAccessPoint::CreateServerRole() {
    return GetConnectionOrThrow()->CreateServerRole();
}

void ReconnectingAccessPoint::OnConnected(AccessPoint&) { Handler->OnConnected(*this); }

// Returns true at most once for a connection, so an end reported both as an error and as a
// disconnection reaches the handler once. The reference in gone is released on return, outside
// CurrentLock, and may be the last one: after true, inner must not be used.
bool ReconnectingAccessPoint::DropCurrent(AccessPoint& inner) {
    std::shared_ptr<AccessPoint> gone;
    {
        MutexLock held(CurrentLock);
        // An access point already replaced or let go of reports nothing more.
        if (Current.get() != &inner)
            return false;
        gone = std::move(Current);
    }
    return true;
}

void ReconnectingAccessPoint::OnDisconnected(AccessPoint& inner) {
    // Taken before Current is cleared. Otherwise the destructor could find Current empty and
    // Notifying free, and finish while the handler is about to be called with this object.
    MutexLock held(Notifying);
    if (DropCurrent(inner))
        Handler->OnDisconnected(*this);
}

void ReconnectingAccessPoint::OnConnectionError(AccessPoint& inner, const Common::Error& error) {
    MutexLock held(Notifying);
    if (DropCurrent(inner))
        Handler->OnConnectionError(*this, error);
}

CredentialsProvider* ReconnectingAccessPoint::GetCredentialsProvider() {
    return Handler->GetCredentialsProvider();
}

SecurityContext* ReconnectingAccessPoint::GetSecurityContext() {
    return Handler->GetSecurityContext();
}

Common::Error CreateReconnectingAccessPoint(uint32_t serviceId, const ConnectionTarget& target,
                                            std::unique_ptr<AccessPoint>& out,
                                            AccessPoint::StatusHandler* handler,
                                            const Common::Guid& connectSettings,
                                            const BinderFactory& binders) {
    // The constructor can report failure only by throwing; a Common::Error becomes the return
    // value here, and other exceptions pass through.
    try {
        out = std::make_unique<ReconnectingAccessPoint>(serviceId, connectSettings, target,
                                                        handler, binders);
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Success;
}

}  // namespace Binding
