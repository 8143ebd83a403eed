/*
 * Provides an implementation of the live service interface whose connecting and creating methods
 * all fail with the same error, so callers can be built and linked against it and learn at the
 * first call that no service is reachable.
 */
#include "migration/live_service_access.h"

namespace Dml::Migration {
namespace {

// The tag is passed in so that the error carries the place of the calling method. Being noreturn,
// the function lets those methods end without a return value.
[[noreturn]] void ThrowLiveServicesUnavailable(Common::LineTag tag) {
    Common::ThrowError(Common::Error(ErrorLiveServicesUnavailable,
                                     u"Live services are not available in this build.", tag));
}

// This build carries no network client, so no service can be reached.
class UnavailableLiveServiceAccessImpl final : public LiveServiceAccess {
public:
    std::shared_ptr<Binding::AccessPoint> ConnectAccessPoint(const std::string&,
                                                             const Common::String&,
                                                             const Common::String&,
                                                             int32_t) override {
        ThrowLiveServicesUnavailable(COMMON_LINE_TAG);
    }
    std::shared_ptr<Dml::PostOffice> CreateRemotePostOffice(
        const std::shared_ptr<Binding::AccessPoint>&) override {
        ThrowLiveServicesUnavailable(COMMON_LINE_TAG);
    }
    std::shared_ptr<Dml::ObjectRegistry> CreateRemoteObjectRegistry(
        const std::shared_ptr<Binding::AccessPoint>&,
        const std::shared_ptr<Por::Construction::UnitFactory>&) override {
        ThrowLiveServicesUnavailable(COMMON_LINE_TAG);
    }
};

}  // namespace

// Creating the object succeeds; the error comes only when one of its methods is called.
std::shared_ptr<LiveServiceAccess> CreateLiveServiceAccess() {
    return std::make_shared<UnavailableLiveServiceAccessImpl>();
}

}  // namespace Dml::Migration
