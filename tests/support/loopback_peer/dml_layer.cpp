/*
 * Runs a peer's report and object registry calls against a dispatcher opened over a connection
 * string, then logs each reply and, where the options ask for it, spoils it. Calls run one at a
 * time under CallLock, while counters, faults and log lines sit under LogLock. A served call first
 * passes through the state's method, then its finished reply message passes through OnReply, which
 * must run on the same thread because damaged reports travel between the two in thread-local
 * variables. The service's closures and the reply hooks share ownership of the state, so
 * destroying the layer closes the database explicitly instead of relying on the state's
 * destructor.
 */
#include "support/loopback_peer/dml_layer.h"

#include "async/waiting_handler.h"
#include "common/error_params.h"
#include "common/error_text.h"
#include "common/string.h"
#include "dml/api/entry_point.h"
#include "dml/api/options_accessors.h"
#include "dml/dispatch/scoped_core_dispatcher.h"
#include "por/unit/unit_blob.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/vocabulary_unit_factory.h"
#include "serialize/unit_transport.h"
#include "support/loopback_peer/view_layer.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace LoopbackPeer {
namespace {

using Serialization::Generated::UnitPtr;

constexpr uint32_t ViewManagerComponent = 271;
constexpr uint32_t ObjectManagerComponent = 274;
constexpr uint32_t OpenStaticViewIndex = 2;
// Failures of the DML layer itself: a closed database, a reply failed on purpose.
constexpr uint32_t DmlLayerFailureCode = 0x00FCFE04;
// A value type the blob reader does not know.
constexpr uint8_t UnknownValueType = 0x0F;

// Starts a job of the dispatcher and waits for its completion.
template <typename Start>
Common::Error AwaitJob(Start start) {
    // The handler lives on this stack frame, so the function must not return between a successful
    // start and the end of Wait. Keeping job in a local holds a reference to it for the same time.
    Async::WaitingHandler handler(0);
    std::shared_ptr<Async::Job> job;
    try {
        // A Common::Error thrown while starting becomes the returned result, so callers see one
        // kind of failure whether the job failed to start or failed while running. Exceptions of
        // other types pass through.
        job = start(handler);
    } catch (const Common::Error& error) {
        return error;
    }
    return handler.Wait(nullptr);
}

// Collects a report's objects in the order they arrive. The using declaration keeps the base
// class's other OnSubject overloads visible, which the override would otherwise hide.
class SnapshotReader final : public Dml::ReportReader {
public:
    using Dml::ReportReader::OnSubject;
    void OnSubject(const Por::View::Unit& object) override {
        // The callback lends a const reference, so the list takes a copy that it owns and that can
        // be handed on once the job is over.
        Objects.push_back(UnitPtr(Por::Util::CopyUnit(object, *Por::GetDefaultUnitFactory())));
    }
    std::vector<UnitPtr> Objects;
};

// Null gives "(none)", so log lines and the object matching in OpenStaticView can use a unit
// without checking it first.
std::string UnitText(const UnitPtr& unit) {
    return unit ? Common::ToUtf8(Por::Util::DescribeUnit(*unit)) : "(none)";
}

std::string SpecText(const Dml::ViewSpec& spec) {
    return " Pattern=" + UnitText(spec.Pattern) + " Options=" + UnitText(spec.Options);
}

// ---- the call log's reading of request parameters

// Methods of the shapes of the DML calls' parameters that write them as log text.
struct ParameterText {
    // Filled by whichever method the request's routine runs. Number and OneUnit start with "="
    // because CallText writes the parameter name before them; the others write their own names
    // with a leading space.
    std::string Text;
    Common::Error Spec(const ReceivedViewSpec& spec) {
        Text = SpecText(spec.Spec);
        return Common::Success;
    }
    Common::Error Number(unsigned int value) {
        Text = "=" + std::to_string(value);
        return Common::Success;
    }
    Common::Error Topic(const ReceivedTopicSpec& spec) {
        Text = " Subscription=" + std::to_string(spec.Subscription) + SpecText(spec.Interest.Spec);
        return Common::Success;
    }
    Common::Error TopicId(const Dml::ViewManagement::TopicID& topic) {
        Text = " topic=" + std::to_string(topic.Subscriber) + ":" + std::to_string(topic.Interest);
        return Common::Success;
    }
    Common::Error OneUnit(const UnitPtr& unit) {
        Text = "=" + UnitText(unit);
        return Common::Success;
    }
    Common::Error TwoUnits(const UnitPtr& objectId, const UnitPtr& patch) {
        Text = " objectId=" + UnitText(objectId) + " patch=" + UnitText(patch);
        return Common::Success;
    }
};

// One row of the log's call table, found by component and method index. An empty Reader means that
// the log shows the call's name without parameters.
struct CallName {
    uint32_t Component;
    uint32_t Index;
    const char* Interface;
    const char* Method;
    // The parameter's name, written before the text of Number and OneUnit.
    const char* Parameter;
    std::function<RoutineMaker(ParameterText&)> Reader;
};

// Builds a reader that decodes a request with the same Method template that serves real calls, but
// aimed at a ParameterText. The array's length is tied to the number of the method's parameters,
// so a missing name fails to compile. The routine works on the caller's ParameterText by
// reference, which must outlive it.
template <typename... Args>
std::function<RoutineMaker(ParameterText&)> Reads(const char* interface, const char* method,
                                                  Common::Error (ParameterText::*read)(Args...),
                                                  std::array<const char*, sizeof...(Args)> names) {
    return [=](ParameterText& text) { return Method(text, interface, method, read, names); };
}

// The table is built on first use and then shared read-only, so serving threads can search it
// without a lock. OnReply also takes the interface and method names from it when it builds a
// failing reply.
const std::vector<CallName>& CallNames() {
    using P = ParameterText;
    using One = std::array<const char*, 1>;
    static const std::vector<CallName> names = {
        {221, 1, "ServiceManager", "GetServiceSchema", "", {}},
        {221, 2, "ServiceManager", "GetServiceID", "", {}},
        {221, 3, "ServiceManager", "GetServiceIdentifier", "", {}},
        {221, 4, "ServiceManager", "GetServiceVersion", "", {}},
        {198, 1, "ServiceCallsManager", "GetConnectedUserInfo", "", {}},
        {198, 2, "ServiceCallsManager", "GetAcl", "", {}},
        {198, 3, "ServiceCallsManager", "SetClientSessionID", "", {}},
        {198, 4, "ServiceCallsManager", "ResetClientSessionID", "", {}},
        {271, 1, "ViewManager", "OpenDynamicView", "",
         Reads("ViewManager", "OpenDynamicView", &P::Spec, One{"specification"})},
        {271, 2, "ViewManager", "OpenStaticView", "",
         Reads("ViewManager", "OpenStaticView", &P::Spec, One{"specification"})},
        {271, 3, "ViewManager", "AcquireUpdates", " viewID",
         Reads("ViewManager", "AcquireUpdates", &P::Number, One{"viewID"})},
        {271, 4, "ViewManager", "CloseView", " viewID",
         Reads("ViewManager", "CloseView", &P::Number, One{"viewID"})},
        {271, 5, "ViewManager", "Subscribe", "", {}},
        {271, 6, "ViewManager", "AddInterest", "",
         Reads("ViewManager", "AddInterest", &P::Topic, One{"spec"})},
        {271, 7, "ViewManager", "ReadSubscription", " subscriber",
         Reads("ViewManager", "ReadSubscription", &P::Number, One{"subscriber"})},
        {271, 8, "ViewManager", "RemoveInterest", "",
         Reads("ViewManager", "RemoveInterest", &P::TopicId, One{"topic"})},
        {271, 9, "ViewManager", "Unsubscribe", " subscriber",
         Reads("ViewManager", "Unsubscribe", &P::Number, One{"subscriber"})},
        {274, 1, "ObjectManager", "RegisterObject", " object",
         Reads("ObjectManager", "RegisterObject", &P::OneUnit, One{"object"})},
        {274, 2, "ObjectManager", "UpdateObject", "",
         Reads("ObjectManager", "UpdateObject", &P::TwoUnits,
               std::array<const char*, 2>{"objectId", "patch"})},
        {274, 3, "ObjectManager", "UnregisterObject", " objectId",
         Reads("ObjectManager", "UnregisterObject", &P::OneUnit, One{"objectId"})},
    };
    return names;
}

// Takes the completion of a routine that runs only to read parameters for the log; its outcome
// must not reach the client.
class IgnoredCompletion final : public Core::CompletionHandler {
public:
    void Complete(const Common::Error&, const void*, size_t) override {}
};

// "<Interface>.<Method>" and the parameters of a request, as the log writes them.
std::string CallText(const ReceivedRequest& request, const CallName*& name) {
    // Stays null for a call outside the table, which OnReply later checks before it builds a reply
    // that needs the names.
    name = nullptr;
    // Each component and index pair occurs once in the table, so it makes no difference that the
    // scan runs on after a match.
    for (const CallName& candidate : CallNames())
        if (candidate.Component == request.ComponentId && candidate.Index == request.MethodIndex)
            name = &candidate;
    if (!name)
        return "component " + std::to_string(request.ComponentId) + " method " +
               std::to_string(request.MethodIndex);
    std::string text = std::string(name->Interface) + "." + name->Method;
    if (!name->Reader)
        return text;
    ParameterText parameters;
    // Decodes the request a second time, apart from the serving of the call. AcquireUpdates for
    // view 7 gives "ViewManager.AcquireUpdates viewID=7". A Common::Error thrown here costs only
    // the parameter text, not the log line.
    try {
        std::unique_ptr<Core::Routine> routine =
            name->Reader(parameters)(request.RequestXml.data(), request.RequestXml.size(),
                                     request.Version, std::make_shared<IgnoredCompletion>());
        if (routine)
            routine->Run();
    } catch (const Common::Error&) {
        return text + " (parameters unreadable)";
    }
    return text + name->Parameter + parameters.Text;
}

// Goes from the highest byte down, so bytes 10 02 00 00 (hex) give 0x210, or 528. The cast to
// uint8_t stops a negative char from spreading its sign bits. The caller must make sure that four
// bytes exist at the position.
uint32_t ReadLittle32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | uint8_t(bytes[at + size_t(i)]);
    return value;
}

// Overwrites four existing bytes, lowest first, and never lengthens the string, so the caller must
// check the size beforehand.
void WriteLittle32(std::string& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i)
        bytes[at + i] = char(uint8_t(value >> (8 * i)));
}

std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The object's blob with the type of its first property's value (of the root's, when it has no
// property) turned into one the reader does not know.
std::vector<uint8_t> DamagedBlob(const Por::View::Unit& object) {
    std::vector<uint8_t> blob;
    Por::Util::WriteUnitBlob(object, blob);
    // The fallback position: the root's own type byte, used when the blob does not have the
    // expected property layout or the name would run past its end.
    size_t type = 1;  // after the root's 'U'
    // 'U' 'C' 'P' 0x0D count name... 'U' type
    if (blob.size() > 8 && blob[1] == 'C' && blob[2] == 'P' && blob[3] == 0x0D) {
        // The name starts at offset 8 and is count bytes long, then come 'U' and the type byte. A
        // count of 4 puts 'U' at 12 and the type at 13. The bound is computed in size_t so that a
        // huge count cannot wrap round and pass the check.
        uint32_t count = 0;
        std::memcpy(&count, &blob[4], 4);
        if (size_t(8) + count + 1 < blob.size())
            type = 8 + count + 1;
    }
    if (type < blob.size())
        blob[type] = UnknownValueType;
    return blob;
}

// The report of the call being served on this thread whose objects are sent damaged: set by
// OpenStaticView, taken by OnReply on the same thread.
thread_local std::vector<UnitPtr> DamagedReport;
// Runs parallel to DamagedReport, true where the object goes out damaged. It is filled only when
// at least one item is damaged, so being non-empty is OnReply's signal to rebuild the message.
thread_local std::vector<bool> DamagedItems;

}  // namespace

// Holds the dispatcher, the faults and the log behind two locks. SetFaults is the one place that
// takes both, CallLock first; code that needs both must keep that order to avoid a deadlock.
class DmlLayer::State {
public:
    explicit State(DmlLayerOptions options)
        : Options(std::move(options)),
          Factory(Por::Construction::CreateVocabularyUnitFactory()),
          Dispatcher(Dml::CreateScopedCoreDispatcher(Common::FromUtf8(Options.ConnectionString),
                                                     *Factory)),
          Office(Dispatcher->GetDispatcher().GetPostOffice()),
          Registry(Dispatcher->GetDispatcher().GetObjectRegistry()) {
        if (!Options.LogFile.empty()) {
            // Append mode puts each write at the file's current end, so lines from an earlier run
            // or another process are not overwritten.
            LogDescriptor = ::open(Options.LogFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (LogDescriptor < 0)
                Common::ThrowError(Common::Error(DmlLayerFailureCode,
                                                 u"The call log cannot be opened.",
                                                 COMMON_LINE_TAG));
        }
    }
    ~State() {
        if (LogDescriptor >= 0)
            ::close(LogDescriptor);
    }

    // Releases the dispatcher on the calling thread; calls fail from now on.
    void Close() {
        // Waits for a running call to finish, since Report and Write hold this lock until their
        // job completes. Afterwards the null Office and Registry are what mark the database as
        // closed. A second Close finds null pointers and changes nothing.
        std::lock_guard<std::mutex> held(CallLock);
        // The registry and the post office were obtained from the dispatcher, so they are released
        // before it.
        Registry.reset();
        Office.reset();
        Dispatcher.reset();
    }

    // Makes the dispatcher again after Close; its error is thrown.
    void Open() {
        std::lock_guard<std::mutex> held(CallLock);
        // If this throws after a Close, Office and Registry are still null and calls go on failing
        // as closed. The same Factory serves every dispatcher made here.
        Dispatcher =
            Dml::CreateScopedCoreDispatcher(Common::FromUtf8(Options.ConnectionString), *Factory);
        Office = Dispatcher->GetDispatcher().GetPostOffice();
        Registry = Dispatcher->GetDispatcher().GetObjectRegistry();
    }

    void SetFaults(const DmlLayerOptions& faults) {
        // Options are written under both locks, so holding either is enough to read them: Open
        // reads the connection string under CallLock, OnReply reads the faults under LogLock.
        std::lock_guard<std::mutex> calls(CallLock);
        std::lock_guard<std::mutex> held(LogLock);
        // The connection string and log file stay those of construction, because the dispatcher
        // and the log descriptor already in use belong to them.
        const std::string database = Options.ConnectionString, log = Options.LogFile;
        Options = faults;
        Options.ConnectionString = database;
        Options.LogFile = log;
        // DML replies count from 1 again, so the new faults' numbers are relative to this call.
        // The number written at the start of each log line runs on.
        DmlReplies = 0;
        FaultsCleared.store(false);
    }

    // The lock is held while the job runs, so Close cannot take the post office away midway. On
    // failure objects is left as it was.
    Common::Error Report(const Dml::ViewSpec& spec, std::vector<UnitPtr>& objects) {
        std::lock_guard<std::mutex> held(CallLock);
        if (!Office)
            return Closed();
        auto reader = std::make_shared<SnapshotReader>();
        Common::Error result = AwaitJob([&](Async::ActionHandler& handler) {
            return Office->Report(Core::EntryPoint(COMMON_LINE_TAG), spec, reader, handler);
        });
        if (result.IsSuccess())
            objects = std::move(reader->Objects);
        return result;
    }

    // 271, method 2: the report, with the chosen objects sent empty or damaged.
    Common::Error OpenStaticView(const ReceivedViewSpec& spec, std::vector<UnitPtr>& snapshot) {
        // Clears what an earlier call on this thread may have left, so that a failed or undamaged
        // report cannot be answered with old objects.
        DamagedReport.clear();
        DamagedItems.clear();
        Common::Error result = Report(spec.Spec, snapshot);
        if (FaultsCleared.load() || !result.IsSuccess())
            return result;
        // Works on a copy taken under LogLock, so a SetFaults during this call cannot change the
        // faults between the steps below.
        const DmlLayerOptions faults = Faults();
        const bool count = spec.Spec.Options && Dml::Query::HasCounter(*spec.Spec.Options);
        // ShortReport is one more than the number of objects kept, which leaves 0 free to mean
        // off: 1 keeps none, 3 keeps at most two. Reports whose options ask for a counter are not
        // shortened.
        if (faults.ShortReport != 0 && !count)
            snapshot.resize(std::min(snapshot.size(), faults.ShortReport - 1));
        // Appends null units. Five objects with ShortReport 3 and PaddedReport 2 become two
        // objects followed by two empty ones.
        snapshot.resize(snapshot.size() + faults.PaddedReport);
        if (faults.EmptyObject.empty() && faults.UnreadableObject.empty())
            return result;
        bool damaged = false;
        std::vector<bool> items(snapshot.size(), false);
        // Objects are picked by a piece of their printed text. One that matches both faults is
        // emptied, because that test comes first.
        for (size_t i = 0; i < snapshot.size(); ++i) {
            const std::string text = UnitText(snapshot[i]);
            if (!faults.EmptyObject.empty() && text.find(faults.EmptyObject) != std::string::npos)
                snapshot[i].reset();
            else if (!faults.UnreadableObject.empty() &&
                     text.find(faults.UnreadableObject) != std::string::npos) {
                items[i] = true;
                damaged = true;
            }
        }
        if (damaged) {
            // A unit cannot express a damaged blob, so the objects and their flags are set aside
            // here and OnReply writes the damaged bytes. The copy is taken after the emptying, so
            // those faults appear in the rebuilt reply too.
            DamagedReport = snapshot;
            DamagedItems = std::move(items);
        }
        return result;
    }

    // 274. The units go back unchanged in the reply.
    Common::Error RegisterObject(UnitPtr& object) {
        return Write(object, [&](Dml::ObjectRegistry& registry, Async::ActionHandler& handler) {
            return registry.Register(*object, handler);
        });
    }
    Common::Error UpdateObject(UnitPtr& objectId, UnitPtr& patch) {
        // A missing patch is passed on as a null unit, so Write refuses the call before the lambda
        // dereferences either one.
        return Write(patch ? objectId : nullptr,
                     [&](Dml::ObjectRegistry& registry, Async::ActionHandler& handler) {
                         return registry.Update(*objectId, *patch, handler);
                     });
    }
    Common::Error UnregisterObject(UnitPtr& objectId) {
        return Write(objectId, [&](Dml::ObjectRegistry& registry, Async::ActionHandler& handler) {
            return registry.Unregister(*objectId, handler);
        });
    }

    // Takes no lock, so it returns at once even while a call is running. Replies that read the
    // flag afterwards go out without faults until SetFaults arms them again.
    void ClearFaults() { FaultsCleared.store(true); }

    // Logs one finished reply and applies the faults meant for it. Faults are tried in a fixed
    // order and each sees the message as the earlier ones left it, so when several name the same
    // reply, a later one that rebuilds the message discards the earlier changes. Byte changes are
    // made in message; what should happen to the stream is returned as the fate.
    ReplyFate OnReply(const ReceivedRequest& request, std::string& message) {
        const CallName* name = nullptr;
        std::string line = CallText(request, name);
        ReplyFate fate;
        std::string fault;
        const bool dml = request.ComponentId == ViewManagerComponent ||
                         request.ComponentId == ObjectManagerComponent;
        // Replaces the message built from healthy units by one holding the damaged blobs. It has
        // to come before the two clears below, since the new body is read from those thread-local
        // lists.
        if (dml && request.MethodIndex == OpenStaticViewIndex && !DamagedItems.empty() &&
            !FaultsCleared.load())
            message = AsText(ReplyMessage(Common::Success, DamagedSnapshotBody()));
        DamagedReport.clear();
        DamagedItems.clear();
        std::lock_guard<std::mutex> held(LogLock);
        // Two counts run side by side: number covers every call, counted only those of the view
        // and object managers. If the third call overall is the first of these, its log line
        // starts with 3 but the faults know it as reply 1.
        const size_t number = ++Calls;
        const size_t counted = dml ? ++DmlReplies : 0;
        // The reply's number for the faults: 0 (none) once they were cleared.
        const size_t reply = FaultsCleared.load() ? 0 : counted;
        // The test for 0 matters here and in the checks below: an option left at 0 would otherwise
        // match a reply whose faults are off.
        if (reply != 0 && reply == Options.CutReply && message.size() >= 8) {
            const uint32_t bodyLength = ReadLittle32(message, 0);
            // The message starts with two lengths of four bytes, then the body. Half the body is
            // dropped and its length rewritten, so the framing still agrees and only the body's
            // content is broken. A body of 100 keeps 50: the 50 bytes from offset 58 go, and
            // whatever follows the body stays.
            const uint32_t kept = std::min<uint32_t>(bodyLength, uint32_t(message.size() - 8)) / 2;
            message.erase(8 + kept, bodyLength - kept);
            WriteLittle32(message, 0, kept);
            fault += " (fault: cut short)";
        }
        if (reply != 0 && reply == Options.OverBudgetAtReply && message.size() >= 8) {
            // Each element of four bytes costs its reader 17 against the 8 its bytes add to the
            // budget: enough of them spend it.
            const uint32_t bodyLength = ReadLittle32(message, 0);
            const size_t body = std::min<size_t>(bodyLength, message.size() - 8);
            // Looks for the last closing tag inside the body, so the new elements land within the
            // outermost element. The start position is the last one where two characters still fit
            // in the body, and a body under 2 bytes is left out because the subtraction would
            // reach back into the header.
            const size_t end = body < 2 ? std::string::npos : message.rfind("</", 8 + body - 2);
            if (end != std::string::npos && end >= 8) {
                // Each element is a net cost of 17 - 8 = 9. With a body of 100 and an allowance of
                // 1000, count is 1200 / 8 + 64 = 214, which costs a net 1926 against the 1200
                // available.
                const size_t count = (2 * body + Options.OverBudgetAllowance) / 8 + 64;
                std::string tiny;
                tiny.reserve(4 * count);
                for (size_t i = 0; i < count; ++i)
                    tiny += "<a/>";
                message.insert(end, tiny);
                WriteLittle32(message, 0, uint32_t(bodyLength + tiny.size()));
                fault += " (fault: over the budget)";
            }
        }
        // Builds a message whose header reports success while the body's result carries the
        // failure. It needs the call's names, so a call outside the table is left as it is.
        if (reply != 0 && reply == Options.FailInResultAtReply && name) {
            message = AsText(ReplyMessage(
                Common::Success, ReplyBody(name->Interface, name->Method, Failure(), nullptr)));
            fault += " (fault: failed in result)";
        }
        // The reverse case: the failure travels in the message's error part and the body is empty.
        if (reply != 0 && reply == Options.ErrorPartAtReply) {
            message = AsText(ReplyMessage(Failure(), {}));
            fault += " (fault: error part)";
        }
        if (reply != 0 && reply == Options.EndStreamBeforeReply) {
            fate.EndBefore = true;
            fault += " (fault: stream ended before the reply)";
        }
        if (reply != 0 && reply == Options.EndStreamAtReply) {
            fate.EndMidway = true;
            fault += " (fault: stream ended)";
        }
        // StallFromReply holds for its reply and all later ones, StallRepliesOver for any reply
        // above that size as it stands after the changes above, and StallAtReply for a single
        // reply.
        if (reply != 0 && ((Options.StallFromReply != 0 && reply >= Options.StallFromReply) ||
                           (Options.StallRepliesOver != 0 &&
                            message.size() > Options.StallRepliesOver))) {
            fate.StallMidway = true;
            fault += " (fault: stalled, " + std::to_string(message.size()) + " bytes)";
        } else if (reply != 0 && reply == Options.StallAtReply) {
            fate.StallMidway = true;
            fault += " (fault: stalled)";
        }
        if (reply != 0 && reply == Options.ExitAfterReply) {
            // Ends the whole process without running destructors or exit handlers. The log line is
            // not lost, because it is written with a plain unbuffered write before the reply is
            // sent.
            fate.AfterSent = [] { std::_Exit(0); };
            fault += " (fault: exit)";
        }
        // A non-zero second length means that an error part is present. A failure placed only in
        // the result leaves that length at zero, so it is recognised by its fault instead.
        const bool failed = message.size() < 8 || ReadLittle32(message, 4) != 0 ||
                            (reply != 0 && reply == Options.FailInResultAtReply);
        line = std::to_string(number) + " " + line + (failed ? " -> failed" : " -> ok") + fault;
        if (LogDescriptor >= 0) {
            const std::string written = line + "\n";
            // One write per line: a reader in another process never sees half a line.
            [[maybe_unused]] const ssize_t put = ::write(LogDescriptor, written.data(), written.size());
        } else {
            // Lines are kept in memory only when no log file is open, so LogLines returns nothing
            // new while logging to a file.
            Lines.push_back(std::move(line));
        }
        return fate;
    }

    // The options with their faults as they are now.
    DmlLayerOptions Faults() const {
        std::lock_guard<std::mutex> held(LogLock);
        return Options;
    }

    std::vector<std::string> LogLines() const {
        std::lock_guard<std::mutex> held(LogLock);
        return Lines;
    }

private:
    // The failure a faulty reply carries: the peer's usual one, or one of FailInResultText.
    Common::Error Failure() const {
        // Runs with LogLock already held by OnReply and so reads Options directly; calling
        // Faults() here would lock the same mutex twice.
        Common::Error failure(DmlLayerFailureCode, u"The peer failed this reply.", COMMON_LINE_TAG);
        if (!Options.FailInResultCodes.empty()) {
            Common::Error chain;
            // Goes from the last code to the first so that each record can take the chain built so
            // far as its sub-error. Codes {A, B} give A as record 1 on the outside with B as
            // record 2 beneath it. When codes are set, FailInResultText is not used.
            for (size_t n = Options.FailInResultCodes.size(); n-- > 0;) {
                char text[96];
                std::snprintf(text, sizeof text,
                              "The peer answered Imitated.Call with error %#x: record %zu of the "
                              "peer.",
                              Options.FailInResultCodes[n], n + 1);
                Common::Error record(Options.FailInResultCodes[n], text, COMMON_LINE_TAG);
                chain = chain.IsSuccess() ? record : record.SetSubError(chain);
            }
            return chain;
        }
        if (Options.FailInResultText.empty())
            return failure;
        const Common::String text = Common::FromUtf8(Options.FailInResultText);
        // The raise site's texts must outlive the record: the intern pool keeps them.
        const char* function = Common::InternText(Options.FailInResultText.substr(0, 100).c_str());
        const Common::LineTag site{COMMON_LINE_TAG.Tag, __FILE__, function, __LINE__};
        failure = Common::MakeParameterError(DmlLayerFailureCode, text, site,
                                             {Common::Text16Parameter("detail", text)});
        failure.SetSubError(Common::Error(DmlLayerFailureCode, text, COMMON_LINE_TAG));
        return failure;
    }

    static Common::Error Closed() {
        return Common::Error(DmlLayerFailureCode, u"The peer's database is closed.",
                             COMMON_LINE_TAG);
    }

    // Shared path of the three object calls: refuses a null unit, refuses when closed, then runs
    // the job under CallLock so that the registry stays alive until the job completes.
    template <typename Start>
    Common::Error Write(const UnitPtr& unit, Start start) {
        if (!unit)
            return Common::Error(DmlLayerFailureCode, u"No object.", COMMON_LINE_TAG);
        std::lock_guard<std::mutex> held(CallLock);
        if (!Registry)
            return Closed();
        return AwaitJob([&](Async::ActionHandler& handler) { return start(*Registry, handler); });
    }

    // The reply body of OpenStaticView with the damaged items of this thread's report.
    std::vector<uint8_t> DamagedSnapshotBody() {
        return ReplyBody("ViewManager", "OpenStaticView", Common::Success,
                         [&](Serialization::Serializer& s) {
                             Serialization::MetaScope snapshot(s, Serialization::MetaInfo("snapshot"));
                             Serialization::MetaScope vector(s, Serialization::MetaInfo("vector"));
                             for (size_t i = 0; i < DamagedReport.size(); ++i) {
                                 // Each scope closes its element when it is destroyed, so the
                                 // continue below still ends the item properly.
                                 Serialization::MetaScope node(s, Serialization::MetaInfo("item"));
                                 if (!DamagedItems[i]) {
                                     Por::Serialization::SerializeConstUnit(s, DamagedReport[i]);
                                     continue;
                                 }
                                 s.Write(Serialization::MetaInfo("is_empty"), false);
                                 s.Write(Serialization::MetaInfo("value"),
                                         DamagedBlob(*DamagedReport[i]));
                             }
                         });
    }

    DmlLayerOptions Options;  // its faults guarded by LogLock, and changed under CallLock too
    std::mutex CallLock;  // one dispatcher call at a time; guards the dispatcher's parts
    // Members are initialised in declaration order, and the dispatcher is built from Options and
    // Factory, so both must stay declared above it. Destruction runs the other way, which lets the
    // factory outlive the dispatcher that refers to it.
    const std::unique_ptr<Por::Construction::UnitFactory> Factory;
    std::unique_ptr<Dml::ScopedCoreDispatcher> Dispatcher;
    std::unique_ptr<Dml::PostOffice> Office;
    std::unique_ptr<Dml::ObjectRegistry> Registry;
    mutable std::mutex LogLock;
    int LogDescriptor = -1;
    size_t Calls = 0;
    size_t DmlReplies = 0;
    std::atomic<bool> FaultsCleared{false};
    std::vector<std::string> Lines;
};

namespace {

// The method's routine over the shared state, which the maker keeps alive.
template <typename Member, size_t N>
RoutineMaker DmlMethod(const std::shared_ptr<DmlLayer::State>& state, const char* interface,
                       const char* name, Member member, std::array<const char*, N> names) {
    return [state, make = Method(*state, interface, name, member, names)](
               const void* data, size_t size, uint64_t version,
               const std::shared_ptr<Core::CompletionHandler>& handler) {
        return make(data, size, version, handler);
    };
}

}  // namespace

DmlLayer::DmlLayer(ServiceLayer& service, DmlLayerOptions options)
    : Shared(std::make_shared<State>(std::move(options))) {
    using S = State;
    // The closure owns a share of the state and does not capture this, so the service may keep it
    // after the layer is gone; a report asked for then fails as closed.
    service.SetReportSource(
        [state = Shared](const Dml::ViewSpec& spec, std::vector<UnitPtr>& objects) {
            return state->Report(spec, objects);
        });
    Views = std::make_unique<ViewLayer>(service);
    service.ServeMethod(ViewManagerComponent, OpenStaticViewIndex,
                        DmlMethod(Shared, "ViewManager", "OpenStaticView", &S::OpenStaticView,
                                  std::array<const char*, 2>{"specification", "snapshot"}));
    service.ServeMethod(ObjectManagerComponent, 1,
                        DmlMethod(Shared, "ObjectManager", "RegisterObject", &S::RegisterObject,
                                  std::array<const char*, 1>{"object"}));
    service.ServeMethod(ObjectManagerComponent, 2,
                        DmlMethod(Shared, "ObjectManager", "UpdateObject", &S::UpdateObject,
                                  std::array<const char*, 2>{"objectId", "patch"}));
    service.ServeMethod(ObjectManagerComponent, 3,
                        DmlMethod(Shared, "ObjectManager", "UnregisterObject",
                                  &S::UnregisterObject, std::array<const char*, 1>{"objectId"}));
}

DmlLayer::~DmlLayer() {
    // The view layer goes first, while the database is still open. Close then releases the
    // dispatcher on this thread, even if the service or a hook still holds the state.
    Views.reset();
    Shared->Close();
}

ReplyFate DmlLayer::OnReply(const ReceivedRequest& request, std::string& message) {
    return Shared->OnReply(request, message);
}

// A hook for a caller that handles only reply bytes. The fate is dropped, so faults that change
// the message take effect, while ending or stalling the stream and exiting appear in the log only.
std::function<void(const ReceivedRequest&, std::vector<uint8_t>&)> DmlLayer::FakeReplyHook() {
    return [state = Shared](const ReceivedRequest& request, std::vector<uint8_t>& reply) {
        std::string message = AsText(reply);
        state->OnReply(request, message);
        reply.assign(message.begin(), message.end());
    };
}

// Also passes the fate on, so the conversation layer can carry out the stream faults. Like the
// other hook it shares the state and remains callable after the layer is destroyed.
std::function<ReplyFate(const ReceivedRequest&, std::string&)> DmlLayer::ConversationReplyHook() {
    return [state = Shared](const ReceivedRequest& request, std::string& message) {
        return state->OnReply(request, message);
    };
}

std::vector<std::string> DmlLayer::LogLines() const { return Shared->LogLines(); }

void DmlLayer::ClearFaults() { Shared->ClearFaults(); }

void DmlLayer::SetFaults(const DmlLayerOptions& faults) { Shared->SetFaults(faults); }

void DmlLayer::CloseDatabase() { Shared->Close(); }

// Turns a Common::Error from opening into false; after a CloseDatabase the database then simply
// stays closed and opening can be tried again.
bool DmlLayer::OpenDatabase() {
    try {
        Shared->Open();
        return true;
    } catch (const Common::Error&) {
        return false;
    }
}

}  // namespace LoopbackPeer
