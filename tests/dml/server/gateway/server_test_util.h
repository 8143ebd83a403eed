#pragma once
// Shared pieces of the data gateway tests: messages over small numbered units, a pattern that
// matches a chosen set of units (and throws for one), and consumers and handlers that record
// what reaches them.
#include "async/job.h"
#include "async/object_queue.h"
#include "common/error.h"
#include "dml/api/object_key.h"
#include "dml/api/view_spec.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ServerTest {

using SharedUnit = std::shared_ptr<const Por::View::Unit>;

// Units told apart by identity; Name gives the number they were made with.
class UnitPool {
public:
    SharedUnit Make(int number) {
        SharedUnit unit(PorTest::I32(number));
        std::lock_guard<std::mutex> lock(Guard);
        Names[unit.get()] = number;
        return unit;
    }
    int Name(const SharedUnit& unit) {
        std::lock_guard<std::mutex> lock(Guard);
        auto found = Names.find(unit.get());
        return found == Names.end() ? -1 : found->second;
    }
    // "+n" a creation, "-n" a deletion, "n>m" a change.
    std::string Describe(const Dml::Message& message) {
        if (!message.Before)
            return "+" + std::to_string(Name(message.After));
        if (!message.After)
            return "-" + std::to_string(Name(message.Before));
        return std::to_string(Name(message.Before)) + ">" + std::to_string(Name(message.After));
    }

private:
    std::mutex Guard;
    std::map<const Por::View::Unit*, int> Names;
};

// Matches the units whose pointers it was given; throws 0x00FC7701 for Poison.
class ChosenUnitsPattern final : public Dml::ObjectPattern {
public:
    std::set<const Por::View::Unit*> Chosen;
    const Por::View::Unit* Poison = nullptr;

    bool Matches(const Por::View::Unit& object) const override {
        if (&object == Poison)
            throw Common::Error(0x00FC7701, u"pattern fails", Common::LineTag());
        return Chosen.count(&object) != 0;
    }
};

// Records messages as described by its pool; answers StopAt-th (from 1) with true.
class RecordingConsumer final : public Async::ObjectConsumer<Dml::Message> {
public:
    explicit RecordingConsumer(UnitPool& pool) : Pool(pool) {}
    size_t StopAt = 0;

    bool Consume(const Dml::Message& message) override {
        std::lock_guard<std::mutex> lock(Guard);
        Seen.push_back(Pool.Describe(message));
        Arrived.notify_all();
        return StopAt != 0 && Seen.size() == StopAt;
    }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lock(Guard);
        return Seen;
    }
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(Guard);
        return Arrived.wait_for(lock, std::chrono::seconds(30),
                                [&] { return Seen.size() >= count; });
    }

private:
    UnitPool& Pool;
    std::mutex Guard;
    std::condition_variable Arrived;
    std::vector<std::string> Seen;
};

// Records the one result it gets, from any thread; a second completion fails the test.
class ResultHandler final : public Async::ActionHandler {
public:
    void Completed(const Common::Error& result) override {
        std::lock_guard<std::mutex> lock(Guard);
        EXPECT_FALSE(Result.has_value()) << "completed twice";
        Result = result;
        Done.notify_all();
    }
    std::optional<uint32_t> Code() {
        std::lock_guard<std::mutex> lock(Guard);
        if (!Result)
            return std::nullopt;
        return Result->GetCode();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(Guard);
        return Done.wait_for(lock, std::chrono::seconds(30), [&] { return Result.has_value(); });
    }

private:
    std::mutex Guard;
    std::condition_variable Done;
    std::optional<Common::Error> Result;
};

}  // namespace ServerTest
