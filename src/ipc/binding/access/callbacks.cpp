/*
 * Routes a password prompt to the credentials provider registered by the thread on which the
 * prompt arises. Registering stores a record in a process-wide map keyed by thread and installs
 * PasswordCallbackFunc, which later looks up the record of the thread it runs on and asks that
 * provider. One mutex guards the map, and the callback must run on the thread that registered, or
 * it finds no record.
 */
#include "ipc/binding/access/callbacks.h"

#include "common/assertion.h"
#include "common/password_callback.h"
#include "file/dir.h"
#include "network/discovery/computer_browser.h"

#include <map>
#include <memory>
#include <mutex>

namespace Binding {

namespace {

struct CallbackInfo {
    CredentialsProvider* Provider = nullptr;
    uint64_t Previous = 0;
    pthread_t Owner{};
};

struct CallbackRegistry {
    std::mutex Lock;
    std::map<pthread_t, std::unique_ptr<CallbackInfo>> Records;
};

CallbackRegistry& Registry() {
    static CallbackRegistry registry;
    return registry;
}

}  // namespace

CallbackHandle RegisterCallbackInfo(CredentialsProvider* provider) {
    CallbackRegistry& registry = Registry();
    std::lock_guard<std::mutex> held(registry.Lock);
    auto record = std::make_unique<CallbackInfo>();
    record->Provider = provider;
    record->Previous = Common::SetPasswordCallback(
        reinterpret_cast<uint64_t>(&PasswordCallbackFunc), false);
    record->Owner = pthread_self();
    registry.Records[record->Owner] = std::move(record);
    return pthread_self();
}

void UnregisterCallbackInfo(CallbackHandle handle) {
    CallbackRegistry& registry = Registry();
    std::lock_guard<std::mutex> held(registry.Lock);
    auto found = registry.Records.find(handle);
    if (found == registry.Records.end())
        return;
    // The callback is put back from the registering thread alone; elsewhere the record is dropped
    // after the assertion.
    if (pthread_equal(found->second->Owner, pthread_self())) {
        if (found->second->Previous != 0)
            Common::SetPasswordCallback(found->second->Previous, false);
    } else {
        Common::ReportAssertion("!\"CallbackInfo destructs not in initial thread!\"", __FILE__,
                                __LINE__);
    }
    registry.Records.erase(found);
}

int PasswordCallbackFunc(i_dir* computer, const Common::String& user) {
    CredentialsProvider* provider = nullptr;
    {
        CallbackRegistry& registry = Registry();
        // The lock covers just the lookup, so a provider that waits for a user does not hold up
        // other threads that register.
        std::unique_lock<std::mutex> held(registry.Lock);
        auto found = registry.Records.find(pthread_self());
        if (found == registry.Records.end()) {
            held.unlock();
            Common::ReportAssertion("!\"PasswordCallbackFunc logic is broken\"", __FILE__,
                                    __LINE__);
            return 0;
        }
        provider = found->second->Provider;
    }
    if (provider == nullptr)
        return 0;
    // The provider starts from the user name the computer asked for and may replace it.
    Common::String name = user;
    Common::String password;
    const char16_t* path = computer ? computer->GetFullPath() : nullptr;
    const Common::String target = path ? Common::String(path) : Common::String();
    if (!provider->GetCredentials(target, name, password))
        return 0;
    // The request carries bare pointers into name and password, so both strings must outlive the
    // IOCTL call.
    CredentialsRequest request;
    request.Code = CredentialsRequestCode;
    request.UserName = name.c_str();
    request.Password = password.c_str();
    if (computer)
        computer->IOCTL(&request);
    return 1;
}

}  // namespace Binding
