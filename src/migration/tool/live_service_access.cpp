#include "migration/tool/live_service_access.h"

#include "dml/remote/remoting.h"
#include "ipc/binding/access/access_point_reconnect.h"
#include "ipc/binding/access/answer_watch.h"

namespace Dml::Migration {
namespace {

class LiveServiceAccessImpl final : public LiveServiceAccess {
public:
    explicit LiveServiceAccessImpl(std::chrono::milliseconds answerWaitBound)
        : AnswerWaitBound(answerWaitBound) {}

    std::shared_ptr<Binding::AccessPoint> ConnectAccessPoint(const std::string& host,
                                                             const Common::String& userName,
                                                             const Common::String& password,
                                                             int32_t serviceId) override {
        // A service that stops answering mid-call must not hold the run for ever; the connect
        // hand-shake has bounds of its own.
        Binding::SetAnswerWaitBound(AnswerWaitBound);
        Binding::ConnectionTarget target;
        target.Host = host;
        target.UserName = userName;
        target.Password = password;
        // Without Reconnect the first connection is made at once and its failure comes back.
        std::unique_ptr<Binding::AccessPoint> accessPoint;
        const Common::Error error = Binding::CreateReconnectingAccessPoint(
            uint32_t(serviceId), target, accessPoint, nullptr, Common::Guid{});
        if (!error.IsSuccess())
            Common::ThrowError(error);
        return std::shared_ptr<Binding::AccessPoint>(std::move(accessPoint));
    }
    std::shared_ptr<Dml::PostOffice> CreateRemotePostOffice(
        const std::shared_ptr<Binding::AccessPoint>& accessPoint) override {
        return Dml::Client::CreateRemoteViewProvider(accessPoint);
    }
    std::shared_ptr<Dml::ObjectRegistry> CreateRemoteObjectRegistry(
        const std::shared_ptr<Binding::AccessPoint>& accessPoint,
        const std::shared_ptr<Por::Construction::UnitFactory>& unitFactory) override {
        // The registry borrows the factory: the deleter keeps it alive as long as the registry.
        std::unique_ptr<Dml::ObjectRegistry> registry =
            Dml::Client::CreateRemoteObjectRegistry(accessPoint, unitFactory.get());
        return std::shared_ptr<Dml::ObjectRegistry>(
            registry.release(), [unitFactory](Dml::ObjectRegistry* owned) { delete owned; });
    }

private:
    const std::chrono::milliseconds AnswerWaitBound;
};

}  // namespace

std::shared_ptr<LiveServiceAccess> CreateLiveServiceAccess(
    std::chrono::milliseconds answerWaitBound) {
    return std::make_shared<LiveServiceAccessImpl>(answerWaitBound);
}

}  // namespace Dml::Migration
