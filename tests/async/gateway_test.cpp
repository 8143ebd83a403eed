// The gateway's order of service, cancellation, and how grants that follow releases made inside
// a granted handler are looped instead of nested.
#include "async/error.h"
#include "async/gateway.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One client of the gateway: its holder, its handler's outcome and the request job.
struct Client : Async::ActionHandler {
    // Counts the calls instead of noting that one happened, so that a request answered twice, say
    // by a grant and then a cancel, shows as 2.
    void Completed(const Common::Error& result) override {
        ++Calls;
        Code = result.GetCode();
    }
    Async::Gateway::FlagHolder Flag;
    std::shared_ptr<Async::Job> Job;
    int Calls = 0;
    // Differs from 0, the code of a grant, so a request still waiting cannot pass for a granted
    // one.
    uint32_t Code = 0xFFFFFFFF;
};

// Runs a script of words: "X1"/"S1" request an exclusive/shared passage for client 1, "R1"
// releases client 1's flag, "C1" cancels its request; after each word the clients holding a
// flag are compared with the expected set.
struct Step {
    std::string Word;
    // The complete set of holders after the word, not the change it makes: S2 with {1, 2} also
    // demands that client 1 still has its flag.
    std::set<int> Held;
};

// Turns the set into text so that a failed comparison prints the ids; {1, 2} becomes "1 2 ".
std::string Describe(const std::set<int>& held) {
    std::ostringstream out;
    for (int id : held)
        out << id << ' ';
    return out.str();
}

// Clients live in the caller's map, so a second script can continue where the first stopped. A C
// word needs an earlier X or S word for the same client, since it calls through the stored job.
void RunScript(Async::Gateway& gateway, std::map<int, Client>& clients,
               const std::vector<Step>& script) {
    for (const Step& step : script) {
        SCOPED_TRACE(step.Word);
        const int id = std::stoi(step.Word.substr(1));
        // The first mention of an id creates its client. Map elements do not move when others are
        // added, so the references to flags and handlers given to the gateway stay valid while
        // their requests wait.
        Client& client = clients[id];
        switch (step.Word[0]) {
        case 'X': client.Job = gateway.GetExclusivePassage(client.Flag, client); break;
        case 'S': client.Job = gateway.GetSharedPassage(client.Flag, client); break;
        case 'R': client.Flag.reset(); break;
        case 'C': client.Job->Cancel(); break;
        }
        // Looks at every client, not only the one named in the word, because one client's release
        // can hand the passage to others.
        std::set<int> held;
        for (auto& [key, c] : clients)
            if (c.Flag)
                held.insert(key);
        EXPECT_EQ(Describe(held), Describe(step.Held));
    }
}

// Requests are served in order of arrival, with neighbouring shared ones let in together. In the
// fourth case 1 holds while X2, S3, S4 and X5 wait: R1 admits 2, R2 admits 3 and 4 at once, and 5
// gets in only after both have left. In the fifth case cancelling X2 does not admit S3 behind it,
// although shared client 1 is the only holder; 3 and 4 enter when 1 leaves.
TEST(Gateway, OrderOfService) {
    const struct {
        const char* Name;
        std::vector<Step> Script;
    } cases[] = {
        {"exclusive on an open gateway is granted at once", {{"X1", {1}}, {"R1", {}}}},
        {"shared passages overlap until an exclusive one waits",
         {{"S1", {1}}, {"S2", {1, 2}}, {"X3", {1, 2}}, {"S4", {1, 2}}, {"R1", {2}}, {"R2", {3}},
          {"R3", {4}}, {"R4", {}}}},
        {"the last of three shared releases grants the queued exclusive",
         {{"S1", {1}}, {"S2", {1, 2}}, {"S3", {1, 2, 3}}, {"X4", {1, 2, 3}}, {"R2", {1, 3}},
          {"R1", {3}}, {"R3", {4}}}},
        {"exclusive, shared, shared, exclusive after an exclusive release",
         {{"X1", {1}}, {"X2", {1}}, {"S3", {1}}, {"S4", {1}}, {"X5", {1}}, {"R1", {2}},
          {"R2", {3, 4}}, {"R3", {4}}, {"R4", {5}}, {"R5", {}}}},
        {"a cancelled exclusive head holds shared requests back until the gateway opens",
         {{"S1", {1}}, {"X2", {1}}, {"S3", {1}}, {"C2", {1}}, {"S4", {1}}, {"R1", {3, 4}}}},
        {"cancelling after the grant leaves the flag held",
         {{"X1", {1}}, {"C1", {1}}, {"X2", {1}}, {"R1", {2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Async::Gateway gateway;
        std::map<int, Client> clients;
        RunScript(gateway, clients, c.Script);
        for (auto& [id, client] : clients) {
            client.Flag.reset();
            // Every handler is completed exactly once: granted, or cancelled while waiting.
            EXPECT_EQ(client.Calls, 1) << "client " << id;
        }
    }
}

TEST(Gateway, CancelledWaitingRequestGetsCanceledAndKeepsItsPlace) {
    Async::Gateway gateway;
    std::map<int, Client> clients;
    RunScript(gateway, clients, {{"X1", {1}}, {"X2", {1}}, {"X3", {1}}, {"C2", {1}}});
    EXPECT_EQ(clients[2].Code, Async::ErrorCode::Canceled);
    EXPECT_EQ(clients[3].Calls, 0);
    // The release has to pass over the cancelled request of client 2 and reach client 3. Client 2
    // must be neither completed a second time nor given a flag.
    RunScript(gateway, clients, {{"R1", {3}}});
    EXPECT_EQ(clients[2].Calls, 1);
    EXPECT_EQ(clients[2].Flag, nullptr);
    EXPECT_EQ(clients[3].Code, 0u);
    clients[3].Flag.reset();
}

TEST(Gateway, GrantedJobDescribesItsKind) {
    Async::Gateway gateway;
    Client exclusive, shared;
    exclusive.Job = gateway.GetExclusivePassage(exclusive.Flag, exclusive);
    EXPECT_EQ(exclusive.Calls, 1);
    EXPECT_EQ(exclusive.Job->Describe().Text, u"ASYNC: Gateway get exclusive passage job.");
    // This request has to wait behind the exclusive flag, so its job is described before the
    // grant, whereas the exclusive job was described after it.
    shared.Job = gateway.GetSharedPassage(shared.Flag, shared);
    EXPECT_EQ(shared.Job->Describe().Text, u"ASYNC: Gateway get shared passage job.");
    EXPECT_NE(exclusive.Job->GetID(), shared.Job->GetID());
    exclusive.Flag.reset();
    EXPECT_NE(shared.Flag, nullptr);
}

// The constructor taking a holder acquires the passage itself, so even a shared request has to
// wait until that flag is released.
TEST(Gateway, StartsHeldWhenMadeWithAHolder) {
    Async::Gateway::FlagHolder initial;
    Async::Gateway gateway(initial);
    ASSERT_NE(initial, nullptr);
    Client waiting;
    waiting.Job = gateway.GetSharedPassage(waiting.Flag, waiting);
    EXPECT_EQ(waiting.Calls, 0);
    // Release gives up the passage but leaves the flag object in its holder, which is why it can
    // be called again below.
    initial->Release();
    EXPECT_EQ(waiting.Calls, 1);
    initial->Release();  // a second release does nothing
    initial.reset();
    waiting.Flag.reset();
}

TEST(Gateway, HolderThatAlreadyHoldsAFlagIsReportedAndItsOldFlagReleased) {
    TestSupport::ExpectAssertions();
    Async::Gateway gateway;
    Client first, other;
    first.Job = gateway.GetExclusivePassage(first.Flag, first);
    other.Job = gateway.GetSharedPassage(other.Flag, other);
    EXPECT_EQ(other.Calls, 0);
    // Asking again into the holder that keeps the exclusive flag: the grant replaces it.
    Client again;
    // The holder is what matters here, not the handler: a new handler is passed with the holder
    // still in use. The request is reported but still queued behind the other shared one, so
    // neither handler has been called yet.
    auto job = gateway.GetSharedPassage(first.Flag, again);
    EXPECT_NE(TestSupport::AssertionLog().find("Gateway flag is already acquired."),
              std::string::npos);
    EXPECT_EQ(again.Calls, 0);
    first.Flag.reset();
    EXPECT_EQ(other.Calls, 1);
    other.Flag.reset();
}

// Neither the waiting request nor the held flag may depend on the Gateway object's lifetime.
// Destruction completes no handler, and the later release through the surviving flag still has to
// find and grant the waiter.
TEST(Gateway, DestroyingTheGatewayLeavesWaitersWaitingForTheRelease) {
    Client holder, waiter;
    {
        Async::Gateway gateway;
        holder.Job = gateway.GetExclusivePassage(holder.Flag, holder);
        waiter.Job = gateway.GetExclusivePassage(waiter.Flag, waiter);
    }
    EXPECT_EQ(waiter.Calls, 0);
    holder.Flag.reset();
    EXPECT_EQ(waiter.Calls, 1);
    waiter.Flag.reset();
}

// Each handler releases its flag inside Completed; the depth counter shows whether the next
// grant ran nested inside it.
struct ReleasingClient : Async::ActionHandler {
    void Completed(const Common::Error& result) override {
        ++*Depth;
        *MaxDepth = std::max(*MaxDepth, *Depth);
        ++Calls;
        // Must come before the depth is lowered: a grant made directly from this reset would enter
        // the next client's handler with the depth at 2.
        Flag.reset();
        --*Depth;
    }
    Async::Gateway::FlagHolder Flag;
    std::shared_ptr<Async::Job> Job;
    int* Depth = nullptr;
    int* MaxDepth = nullptr;
    int Calls = 0;
};

TEST(Gateway, ReleasesInsideHandlersAreServedByTheLoop) {
    Async::Gateway gateway;
    Async::Gateway::FlagHolder first;
    struct Plain : Async::ActionHandler {
        void Completed(const Common::Error&) override {}
    } plain;
    auto firstJob = gateway.GetExclusivePassage(first, plain);
    int depth = 0, maxDepth = 0;
    // Sized once and never grown, since the gateway keeps references to the elements. With nested
    // grants, 2000 clients would also pile up that many handler calls on the stack.
    std::vector<ReleasingClient> clients(2000);
    for (size_t i = 0; i < clients.size(); ++i) {
        auto& client = clients[i];
        client.Depth = &depth;
        client.MaxDepth = &maxDepth;
        // The depth pointers are set first because a granted handler uses them. The kinds repeat
        // as shared, exclusive, exclusive, so the loop has to serve changes between both kinds.
        client.Job = i % 3 == 0 ? gateway.GetSharedPassage(client.Flag, client)
                                : gateway.GetExclusivePassage(client.Flag, client);
    }
    first.reset();
    for (const auto& client : clients)
        ASSERT_EQ(client.Calls, 1);
    EXPECT_EQ(maxDepth, 1);
}

}  // namespace
