#pragma once
// The subscription an extended Subscribe gives its caller. It reads the parent subscription's
// news itself and keeps one child holder per live parent; each ReadNews runs one push that
// reads parent news and every branch's child news side by side, and once every action of the
// push has ended it reports each holder's change to the caller's reader. The caller holds it
// through an adaptor whose destruction shuts it down (every child request stops).
#include "async/action_hive.h"
#include "common/mutex.h"
#include "dml/server/extensions/extension_child_holder.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

namespace Dml {

// The hive of the extension subscription, over the process's detachable action hive: a cyclic
// reading waits for news and goes on across pushes, and a push ends once a run has ended since
// the previous push and every run-once action queued for it has ended, with the inner push's
// failure, else the first failure of those run-once actions, else the first failure of a cyclic
// run since the previous push (a removed reading's cancelled run does not count).
std::shared_ptr<Async::ActionHive::Hive> CreateCompletePushHive();

class SharedSubscriptionAdaptor : public Subscription {
public:
    explicit SharedSubscriptionAdaptor(std::shared_ptr<Subscription> target)
        : Shared(std::move(target)) {}
    std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override {
        return Shared->ReadNews(reader, handler);
    }

protected:
    Subscription& Target() { return *Shared; }
    std::shared_ptr<Subscription> Shared;
};

class ExtensionSubscription : public Subscription,
                              private SubscriptionReader,
                              public std::enable_shared_from_this<ExtensionSubscription> {
public:
    class SubscriptionAdaptor;

    ExtensionSubscription(ExtensionRequest request, Por::Construction::UnitFactory& factory);
    ~ExtensionSubscription() override;

    // The caller's subscription object; raises std::bad_weak_ptr when not shared.
    std::unique_ptr<Subscription> MakeAdaptor();
    std::unique_ptr<Subscription>& GetParentSubscriptionSlot() { return ParentSubscription; }
    // Files the holders and registers the parent reading; once, after the first delivery.
    void Start(const std::vector<std::shared_ptr<ChildHolder>>& holders);
    // Before Start completes the handler at once with 0x00F90001. A caller that lets go of the
    // job before its completion drops the read: its reader and handler are not called any more,
    // and the news stays for the next read.
    std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override;
    void DeliverNews(SubscriptionReader& reader);
    // A push ended well for a read its caller had let go of: the news it waited for stays with
    // the holders, and the next read delivers it at once instead of waiting for more.
    void KeepUndeliveredNews() { NewsKept.store(true); }
    void Shutdown();

private:
    using SubscriptionReader::OnSubjectChanged;
    using SubscriptionReader::OnSubjectCreated;
    using SubscriptionReader::OnSubjectDeleted;
    void OnSubjectCreated(const Por::View::Unit& parent) override;
    void OnSubjectChanged(const Por::View::Unit& key, const Por::View::Unit& diff) override;
    void OnSubjectDeleted(const Por::View::Unit& key) override;

    struct KeyLess {
        bool operator()(const std::shared_ptr<const Por::View::Unit>& a,
                        const std::shared_ptr<const Por::View::Unit>& b) const;
    };
    using HolderMap =
        std::map<std::shared_ptr<const Por::View::Unit>, std::shared_ptr<ChildHolder>, KeyLess>;

    std::shared_ptr<ChildHolder> Find(const Por::View::Unit& key);
    std::vector<std::shared_ptr<ChildHolder>> Snapshot();

    Por::Construction::UnitFactory& Factory;
    const ExtensionRequest Request;
    std::unique_ptr<Subscription> ParentSubscription;
    ::Mutex Lock;
    HolderMap Holders;
    std::vector<std::shared_ptr<ChildHolder>> Removed;
    std::shared_ptr<Async::ActionHive::Hive> Hive;
    void* ParentReading = nullptr;
    std::atomic<bool> NewsKept{false};
};

// Shuts the extension subscription down when the caller lets go of it.
class ExtensionSubscription::SubscriptionAdaptor final : public SharedSubscriptionAdaptor {
public:
    explicit SubscriptionAdaptor(std::shared_ptr<ExtensionSubscription> target)
        : SharedSubscriptionAdaptor(std::move(target)) {}
    ~SubscriptionAdaptor() override;
};

}  // namespace Dml
