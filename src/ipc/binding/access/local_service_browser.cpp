/*
 * Serves the machine's own services through two separate paths. Connecting goes straight to
 * ConnectLocalService and touches no stored state, while listing goes through a browser obtained
 * by binding "localhost". Bound and Failure carry the outcome of that binding from one listing to
 * the next, and no lock covers them.
 */
#include "ipc/binding/access/local_service_browser.h"

#include "ipc/binding/access/binder.h"
#include "ipc/binding/access/service_browser.h"

namespace Binding {
namespace {

class LocalServiceBrowserImpl final : public ServiceBrowser {
public:
    Common::Error GetRemoteName(Common::String& name) override {
        name = u"localhost";
        return Common::Success;
    }

    Common::Error GetServicesList(std::vector<uint16_t>& services) override {
        // A stored browser or a stored failure closes this branch, so both fields must be tested:
        // Bound alone would let a failed binding be tried again.
        if (!Bound && Failure.IsSuccess()) {
            // The first listing binds "localhost" once; its failure is kept for good.
            std::unique_ptr<Binder> binder = NewBinder();
            ConnectionTarget target;
            target.Host = "localhost";
            std::unique_ptr<ServiceBrowser> browser;
            const Common::Error error = binder->Bind(target, browser);
            if (error.IsSuccess()) {
                Bound = std::move(browser);
            } else {
                Failure = Common::Error(ErrorNoLocalBinding,
                                        u"Failed to create a local binding to enumerate local "
                                        u"services.",
                                        COMMON_LINE_TAG);
                Failure.SetSubError(error);
            }
        }
        if (!Bound)
            return Failure;
        // Unlike a failed binding, a failure here is not kept. It is wrapped as the cause of
        // ErrorNoLocalServices, and the next listing asks the same browser again.
        const Common::Error error = Bound->GetServicesList(services);
        if (error.IsSuccess())
            return Common::Success;
        Common::Error failure(ErrorNoLocalServices, u"Failed to enumerate local services.",
                              COMMON_LINE_TAG);
        failure.SetSubError(error);
        return failure;
    }

    Common::Error ConnectService(uint16_t serviceId, AccessPoint::StatusHandler* handler,
                                 std::unique_ptr<AccessPoint>& accessPoint,
                                 const Common::Guid& connectSettings) override {
        return ConnectLocalService(serviceId, connectSettings, handler, accessPoint);
    }

private:
    std::unique_ptr<ServiceBrowser> Bound;  // the browser of "localhost" once bound
    Common::Error Failure;                  // the failed first binding, kept
};

}  // namespace

void CreateLocalServiceBrowser(std::unique_ptr<ServiceBrowser>& browser) {
    browser = std::make_unique<LocalServiceBrowserImpl>();
}

NullStatusHandler& GetNullStatusHandler() {
    // Built on the first call, which the language makes thread-safe. Callers share this one object
    // by reference and must not delete it.
    static NullStatusHandler handler;
    return handler;
}

}  // namespace Binding
