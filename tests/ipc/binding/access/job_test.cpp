// Remote-call jobs and conversations against the loopback peer's conversation layer over real
// loopback connections, the client request dispatcher and the progress component, and the
// per-thread credentials callbacks.
#include "common/password_callback.h"
#include "common/thread_pool.h"
#include "file/dir.h"
#include "network/discovery/computer_browser.h"
#include "ipc/binding/access/answer_watch.h"
#include "ipc/binding/access/callbacks.h"
#include "ipc/binding/access/dispatcher.h"
#include "ipc/conversation/progress.h"
#include "ipc/binding/access/job_test_util.h"
#include "ipc/binding/access/stub_directory.h"
#include "serialize/xml_packet_deserializer.h"
#include "support/assertion_guard.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using JobTest::RecordingHandler;
using JobTest::Stand;
using LoopbackPeer::Misbehaviour;

TEST(ConversationTest, RequestIdsWrapPastZeroToOne) {
    EXPECT_EQ(Communication::NextRequestIdAfter(0), 1u);
    EXPECT_EQ(Communication::NextRequestIdAfter(41), 42u);
    EXPECT_EQ(Communication::NextRequestIdAfter(~uint64_t(0)), 1u);
}

// A conversation of its own over a connection to the peer.
std::unique_ptr<Communication::Conversation> Open(Stand& stand) {
    std::unique_ptr<Connectivity::Connection> connection;
    EXPECT_TRUE(stand.Connector->Connect(connection, 0, 0).IsSuccess());
    return stand.Factory->CreateConversation(std::move(connection));
}

class ReplyRecorder final : public Communication::RequestHandler {
public:
    void OnReplyReceived(Communication::Conversation&, const uint64_t& replyRequestID,
                         Communication::ReplyMessage& reply) override {
        std::lock_guard<std::mutex> held(Lock);
        ReplyIds.push_back(replyRequestID);
        Errors.push_back(reply.GetError());
        Changed.notify_all();
    }
    void OnError(const Common::Error&) override {}
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> held(Lock);
        return Changed.wait_for(held, std::chrono::seconds(10),
                                [&] { return ReplyIds.size() >= count; });
    }
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<uint64_t> ReplyIds;
    std::vector<Common::Error> Errors;
};

TEST(ConversationTest, RequestsRepliesAndCloses) {
    Stand stand;
    auto conversation = Open(stand);
    auto& inner = static_cast<Communication::ConversationInner&>(*conversation);
    ASSERT_EQ(inner.GetState(), Communication::StateOpen);
    auto recorder = std::make_shared<ReplyRecorder>();
    unsigned serviceID = 0;
    auto request = ServiceManagement::CreateGetServiceIDRequest(serviceID);
    // The peer answers the first request (id 1): RequestID 0, the id answered as parent.
    EXPECT_EQ(conversation->SendRequest(*request, recorder, 0), 1u);
    ASSERT_TRUE(recorder->WaitFor(1));
    EXPECT_EQ(recorder->ReplyIds[0], 0u);
    // The request handler goes right after it delivered the reply.
    for (int i = 0; i < 1000 && inner.GetPendingRequestCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(inner.GetPendingRequestCount(), 0u);

    // A request the peer holds stays pending; Close stops it, sends one close (Kind 2) and the
    // close reply makes the conversation Closed; the held reply is then dropped.
    LoopbackPeer::ConversationKnobs knobs;
    knobs.Mode = Misbehaviour::Hold;
    stand.Conversations.SetKnobs(knobs);
    EXPECT_EQ(conversation->SendRequest(*request, recorder, 0), 2u);
    ASSERT_TRUE(stand.Conversations.WaitForRequests(2));
    EXPECT_EQ(inner.GetPendingRequestCount(), 1u);
    conversation->Close();
    EXPECT_EQ(inner.GetState(), Communication::StateClosing);
    // The peer reads one packet at a time: the held reply goes first, then the close answer.
    stand.Conversations.Release();
    for (int i = 0; i < 1000 && inner.GetState() != Communication::StateClosed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(inner.GetState(), Communication::StateClosed);
    // Sending on a closed conversation sends nothing and leaves no handler.
    EXPECT_EQ(conversation->SendRequest(*request, recorder, 0), 0u);
    EXPECT_EQ(inner.GetPendingRequestCount(), 1u);  // the stopped one stays until the end
    EXPECT_EQ(recorder->ReplyIds.size(), 1u);
}

TEST(ConversationTest, SendOnStoppedOrClosingSendsNothing) {
    Stand stand;
    unsigned serviceID = 0;
    auto request = ServiceManagement::CreateGetServiceIDRequest(serviceID);
    auto recorder = std::make_shared<ReplyRecorder>();
    {
        // Closing: Close without pending requests sends nothing and stays Closing.
        auto conversation = Open(stand);
        auto& inner = static_cast<Communication::ConversationInner&>(*conversation);
        conversation->Close();
        EXPECT_EQ(inner.GetState(), Communication::StateClosing);
        EXPECT_EQ(conversation->SendRequest(*request, recorder, 0), 0u);
        EXPECT_FALSE(conversation->SendCancel(1, recorder));
        EXPECT_EQ(inner.GetPendingRequestCount(), 0u);
    }
    {
        // Stopped: the peer ends the stream.
        LoopbackPeer::ConversationKnobs knobs;
        knobs.Mode = Misbehaviour::DropConnection;
        stand.Conversations.SetKnobs(knobs);
        auto conversation = Open(stand);
        auto& inner = static_cast<Communication::ConversationInner&>(*conversation);
        conversation->SendRequest(*request, recorder, 0);
        for (int i = 0; i < 1000 && inner.GetState() != Communication::StateStopped; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(inner.GetState(), Communication::StateStopped);
        const size_t pending = inner.GetPendingRequestCount();
        EXPECT_EQ(conversation->SendRequest(*request, recorder, 0), 0u);
        EXPECT_EQ(inner.GetPendingRequestCount(), pending);
    }
}

// Holds the peer's request inside OnRequest until the test lets it go.
class HoldingHandler final : public Communication::ConversationHandler {
public:
    void OnRequest(Communication::Conversation& conversation, const uint64_t&,
                   Communication::RequestMessage&, const uint64_t&) override {
        std::unique_lock<std::mutex> held(Lock);
        Inside = true;
        Changed.notify_all();
        Changed.wait(held, [this] { return Go; });
        // The conversation is still whole although its proxy has gone.
        SeenId = conversation.GetID();
        Done = true;
        Changed.notify_all();
    }
    void OnClose(const Common::Guid&) override {}
    void OnCancel(const Common::Guid&, const uint64_t&, const uint64_t&) override {}
    void OnError(const Common::Error&) override {}
    std::mutex Lock;
    std::condition_variable Changed;
    bool Inside = false, Go = false, Done = false;
    Common::Guid SeenId{};
};

TEST(ConversationTest, DestroyingTheProxyDuringACallbackFinishesTheCallbackFirst) {
    Stand stand;
    HoldingHandler handler;
    auto conversation = Open(stand);
    const Common::Guid id = conversation->GetID();
    conversation->SetHandler(&handler);
    LoopbackPeer::ConnectivityLayer* link = nullptr;
    for (int i = 0; i < 1000 && !(link = stand.Conversations.Latest()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(link, nullptr);
    link->Send(1, 1, LoopbackPeer::ConversationPacket(5, 0, 0, LoopbackPeer::ProgressesRequest(1, "")));
    {
        std::unique_lock<std::mutex> held(handler.Lock);
        ASSERT_TRUE(handler.Changed.wait_for(held, std::chrono::seconds(10),
                                             [&] { return handler.Inside; }));
    }
    conversation.reset();  // the receive thread still holds it
    {
        std::lock_guard<std::mutex> held(handler.Lock);
        handler.Go = true;
    }
    handler.Changed.notify_all();
    std::unique_lock<std::mutex> held(handler.Lock);
    ASSERT_TRUE(handler.Changed.wait_for(held, std::chrono::seconds(10),
                                         [&] { return handler.Done; }));
    EXPECT_EQ(handler.SeenId, id);
}

struct JobCase {
    const char* Name;
    Misbehaviour Mode;
    uint32_t Code;        // of the run's result
    uint32_t CauseCode;   // of its cause
    int ShortReply = -1;  // not -1: the reply is only this many bytes of its conversation packet
    bool WrongStructure = false;  // the reply carries another call's element
    const char* Text = nullptr;   // the message of the result's cause (of the result when it
                                  // has none) begins so
};

TEST(JobTest, OutcomesAgainstThePeer) {
    const JobCase cases[] = {
        {"answered", Misbehaviour::None, 0, 0},
        {"short packet dropped, then answered", Misbehaviour::ShortPacket, 0, 0},
        {"answered twice", Misbehaviour::AnswerTwice, 0, 0},
        {"connection dropped", Misbehaviour::DropConnection, Binding::ErrorRequestFailed,
         Communication::ErrorDisconnected},
        {"closed in the reply", Misbehaviour::CloseAfterBytes, Binding::ErrorRequestFailed,
         Communication::ErrorDisconnected},
        {"a reply naming another request", Misbehaviour::OtherParent, Binding::ErrorRequestFailed,
         Communication::ErrorProtocol},
        // A reply that cannot be read fails the call at once, saying so, while the peer keeps
        // the connection open.
        {"an empty reply", Misbehaviour::None, Binding::ErrorRequestFailed,
         Communication::ErrorProtocol, 0, false,
         "Protocol error: the reply to request 1 was shorter than its header (0 of 65 bytes)."},
        {"a reply of 10 bytes", Misbehaviour::None, Binding::ErrorRequestFailed,
         Communication::ErrorProtocol, 10, false,
         "Protocol error: the reply to request 1 was shorter than its header (10 of 65 bytes)."},
        {"a reply that is only a header", Misbehaviour::None, Binding::ErrorRequestFailed,
         Communication::ErrorProtocol, 57, false,
         "Protocol error: the reply to request 1 was shorter than its header (57 of 65 bytes)."},
        {"a reply cut inside its body", Misbehaviour::None, Binding::ErrorRequestFailed,
         Communication::ErrorProtocol, 70, false,
         "Protocol error: the reply to request 1 is shorter than its header announces (70 "
         "bytes)."},
        {"a reply of the wrong structure", Misbehaviour::None, Binding::ErrorRequestFailed,
         Communication::ErrorProtocol, -1, true,
         "Protocol error: the peer sent a reply of the wrong structure to "},
    };
    // A call that went on waiting after a reply it could not read would end by this bound.
    struct BoundGuard {
        BoundGuard() { Binding::SetAnswerWaitBound(std::chrono::milliseconds(20000)); }
        ~BoundGuard() { Binding::SetAnswerWaitBound(std::chrono::milliseconds(0)); }
    } bound;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Stand stand;
        LoopbackPeer::ConversationKnobs knobs;
        knobs.Mode = c.Mode;
        knobs.CloseBytes = 40;
        if (c.ShortReply >= 0) {
            knobs.ShortReplyAtRequest = 1;
            knobs.ShortReplyBytes = size_t(c.ShortReply);
        }
        if (c.WrongStructure)
            knobs.WrongStructureAtRequest = 1;
        stand.Conversations.SetKnobs(knobs);
        const auto start = std::chrono::steady_clock::now();
        unsigned serviceID = 0;
        auto job = stand.Job(ServiceManagement::CreateGetServiceIDRequest(serviceID));
        RecordingHandler handler;
        const Common::Error result = job->Run(&handler);
        EXPECT_EQ(result.GetCode(), c.Code);
        EXPECT_EQ(result.GetSubError().GetCode(), c.CauseCode);
        if (c.Text) {
            const Common::Error named =
                result.GetCode() == Binding::ErrorRequestFailed ? result.GetSubError() : result;
            const std::string message = Common::ToUtf8(named.GetMessage());
            EXPECT_EQ(message.rfind(c.Text, 0), 0u) << message;
            // At once: far below the bound a call waiting on would take.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        }
        if (c.Code == 0) {
            EXPECT_EQ(serviceID, stand.Peer.ServiceId);
        }
        // A connection that ends while the run is still sending fails the start: the run
        // returns the failure and the handler hears nothing. Otherwise the handler hears it.
        const auto events = handler.Events();
        if (c.Code == 0 || !events.empty()) {
            ASSERT_GE(events.size(), 2u);
            EXPECT_EQ(events.back(), "finished");
            EXPECT_EQ(events[events.size() - 2], c.Code == 0 ? "succeeded" : "failed");
        }
        // The request carried the job id.
        auto ids = stand.Conversations.JobIds();
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(ids[0], Common::GuidToText(job->GetID()));
    }
}

TEST(JobTest, CancelAndStateRules) {
    Stand stand;
    unsigned serviceID = 0;
    auto job = stand.Job(ServiceManagement::CreateGetServiceIDRequest(serviceID));
    // Idle: nothing to cancel; no conversation for a cancel request.
    EXPECT_EQ(job->Cancel().GetCode(), Binding::ErrorAlreadyStopped);
    EXPECT_EQ(job->Cancel().GetMessage(),
              u"Cannot cancel processing requests that have already been stopped.");
    LoopbackPeer::ConversationKnobs knobs;
    knobs.Mode = Misbehaviour::NeverAnswer;
    stand.Conversations.SetKnobs(knobs);
    RecordingHandler handler;
    ASSERT_TRUE(job->RunAsync(&handler).IsSuccess());
    ASSERT_TRUE(handler.WaitFor("started"));
    EXPECT_EQ(job->RunAsync(&handler).GetCode(), Binding::ErrorAlreadyProcessing);
    EXPECT_TRUE(job->Cancel().IsSuccess());
    EXPECT_EQ(handler.Failure.GetCode(), Binding::ErrorCanceled);
    EXPECT_EQ(handler.Failure.GetMessage(), u"The request processing operation has been canceled.");
    const Common::Error again = job->Run(nullptr);
    EXPECT_EQ(again.GetCode(), Binding::ErrorCanceled);
}

// A peer that does not answer (it holds the reply, sends a close or a cancel of its own
// instead): the call ends by the test's cancel, once, whether it runs asynchronously or its
// caller waits in Run, reading the connection itself (the cancel wakes it).
TEST(JobTest, UnansweredCallsEndByTheirCancel) {
    for (const bool waiting : {false, true})
    for (Misbehaviour mode : {Misbehaviour::Hold, Misbehaviour::SendClose, Misbehaviour::SendCancel}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + (waiting ? " in Run" : " async"));
        Stand stand;
        LoopbackPeer::ConversationKnobs knobs;
        knobs.Mode = mode;
        stand.Conversations.SetKnobs(knobs);
        unsigned serviceID = 0;
        auto job = stand.Job(ServiceManagement::CreateGetServiceIDRequest(serviceID));
        RecordingHandler handler;
        Common::Error result;
        std::thread runner;
        if (waiting) {
            runner = std::thread([&] { result = job->Run(&handler); });
            ASSERT_TRUE(handler.WaitFor("started"));
        } else {
            ASSERT_TRUE(job->RunAsync(&handler).IsSuccess());
        }
        ASSERT_TRUE(stand.Conversations.WaitForRequests(1));
        if (mode == Misbehaviour::SendClose) {
            // The client answers the peer's close.
            ASSERT_TRUE(stand.Conversations.WaitForClientReplies(1));
        }
        EXPECT_TRUE(job->Cancel().IsSuccess());
        if (waiting) {
            runner.join();
            EXPECT_EQ(result.GetCode(), Binding::ErrorCanceled);
        }
        EXPECT_EQ(handler.Events(), (std::vector<std::string>{"started", "failed", "finished"}));
        EXPECT_EQ(handler.Failure.GetCode(), Binding::ErrorCanceled);
        stand.Conversations.Release();
    }
}

// With an answer-wait bound, a peer that takes the request and then sends nothing fails the call
// once the bound has passed, whether the caller waits in Run (reading the connection itself) or
// the call runs asynchronously: the cause names the peer and the bound. Several silent calls at
// once all end, each on its own connection.
TEST(JobTest, SilentPeerFailsTheCallAfterTheBound) {
    struct BoundGuard {
        BoundGuard() { Binding::SetAnswerWaitBound(std::chrono::milliseconds(300)); }
        ~BoundGuard() { Binding::SetAnswerWaitBound(std::chrono::milliseconds(0)); }
    } bound;
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "in Run" : "async");
        Stand stand;
        LoopbackPeer::ConversationKnobs knobs;
        knobs.Mode = Misbehaviour::Hold;
        stand.Conversations.SetKnobs(knobs);
        constexpr size_t calls = 3;
        unsigned serviceIDs[calls] = {};
        std::vector<std::unique_ptr<JobManagement::Job>> jobs;
        std::vector<std::unique_ptr<RecordingHandler>> handlers;
        std::vector<Common::Error> results(calls);
        std::vector<std::thread> runners;
        // Running calls read their job and handler: the vectors never move.
        jobs.reserve(calls);
        handlers.reserve(calls);
        for (size_t i = 0; i < calls; ++i) {
            jobs.push_back(stand.Job(ServiceManagement::CreateGetServiceIDRequest(serviceIDs[i])));
            handlers.push_back(std::make_unique<RecordingHandler>());
            if (waiting) {
                runners.emplace_back([&, i] { results[i] = jobs[i]->Run(handlers[i].get()); });
            } else {
                ASSERT_TRUE(jobs[i]->RunAsync(handlers[i].get()).IsSuccess());
            }
        }
        for (size_t i = 0; i < calls; ++i) {
            ASSERT_TRUE(handlers[i]->WaitFor("finished", 60000)) << i;
            EXPECT_EQ(handlers[i]->Events(),
                      (std::vector<std::string>{"started", "failed", "finished"}));
            const Common::Error& failure = handlers[i]->Failure;
            EXPECT_EQ(failure.GetCode(), Binding::ErrorRequestFailed);
            const Common::Error cause = failure.GetSubError();
            EXPECT_EQ(cause.GetCode(), Binding::ErrorNoAnswerFromPeer);
            EXPECT_EQ(cause.GetMessage(),
                      u"no answer from 127.0.0.1:" +
                          Common::FromUtf8(std::to_string(stand.Conversations.GetPort())) +
                          u" for 1 s");
        }
        for (std::thread& runner : runners)
            runner.join();
        if (waiting) {
            for (const Common::Error& result : results)
                EXPECT_EQ(result.GetCode(), Binding::ErrorRequestFailed);
        }
        stand.Conversations.Release();
    }
}

// The bound is the call's own reply's: a peer that announces the reply and sends it a byte at a
// time, or one that never answers the call while replies under other request ids keep coming,
// keeps the connection busy all along, and yet the call fails about one bound after the send,
// with a cause that names what happened. Both in Run (the caller reads) and asynchronously.
TEST(JobTest, ACallIsBoundedByItsOwnReply) {
    static constexpr int boundMs = 500;
    struct BoundGuard {
        BoundGuard() { Binding::SetAnswerWaitBound(std::chrono::milliseconds(boundMs)); }
        ~BoundGuard() { Binding::SetAnswerWaitBound(std::chrono::milliseconds(0)); }
    } bound;
    struct Row {
        const char* Name;
        LoopbackPeer::ReplyFate Fate;
        std::string Text;  // the cause's message begins so
    };
    LoopbackPeer::ReplyFate drip;
    drip.DripMs = 20;
    LoopbackPeer::ReplyFate others;
    others.OthersEveryMs = 20;
    const Row rows[] = {
        {"the reply dripped byte by byte", drip, "the reply from 127.0.0.1:"},
        {"replies for other request ids only", others, "no answer from 127.0.0.1:"},
    };
    for (const Row& row : rows)
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(std::string(row.Name) + (waiting ? " in Run" : " async"));
        Stand stand;
        const LoopbackPeer::ReplyFate fate = row.Fate;
        stand.Conversations.SetReplyHook(
            [fate](const LoopbackPeer::ReceivedRequest&, std::string&) { return fate; });
        unsigned serviceID = 0;
        auto job = stand.Job(ServiceManagement::CreateGetServiceIDRequest(serviceID));
        RecordingHandler handler;
        Common::Error result;
        std::thread runner;
        const auto start = std::chrono::steady_clock::now();
        if (waiting)
            runner = std::thread([&] { result = job->Run(&handler); });
        else
            ASSERT_TRUE(job->RunAsync(&handler).IsSuccess());
        ASSERT_TRUE(handler.WaitFor("finished", 20000));
        const auto took = std::chrono::steady_clock::now() - start;
        if (runner.joinable())
            runner.join();
        // About one bound; the margin is for a loaded machine, far below the seconds the peer
        // would keep the call alive by its traffic.
        EXPECT_LT(took, std::chrono::milliseconds(boundMs) + std::chrono::milliseconds(2000));
        EXPECT_GE(took, std::chrono::milliseconds(boundMs));
        EXPECT_EQ(handler.Events(), (std::vector<std::string>{"started", "failed", "finished"}));
        EXPECT_EQ(handler.Failure.GetCode(), Binding::ErrorRequestFailed);
        const Common::Error cause = handler.Failure.GetSubError();
        EXPECT_EQ(cause.GetCode(), Binding::ErrorNoAnswerFromPeer);
        const std::string message = Common::ToUtf8(cause.GetMessage());
        EXPECT_EQ(message.rfind(row.Text, 0), 0u) << message;
        if (waiting) {
            EXPECT_EQ(result.GetCode(), Binding::ErrorRequestFailed);
        }
    }
}

// A run reads its own connection while it waits: the reply reaches the handler on the thread
// of Run, not through a receive thread.
TEST(JobTest, ARunReadsItsOwnConnection) {
    struct ThreadRecordingHandler : RecordingHandler {
        void OnSucceeded() override {
            SucceededOn = std::this_thread::get_id();
            RecordingHandler::OnSucceeded();
        }
        std::thread::id SucceededOn;
    };
    Stand stand;
    unsigned serviceID = 0;
    auto job = stand.Job(ServiceManagement::CreateGetServiceIDRequest(serviceID));
    ThreadRecordingHandler handler;
    EXPECT_TRUE(job->Run(&handler).IsSuccess());
    EXPECT_EQ(handler.SucceededOn, std::this_thread::get_id());
    // A second run of the same job reads its new connection the same way.
    EXPECT_TRUE(job->Run(&handler).IsSuccess());
    EXPECT_EQ(serviceID, stand.Peer.ServiceId);
}

TEST(JobTest, CancelAsyncWithoutConversationIsRefused) {
    Stand stand;
    // 271 has the cancel feature.
    auto interfaces = std::make_shared<Binding::InterfaceList>(stand.Peer.Schema);
    for (auto& entry : *interfaces)
        if (entry.ID == 221)
            entry.Features = 1;
    unsigned serviceID = 0;
    auto job = Binding::CreateJob(ServiceManagement::CreateGetServiceIDRequest(serviceID),
                                  stand.Connector, stand.Factory, interfaces);
    EXPECT_EQ(job->CancelAsync().GetCode(), Binding::ErrorCancelNotSent);
    auto plain = stand.Job(ServiceManagement::CreateGetServiceIDRequest(serviceID));
    EXPECT_EQ(plain->CancelAsync().GetCode(), Binding::ErrorCancelNotSupported);
}

TEST(JobTest, VersionsFromTheInterfaceList) {
    struct Case {
        uint32_t MinVersion, Version, Code;
        uint64_t Sent;
    } cases[] = {{1, 2, Binding::ErrorVersionNotSupported, 0}, {4, 9, 0, 5}};
    for (const auto& c : cases) {
        Stand stand;
        for (auto& entry : *stand.Interfaces)
            if (entry.ID == 221) {
                entry.MinVersion = c.MinVersion;
                entry.Version = c.Version;
            }
        unsigned serviceID = 0;
        auto job = stand.Job(ServiceManagement::CreateGetServiceIDRequest(serviceID));
        const Common::Error result = job->Run(nullptr);
        EXPECT_EQ(result.GetCode(), c.Code);
        if (c.Code == 0) {
            auto requests = stand.Conversations.Requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].Version, c.Sent);
        }
    }
    Stand stand;
    stand.Interfaces->clear();
    unsigned serviceID = 0;
    auto job = stand.Job(ServiceManagement::CreateGetServiceIDRequest(serviceID));
    const Common::Error missing = job->Run(nullptr);
    EXPECT_EQ(missing.GetCode(), Binding::ErrorComponentNotFound);
    EXPECT_EQ(missing.GetMessage(), u"Cannot find a component with ID '221'.");
}

// A conversation factory whose conversations throw from SendRequest, as a message that cannot
// take the peer's connectivity version does.
class ThrowingFactory final : public Communication::ConversationFactory {
public:
    explicit ThrowingFactory(std::shared_ptr<Communication::ConversationFactory> inner)
        : Inner(std::move(inner)) {}
    std::unique_ptr<Communication::Conversation> CreateConversation(
        std::unique_ptr<Connectivity::Connection> connection) override {
        return CreateConversation(std::move(connection), nullptr);
    }
    std::unique_ptr<Communication::Conversation> CreateConversation(
        std::unique_ptr<Connectivity::Connection> connection,
        Communication::ConversationHandler* handler) override {
        auto made = Inner->CreateConversation(std::move(connection), handler);
        if (!Throw)
            return made;
        class Throwing final : public Communication::Conversation {
        public:
            explicit Throwing(std::unique_ptr<Communication::Conversation> inner)
                : Inner(std::move(inner)) {}
            void Close() override { Inner->Close(); }
            const Common::Guid& GetID() override { return Inner->GetID(); }
            uint64_t GetTag() override { return Inner->GetTag(); }
            void SetHandler(Communication::ConversationHandler* h) override { Inner->SetHandler(h); }
            uint64_t SendRequest(Binding::Request&, const std::weak_ptr<Communication::RequestHandler>&,
                                 const uint64_t&) override {
                Common::ThrowError(Common::Error(Communication::ErrorUnsupportedConnectivityVersion,
                                                 COMMON_LINE_TAG));
            }
            void SendReply(Communication::ReplyMessage& r, const uint64_t& id) override {
                Inner->SendReply(r, id);
            }
            bool SendCancel(const uint64_t& id,
                            const std::weak_ptr<Communication::RequestHandler>& h) override {
                return Inner->SendCancel(id, h);
            }

        private:
            std::unique_ptr<Communication::Conversation> Inner;
        };
        return std::make_unique<Throwing>(std::move(made));
    }
    bool Throw = true;

private:
    std::shared_ptr<Communication::ConversationFactory> Inner;
};

// A connector that holds each connect until the test lets it go.
class HeldConnector final : public Binding::Connector::Base {
public:
    explicit HeldConnector(uint16_t port) : Inner(port) {}
    Common::Error Connect(std::unique_ptr<Connectivity::Connection>& connection,
                          Binding::CredentialsProvider* provider,
                          Binding::SecurityContext* context) override {
        {
            std::unique_lock<std::mutex> held(Lock);
            Waiting = true;
            Changed.notify_all();
            Changed.wait(held, [&] { return Released; });
        }
        return Inner.Connect(connection, provider, context);
    }
    Binding::Connector::ConnectionInfo GetConnectionInfo() override { return {}; }
    void MarkConnectionLost() override {}
    bool HasNoCredentials() override { return true; }
    void SetCredentials(const Common::String&, const Common::String&) override {}

    // Waits until a connect is held.
    bool WaitForConnect() {
        std::unique_lock<std::mutex> held(Lock);
        return Changed.wait_for(held, std::chrono::seconds(10), [&] { return Waiting; });
    }
    void Release() {
        std::lock_guard<std::mutex> held(Lock);
        Released = true;
        Changed.notify_all();
    }

private:
    LoopbackPeer::TestConnector Inner;
    std::mutex Lock;
    std::condition_variable Changed;
    bool Waiting = false;
    bool Released = false;
};

// The calls in flight (what the line of an interrupted run tells): a job is among them from its
// start on, its request not sent while it connects and sent once it has gone out; once the call
// ended (its answer, a failed send, a cancel) or the job went, it is not.
TEST(JobTest, CallsInFlightFollowTheJob) {
    const auto listed = [] {
        std::string text;
        for (const Binding::CallInFlight& call : Binding::ListCallsInFlight())
            text += call.Call + (call.Sent ? " sent;" : " not sent;");
        return text;
    };
    const std::string call = "ServiceManager.GetServiceID";
    {
        Stand stand;
        LoopbackPeer::ConversationKnobs knobs;
        knobs.Mode = Misbehaviour::Hold;
        stand.Conversations.SetKnobs(knobs);
        auto connector = std::make_shared<HeldConnector>(stand.Conversations.GetPort());
        unsigned serviceID = 0;
        auto job = Binding::CreateJob(ServiceManagement::CreateGetServiceIDRequest(serviceID),
                                      connector, stand.Factory, stand.Interfaces);
        EXPECT_EQ(listed(), "");
        RecordingHandler handler;
        std::thread runner([&] { EXPECT_TRUE(job->RunAsync(&handler).IsSuccess()); });
        ASSERT_TRUE(connector->WaitForConnect());
        EXPECT_EQ(listed(), call + " not sent;");
        connector->Release();
        runner.join();
        ASSERT_TRUE(stand.Conversations.WaitForRequests(1));
        EXPECT_EQ(listed(), call + " sent;");
        EXPECT_TRUE(job->Cancel().IsSuccess());
        ASSERT_TRUE(handler.WaitFor("finished"));
        EXPECT_EQ(listed(), "");
        stand.Conversations.Release();
    }
    {
        Stand stand;
        unsigned serviceID = 0;
        auto job = stand.Job(ServiceManagement::CreateGetServiceIDRequest(serviceID));
        RecordingHandler handler;
        EXPECT_TRUE(job->Run(&handler).IsSuccess());
        EXPECT_EQ(listed(), "");
        auto factory = std::make_shared<ThrowingFactory>(stand.Factory);
        auto throwing = Binding::CreateJob(ServiceManagement::CreateGetServiceIDRequest(serviceID),
                                           stand.Connector, factory, stand.Interfaces);
        EXPECT_FALSE(throwing->Run(&handler).IsSuccess());
        EXPECT_EQ(listed(), "");
    }
    EXPECT_EQ(listed(), "");
}

TEST(JobTest, ThrowingSendReturnsTheErrorAndLeavesTheJobIdle) {
    Stand stand;
    auto factory = std::make_shared<ThrowingFactory>(stand.Factory);
    unsigned serviceID = 0;
    auto job = Binding::CreateJob(ServiceManagement::CreateGetServiceIDRequest(serviceID),
                                  stand.Connector, factory, stand.Interfaces);
    RecordingHandler handler;
    EXPECT_EQ(job->RunAsync(&handler).GetCode(), Communication::ErrorUnsupportedConnectivityVersion);
    auto& impl = static_cast<Binding::JobProxyImpl&>(*job).GetJob();
    EXPECT_EQ(impl.GetState(), Binding::JobImpl::Idle);
    factory->Throw = false;
    EXPECT_TRUE(job->Run(&handler).IsSuccess());
    EXPECT_EQ(serviceID, stand.Peer.ServiceId);
}

TEST(DispatcherTest, ProgressAndCallbackReachTheJobsHandler) {
    Core::GetClientDispatcher();
    Stand stand;
    LoopbackPeer::ConversationKnobs knobs;
    knobs.SendProgress = true;
    knobs.SendCallback = true;
    knobs.Progress.Total = 10;
    knobs.Progress.Current = 4;
    knobs.Progress.Message = u"copying";
    knobs.Progress.ApplicationData = {'a', 'b'};
    knobs.Progress.Timestamp = 1234567;
    knobs.CallbackArguments = {{"k", u"v"}};
    stand.Conversations.SetKnobs(knobs);
    unsigned serviceID = 0;
    auto job = stand.Job(ServiceManagement::CreateGetServiceIDRequest(serviceID));
    RecordingHandler handler;
    ASSERT_TRUE(job->Run(&handler).IsSuccess());
    ASSERT_EQ(handler.Progresses.size(), 1u);
    const Core::Progress& got = handler.Progresses[0];
    EXPECT_EQ(got.Total, 10u);
    EXPECT_EQ(got.Current, 4u);
    EXPECT_EQ(got.Message, u"copying");
    EXPECT_EQ(got.ApplicationData, (std::vector<char>{'a', 'b'}));
    EXPECT_EQ(got.Timestamp, 1234567u);
    ASSERT_EQ(handler.Callbacks.size(), 1u);
    EXPECT_EQ(handler.Callbacks[0], knobs.CallbackArguments);
    // Both were answered with success.
    ASSERT_TRUE(stand.Conversations.WaitForClientReplies(2));
    EXPECT_EQ(Core::GetProgresses()->GetHandlerCount(), 0u);
}

// The dispatcher's answers to malformed requests, through a conversation of the test's own.
TEST(DispatcherTest, RefusesBadHeadersAndIgnoresUnknownComponents) {
    Stand stand;
    auto conversation = Open(stand);
    conversation->SetHandler(&Core::GetClientDispatcher());
    ASSERT_TRUE(stand.Conversations.WaitForRequests(0));
    // Wait until the peer side of this connection exists.
    LoopbackPeer::ConnectivityLayer* link = nullptr;
    for (int i = 0; i < 1000 && !(link = stand.Conversations.Latest()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(link, nullptr);
    auto message = [](uint32_t component, const std::string& body) {
        std::string out;
        const uint32_t method = 1;
        const uint64_t version = 1;
        out.append(reinterpret_cast<const char*>(&component), 4);
        out.append(reinterpret_cast<const char*>(&method), 4);
        out.append(reinterpret_cast<const char*>(&version), 8);
        return out + body;
    };
    link->Send(1, 1, LoopbackPeer::ConversationPacket(11, 0, 0, message(187, "\x6C\x4B\x01\x00\x01\x00")));
    link->Send(1, 2, LoopbackPeer::ConversationPacket(12, 0, 0, message(186, std::string("\x6C\x4B\x02\x00\x01\x00", 6))));
    link->Send(1, 3, LoopbackPeer::ConversationPacket(13, 0, 0, message(186, "\x6C\x4B")));
    // Packets are served in order: once 12 and 13 are answered, 11 was passed over.
    ASSERT_TRUE(stand.Conversations.WaitForClientReplies(2));
    const auto replies = stand.Conversations.ClientReplies();
    ASSERT_EQ(replies.size(), 2u);
    for (size_t i = 0; i < replies.size(); ++i) {
        uint64_t parent = 0;
        memcpy(&parent, replies[i].data() + 8, 8);
        EXPECT_EQ(parent, 12u + i);
        std::vector<uint8_t> bytes(replies[i].begin() + 57, replies[i].end());
        auto reply = Communication::CreateMessageFactory()->CreateReplyMessage();
        Communication::PacketImpl packet(bytes.data(), bytes.size());
        ASSERT_TRUE(reply->RestoreMessage(packet).IsSuccess());
        EXPECT_EQ(reply->GetError().GetCode(), Core::ErrorBadRequestHeader);
        EXPECT_EQ(reply->GetBody().GetSize(), 0u);
    }
}

class BlockingHandler final : public RecordingHandler {
public:
    void OnProgress(const Core::Progress& progress) override {
        {
            std::unique_lock<std::mutex> held(Lock);
            Inside = true;
            Changed.notify_all();
            Changed.wait(held, [this] { return Go; });
        }
        RecordingHandler::OnProgress(progress);
    }
    bool Inside = false;
    bool Go = false;
};

TEST(ProgressTest, RemovalWaitsForARunningNotification) {
    Core::ProgressesImpl progresses;
    BlockingHandler handler;
    Common::Guid job{};
    Common::GenerateGuid(job);
    progresses.AddJobHandler(job, &handler);
    progresses.AddJobHandler(job, &handler);
    EXPECT_EQ(progresses.GetHandlerCount(), 1u);
    std::thread notifier([&] { progresses.SetProgress(job, Core::Progress()); });
    {
        std::unique_lock<std::mutex> held(handler.Lock);
        handler.Changed.wait(held, [&] { return handler.Inside; });
    }
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        progresses.RemoveJobHandler(job, &handler);
        removed = true;
    });
    // The entry goes at once; the removal itself waits for OnProgress.
    for (int i = 0; i < 1000 && progresses.GetHandlerCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(progresses.GetHandlerCount(), 0u);
    EXPECT_FALSE(removed);
    {
        std::lock_guard<std::mutex> held(handler.Lock);
        handler.Go = true;
    }
    handler.Changed.notify_all();
    remover.join();
    notifier.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(handler.Events(), std::vector<std::string>{"progress"});
}

TEST(ProgressTest, ExitWithARegisteredHandlerEndsAtOnce) {
    // Workers that earlier tests of this process parked would come into the child only as
    // memory, their threads' state unreachable there: they end here first.
    Common::DefaultThreadPool::Get().Clear();
    const auto started = std::chrono::steady_clock::now();
    const auto result = TestSupport::RunInChild([] {
        // An exit that waited for the handler's removal would never end; the alarm ends it.
        // A sanitized child's exit (the leak check) may take seconds on a crowded machine.
        alarm(20);
        static RecordingHandler handler;
        Common::Guid job{};
        Common::GenerateGuid(job);
        Core::GetProgresses()->AddJobHandler(job, &handler);
        exit(7);
        return 0;
    });
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.ExitCode, 7) << result.Signal << " " << result.Err;
    EXPECT_LT(elapsed, std::chrono::seconds(15));
}

TEST(ProgressTest, UnknownMethodsAreRefused) {
    Core::ProgressesComponentStub stub(*Core::GetProgresses());
    Core::MethodInfo info;
    EXPECT_EQ(stub.GetComponentInfo().GetMethodInfo(3, info).GetCode(), Core::ErrorBadMethodIndex);
    EXPECT_TRUE(stub.GetComponentInfo().GetMethodInfo(2, info).IsSuccess());
    EXPECT_EQ(info.Second, 1u);
    // The index comes from a peer's request: refused with the error, never an assertion.
    std::unique_ptr<Core::Routine> routine;
    try {
        stub.GetRoutine(routine, 0, nullptr, 0, 1, nullptr);
        ADD_FAILURE();
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), Core::ErrorUnknownComponentMethod);
        EXPECT_EQ(error.GetMessage(), u"The progress component has no method 0.");
    }
}

// A computer directory standing in for the network layer's.
class ComputerDir final : public StubDirectory {
public:
    const char16_t* GetFullPath() override { return u"host-a"; }
    void IOCTL(ioctl_request* request) override {
        auto* set = static_cast<CredentialsRequest*>(request);
        Code = set->Code;
        User = set->UserName;
        Password = set->Password;
    }
    uint64_t Code = 0;
    Common::String User, Password;
};

class Provider final : public Binding::CredentialsProvider {
public:
    bool GetCredentials(const Common::String& target, Common::String& user,
                        Common::String& password) override {
        Target = target;
        AskedUser = user;
        user = u"alice";
        password = u"secret";
        return Answer;
    }
    bool Answer = true;
    Common::String Target, AskedUser;
};

TEST(CallbacksTest, PasswordRequestsReachTheThreadsProvider) {
    for (bool answer : {true, false}) {
        Provider provider;
        provider.Answer = answer;
        const uint64_t before = Common::GetPasswordCallback();
        auto handle = Binding::RegisterCallbackInfo(&provider);
        auto callback = reinterpret_cast<Common::PasswordCallback>(Common::GetPasswordCallback());
        ASSERT_EQ(callback, &Binding::PasswordCallbackFunc);
        ComputerDir computer;
        EXPECT_EQ(callback(&computer, u"bob"), answer ? 1 : 0);
        EXPECT_EQ(provider.Target, u"host-a");
        EXPECT_EQ(provider.AskedUser, u"bob");
        EXPECT_EQ(computer.Code, answer ? 0x44575053u : 0u);
        if (answer) {
            EXPECT_EQ(computer.User, u"alice");
            EXPECT_EQ(computer.Password, u"secret");
        }
        Binding::UnregisterCallbackInfo(handle);
        EXPECT_EQ(Common::GetPasswordCallback(), before);
    }
}

TEST(CallbacksTest, UnregisteringOnAnotherThreadIsReported) {
    Provider provider;
    auto handle = Binding::RegisterCallbackInfo(&provider);
    TestSupport::ExpectAssertions();
    std::thread other([handle] { Binding::UnregisterCallbackInfo(handle); });
    other.join();
    // The record is gone, the thread's callback stays as it was.
    EXPECT_EQ(reinterpret_cast<Common::PasswordCallback>(Common::GetPasswordCallback()),
              &Binding::PasswordCallbackFunc);
    Common::SetPasswordCallback(~uint64_t(0), false);
}

}  // namespace
