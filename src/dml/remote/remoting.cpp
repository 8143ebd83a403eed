/*
 * Both functions reject a null access point first and only then build the client object over it,
 * so nothing below dereferences or stores an empty pointer.
 */
#include "dml/remote/remoting.h"

#include "dml/remote/remote_post_office.h"

namespace Dml::Client {

namespace {

constexpr uint32_t ViewManagerComponent = 271;

// The tag comes from the caller, so the error names the function that was called and not this
// helper.
void CheckAccessPoint(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                      const Common::LineTag& tag) {
    if (!accessPoint)
        Common::ThrowError(
            Common::Error(ErrorDisposedObject, u"DML: Cannot access a disposed object.", tag));
}

}  // namespace

std::unique_ptr<Dml::PostOffice> CreateRemoteViewProvider(
    const std::shared_ptr<Binding::AccessPoint>& accessPoint) {
    CheckAccessPoint(accessPoint, COMMON_LINE_TAG);
    uint32_t version = 0;
    uint32_t minVersion = 0;
    if (Common::Error error =
            accessPoint->GetInterfaceInfo(ViewManagerComponent, version, minVersion);
        !error.IsSuccess())
        Common::ThrowError(error);
    // Only version decides: a service reporting version 2 with minVersion 1 still gets the
    // channeled office. Methods 5 to 9 of the view manager need version 2.
    if (version == 1)
        return std::make_unique<RemotePostOffice>(accessPoint);
    return std::make_unique<ChanneledRemotePostOffice>(accessPoint);
}

std::unique_ptr<RemoteObjectRegistry> CreateRemoteObjectRegistry(
    const std::shared_ptr<Binding::AccessPoint>& accessPoint,
    Por::Construction::UnitFactory* factory) {
    CheckAccessPoint(accessPoint, COMMON_LINE_TAG);
    return std::make_unique<RemoteObjectRegistry>(accessPoint, factory);
}

}  // namespace Dml::Client
