#pragma once
// A post office and object registry for DML tests: objects kept in memory, deep-copied, by key
// identity (Dml::ComputeObjectKeyGuid). An "ObjectID" pattern reads the object with that key's
// identity, any other goes through the DML pattern factory (in first-stored order); a count
// request gets one counter object. Failures (0x00FC0020, 0x00FC001B, ...) come under an outer
// error of its own. Operations complete inside the call or on a pool thread, reading the
// caller's units there. Thread-safe; readers and handlers are called outside its lock.
#include "dml/api/client_interfaces.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace TestSupport {

enum class Completion { InCall, OnPool };

// The outer code of every failure the stand-in completes with.
inline constexpr uint32_t StandInFailureCode = 0x00FCFE01;

// Names the modes in parameterised test names and in test output.
std::string CompletionName(Completion mode);
inline void PrintTo(Completion mode, std::ostream* out) { *out << CompletionName(mode); }

class ObjectStoreStandIn final : public Dml::PostOffice, public Dml::ObjectRegistry {
public:
    // One request as it reached the stand-in: the operation's name ("Report", "Register",
    // "Update", "Unregister"), deep copies of its units (object or key first, the patch second)
    // and, for a report, the view spec (sharing its units).
    struct Call {
        std::string Operation;
        std::shared_ptr<const Por::View::Unit> First;
        std::shared_ptr<const Por::View::Unit> Second;
        Dml::ViewSpec Spec;
    };

    explicit ObjectStoreStandIn(Completion mode);
    ~ObjectStoreStandIn() override;

    // Stores a deep copy directly (no call is recorded); replaces an object of the same key.
    void Put(const Por::View::Unit& object);
    // The stored object with the key identity, or null.
    std::shared_ptr<const Por::View::Unit> Get(const Common::Guid& identity) const;
    // The stored object with the object's key identity, or null.
    std::shared_ptr<const Por::View::Unit> GetLike(const Por::View::Unit& object) const;
    size_t Size() const;

    std::vector<Call> Calls() const;
    size_t CountCalls(const std::string& operation) const;
    void ClearCalls();

    // The next call of the operation completes with the error and changes nothing.
    void FailNext(const std::string& operation, const Common::Error& failure);
    // When false, count requests are answered with no object at all.
    void AnswerCounts(bool answer);
    // When false, calls are no longer recorded (their copies would weigh on measurements).
    void RecordCalls(bool record);

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const Dml::ViewSpec& viewSpec,
                                          const std::shared_ptr<Dml::ReportReader>& reader,
                                          std::unique_ptr<Dml::Subscription>& subscription,
                                          Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint,
                                       const Dml::ViewSpec& viewSpec,
                                       const std::shared_ptr<Dml::ReportReader>& reader,
                                       Async::ActionHandler& handler) override;

    std::shared_ptr<Async::Job> Register(const Por::View::Unit& object,
                                         Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit& object,
                                             Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Update(const Por::View::Unit& key, const Por::View::Unit& patch,
                                       Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit& key, const Por::Unit& patch,
                                           Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Unregister(const Por::View::Unit& key,
                                           Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit& key,
                                               Async::ActionHandler& handler) override;

private:
    struct Entry {
        uint64_t Sequence;
        std::shared_ptr<const Por::View::Unit> Object;
    };

    // Runs the work (which answers the result) inside the call or on a pool thread, then
    // completes the handler with the result.
    template <typename Work>
    std::shared_ptr<Async::Job> Run(Work work, Async::ActionHandler& handler);
    // Records the call and answers the injected failure for it, if any.
    Common::Error Enter(Call call);
    bool Recording() const;
    Common::Error DoReport(const Dml::ViewSpec& viewSpec, Dml::ReportReader& reader);
    Common::Error DoRegister(const Por::View::Unit& object);
    Common::Error DoUpdate(const Por::View::Unit& key, const Por::View::Unit& patch);
    Common::Error DoUnregister(const Por::View::Unit& key);

    const Completion Mode;
    mutable std::mutex Guard;
    std::map<Common::Guid, Entry> Objects;
    uint64_t NextSequence = 0;
    std::vector<Call> Recorded;
    std::map<std::string, Common::Error> Failures;
    bool CountsAnswered = true;
    bool CallsRecorded = true;
};

}  // namespace TestSupport
