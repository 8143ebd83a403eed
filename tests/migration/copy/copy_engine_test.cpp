// The copy engine and the database-configuration walk against fake data stores: a source whose
// reads sort, limit, mask and fail as told, and the in-memory stand-in as target. One table of
// cases over the trace sequences, the read-failure rule and the cases that keep a copy whole.
#include "migration/copy/database_walker.h"
#include "migration/copy/copy_engine.h"
#include "migration/copy/objects_handler.h"
#include "migration/copy/store.h"
#include "migration/copy/value_constraints.h"

#include "async/job.h"
#include "common/error_text.h"
#include "common/guid.h"
#include "db/data_errors.h"
#include "dml/api/errors.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "ipc/binding/access/answer_watch.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_blob.h"
#include "por/unit/vocabulary_unit_factory.h"
#include "support/dml_stand_ins.h"
#include "migration/testkit/unit_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Dml::Migration;

// ---- fixtures
// ------------------------------------------------------------------------------------

Common::Guid EngineGuid(uint32_t n) {
    Common::Guid guid{};
    guid.Data1 = n + 1;
    guid.Data4[7] = 0x5A;
    return guid;
}

struct FakeObject {
    FakeObject(uint32_t id, const char* className, std::optional<int64_t> stamp)
        : Id(id), Class(className), Stamp(stamp) {}
    uint32_t Id = 0;
    const char* Class = "Test::Thing";
    // Absent: no "DmlTimeStamp"; text: a wrongly typed stamp.
    std::optional<int64_t> Stamp;
    bool TextStamp = false;
    // Levels the object reaches through a chain of properties or a root trait (0: none).
    size_t NestedProperty = 0;
    size_t NestedTrait = 0;
    // The object comes without its key (a damaged store lost the key's tuple).
    bool NoKey = false;
};

std::shared_ptr<const Por::View::Unit> MakeFakeObject(const FakeObject& spec) {
    Por::Unit object;
    object.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>(spec.Class).get());
    if (!spec.NoKey) {
        Por::Unit id = object.Child("ID");
        id.ApplyConstraint(
            std::make_unique<Por::Detail::PKMaker<Common::Guid>>(EngineGuid(spec.Id), spec.Class)
                .get());
    }
    Por::Construction::UnitFactory& factory = *object.GetFactory();
    Por::Construction::UnitPtr number = factory.CreateUInt32(spec.Id);
    object.Child("Number").PutUnit(number);
    if (spec.TextStamp) {
        Por::Construction::UnitPtr text = factory.CreateString(u"12");
        object.Child("DmlTimeStamp").PutUnit(text);
    } else if (spec.Stamp) {
        Por::Construction::UnitPtr stamp = factory.CreateInt64(*spec.Stamp);
        object.Child("DmlTimeStamp").PutUnit(stamp);
    }
    // The root is level 1 and the holder of the chain level 2.
    if (spec.NestedProperty) {
        Por::Construction::UnitPtr chain =
            TestSupport::MakeUnitChain(factory, spec.NestedProperty - 1);
        object.Child("Nest").PutUnit(chain);
    }
    if (spec.NestedTrait)
        Por::Util::AddTrait(*object.ShareUnit(), Por::Title("Deep"),
                            TestSupport::MakeUnitChain(factory, spec.NestedTrait - 1), factory);
    return object.ShareUnit();
}

// A source that reads like a tuple store: matches by pattern, sorts by "DmlTimeStamp", applies
// offset, limit and mask, answers counts, and fails as told.
class FakeSourceOffice final : public Dml::PostOffice {
public:
    void Add(const FakeObject& spec) { Objects.push_back(MakeFakeObject(spec)); }

    // Delivering one of these fails the read (after the objects before it); a masked read
    // still gets through.
    std::set<uint32_t> Unreadable;
    bool FailMaskedReads = false;
    bool FailAllReads = false;
    std::optional<uint32_t> CountAnswer;
    // The reads and the counts, each numbered from 1 in their order, that fail before they
    // deliver anything, as a fault of the connection would.
    std::set<uint32_t> FailingReads;
    std::set<uint32_t> FailingCounts;
    // Whether the call (its limit, 0 for none; a count or a read) stalls: it fails as a call
    // whose answer bound gave it up does. Stalled counts the calls that did.
    std::function<bool(uint32_t limit, bool counting)> Stalls;
    uint32_t Stalled = 0;
    // Every read fails as one whose temporary files found no room would.
    bool ReadsFindNoRoom = false;
    // Like the tuple stores, a "Not" item selects nothing unless this is set.
    bool SelectsNegations = false;
    // Like a relational core, which cannot express every "Not" item: a read with one fails.
    bool FailsNegations = false;
    // Like a database whose plan changes with the offset: an unsorted read past the first
    // object hands out its matches in reverse order, so pages read one after another overlap.
    bool ReversesLaterUnsortedPages = false;
    uint32_t Reports = 0;
    uint32_t Counts = 0;

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec&,
                                          const std::shared_ptr<Dml::ReportReader>&,
                                          std::unique_ptr<Dml::Subscription>&,
                                          Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Failure(), handler);
    }

    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec& spec,
                                       const std::shared_ptr<Dml::ReportReader>& reader,
                                       Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Run(spec, *reader), handler);
    }

private:
    static Common::Error Failure() {
        return Common::Error(0x00FCFE77, u"Fake source: read failed.", COMMON_LINE_TAG);
    }

    static bool HasNegation(const Por::View::Unit& pattern) {
        return Por::Util::HasTraitAnywhere(pattern, Por::Title("Not"));
    }

    Common::Error Run(const Dml::ViewSpec& spec, Dml::ReportReader& reader) {
        const bool counting = spec.Options && Dml::Query::HasCounter(*spec.Options);
        if (!counting)
            ++Reports;
        else
            ++Counts;
        if (Stalls && Stalls(spec.Options && !counting ? Dml::Query::GetLimitOptions(*spec.Options)
                                                       : 0,
                             counting)) {
            ++Stalled;
            return Common::Error(Binding::ErrorNoAnswerFromPeer,
                                 u"no answer from 127.0.0.1:9 for 1 s", COMMON_LINE_TAG);
        }
        if (FailAllReads && !counting)
            return Failure();
        if (FailsNegations && !counting && spec.Pattern && HasNegation(*spec.Pattern))
            return Failure();
        if (ReadsFindNoRoom && !counting) {
            Common::Error failure = Failure();
            failure.SetSubError(Data::MakeError(Data::ErrorNoRoom, u"No room for the sort.",
                                                Data::TraceFailure, COMMON_LINE_TAG));
            return failure;
        }
        if (counting ? FailingCounts.count(Counts) : FailingReads.count(Reports))
            return Failure();
        std::vector<std::shared_ptr<const Por::View::Unit>> matches;
        if (spec.Pattern && (SelectsNegations || !HasNegation(*spec.Pattern))) {
            auto pattern = Dml::CreateUnitMatchPatternFactory()->Create(spec.Pattern);
            for (const auto& object : Objects)
                if (pattern->Matches(*object))
                    matches.push_back(object);
        }
        Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
        if (counting) {
            const uint32_t count = CountAnswer ? *CountAnswer : uint32_t(matches.size());
            auto counter = Dml::Query::CreateCounterObject(
                count, Dml::Query::GetCounterObjectTemplate(*spec.Options), factory);
            reader.OnSubject(*counter);
            return Common::Error();
        }
        const bool masked = spec.Options && Dml::Query::HasMask(*spec.Options);
        if (masked && FailMaskedReads)
            return Failure();
        const bool sorted = spec.Options && Dml::Query::HasSortingOptions(*spec.Options);
        if (sorted)
            std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
                return StampOf(*a) < StampOf(*b);
            });
        uint32_t offset = 0;
        uint32_t limit = std::numeric_limits<uint32_t>::max();
        if (spec.Options) {
            Por::ConstUnit options(spec.Options);
            if (options.HasChild("OffsetOptions"))
                offset = Por::Util::GetValue<uint32_t>(options.Child("OffsetOptions"));
            limit = Dml::Query::GetLimitOptions(*spec.Options);
        }
        if (ReversesLaterUnsortedPages && !sorted && offset > 0)
            std::reverse(matches.begin(), matches.end());
        for (size_t i = offset; i < matches.size() && i - offset < limit; ++i) {
            const Por::View::Unit& object = *matches[i];
            if (masked) {
                Por::Unit part(Por::CompositeUnit);
                part.Child("ID").Assign(Por::ConstUnit(object).Child("ID"));
                part.Child("DmlTimeStamp").Assign(Por::ConstUnit(object).Child("DmlTimeStamp"));
                reader.OnSubject(part.GetUnit());
                continue;
            }
            const uint32_t number =
                Por::Util::GetValue<uint32_t>(Por::ConstUnit(object).Child("Number"));
            if (Unreadable.count(number))
                return Failure();
            reader.OnSubject(object);
        }
        return Common::Error();
    }

    static int64_t StampOf(const Por::View::Unit& object) {
        Por::ConstUnit stamp = Por::ConstUnit(object).Child("DmlTimeStamp");
        if (stamp.GetValueType() != Por::KindInt64)
            return std::numeric_limits<int64_t>::min();
        return Por::Util::GetValue<int64_t>(stamp);
    }

    std::vector<std::shared_ptr<const Por::View::Unit>> Objects;
};

// Every tracer call as one line: "count N", "start NAME", "info TEXT", "error TEXT",
// "verbose TEXT", "bar", "update N", "bar end", "finish".
class RecordingTracer final : public Tracer {
public:
    std::vector<std::string> Lines;

    void SetObjectsCount(uint32_t count) override { Add("count " + std::to_string(count)); }
    void TraceError(const Common::Error& error) override {
        Add("error " + Common::ToUtf8(Common::ErrorToText16(error)));
    }
    void TraceError(const Common::String& message) override {
        Add("error " + Common::ToUtf8(message));
    }
    void TraceInfo(const Common::String& message) override {
        Add("info " + Common::ToUtf8(message));
    }
    void TraceVerbose(const Common::String& message) override {
        Add("verbose " + Common::ToUtf8(message));
    }
    void StartCopying(const Common::String& name) override { Add("start " + Common::ToUtf8(name)); }
    void FinishCopying() override { Add("finish"); }
    void StartProgress() override { Add("bar"); }
    void FinishProgress() override { Add("bar end"); }
    void UpdateProgress(uint32_t processed) override { Add("update " + std::to_string(processed)); }

    // The lines with multi-line texts cut at their first line feed.
    std::vector<std::string> Heads() const {
        std::vector<std::string> heads;
        for (const std::string& line : Lines)
            heads.push_back(line.substr(0, line.find('\n')));
        return heads;
    }
    size_t CountStarting(const std::string& prefix) const {
        return std::count_if(Lines.begin(), Lines.end(),
                             [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }

private:
    void Add(std::string line) { Lines.push_back(std::move(line)); }
};

// A handler that fails to convert the objects it is told to, after its position moved on.
class FailingConversionHandler final : public ObjectsHandler {
public:
    FailingConversionHandler(std::set<uint32_t> failing, bool beforeMove = false)
        : ObjectsHandler(u"Test::Thing"), Failing(std::move(failing)), BeforeMove(beforeMove) {}
    bool HandleObject(Por::Unit& object) override {
        const bool failing = Failing.count(Por::Util::GetValue<uint32_t>(object.Child("Number")));
        if (failing && BeforeMove)
            Common::ThrowError(Common::Error(0x00FCFE78, u"Key refused.", COMMON_LINE_TAG));
        const bool keep = ObjectsHandler::HandleObject(object);
        if (failing)
            Common::ThrowError(Common::Error(0x00FCFE78, u"Conversion refused.", COMMON_LINE_TAG));
        return keep;
    }

private:
    std::set<uint32_t> Failing;
    bool BeforeMove;
};

struct EngineRun {
    std::shared_ptr<FakeSourceOffice> Office = std::make_shared<FakeSourceOffice>();
    std::shared_ptr<TestSupport::ObjectStoreStandIn> TargetOffice =
        std::make_shared<TestSupport::ObjectStoreStandIn>(TestSupport::Completion::InCall);
    std::shared_ptr<RecordingTracer> Trace = std::make_shared<RecordingTracer>();
    RunOutcome Outcome;

    // The call that reads a page where the source is a peer; empty for a store.
    Common::String PageCall;

    std::shared_ptr<Store> Source() { return CreateLiveReadOnlyStore(Office, PageCall); }
    std::shared_ptr<Store> Target() {
        return CreateLiveStore(TargetOffice, TargetOffice,
                               std::shared_ptr<Por::Construction::UnitFactory>(
                                   Por::Construction::CreateVocabularyUnitFactory()));
    }
    void Run(std::shared_ptr<ObjectsHandler> handler, uint32_t batchSize, bool overwrite = true) {
        RunObjectsHandler(Source(), Target(), handler, Trace, batchSize, overwrite, false,
                          &Outcome);
    }
    bool TargetHas(uint32_t id) const {
        Por::Unit probe;
        probe.Child("ID").ApplyConstraint(
            std::make_unique<Por::Detail::PKMaker<Common::Guid>>(EngineGuid(id), "Test::Thing")
                .get());
        return TargetOffice->GetLike(probe.GetUnit()) != nullptr;
    }
};

std::vector<FakeObject> Sequence(uint32_t first, uint32_t count, int64_t firstStamp) {
    std::vector<FakeObject> objects;
    for (uint32_t i = 0; i < count; ++i)
        objects.push_back(FakeObject{first + i, "Test::Thing", firstStamp + i});
    return objects;
}

// ---- the table
// -----------------------------------------------------------------------------------

struct EngineCase {
    const char* Name = "";
    std::vector<FakeObject> Objects;
    uint32_t BatchSize = 1000;
    // Adjusts the source, makes the handler.
    std::function<void(FakeSourceOffice&)> Setup;
    std::function<std::shared_ptr<ObjectsHandler>()> Handler;
    // The tracer's lines, each cut at its first line feed; empty: not compared.
    std::vector<std::string> Heads;
    // Ids expected in the target, and its size.
    std::vector<uint32_t> Copied;
    size_t TargetSize = 0;
    uint64_t FailedObjects = 0;
    uint64_t FailedGroups = 0;
    // A failure ends the group, which its own line names.
    bool EndsGroup = false;
    // The source is a peer whose pages this call reads.
    Common::String PageCall;
};

std::shared_ptr<ObjectsHandler> AllObjects() {
    return std::make_shared<AllObjectsHandler>(u"objects from default database");
}

std::shared_ptr<ObjectsHandler> ThingsByPattern() {
    Por::Unit pattern;
    pattern.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>("Test::Thing").get());
    return std::make_shared<AllObjectsHandler>(u"Test::Thing", pattern.GetUnit());
}

std::vector<FakeObject> Concat(std::vector<std::vector<FakeObject>> parts) {
    std::vector<FakeObject> all;
    for (auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::string ReadFailedVerbose = "verbose Failed to read objects by pattern:";
const std::string ReadErrorVerbose = "verbose Error 0xfcfe77: Fake source: read failed.";

std::vector<EngineCase> EngineCases() {
    std::vector<EngineCase> cases;
    {
        EngineCase c;
        c.Name = "EmptyGroup";
        c.Handler = AllObjects;
        c.Heads = {"count 0", "start objects from default database", "info No objects were found.",
                   "finish"};
        cases.push_back(c);
    }
    {
        EngineCase c;
        c.Name = "CountedButNothingRead";
        c.Setup = [](FakeSourceOffice& office) { office.CountAnswer = 5; };
        c.Handler = AllObjects;
        // Counted objects that no read delivers are never reported as copied.
        c.Heads = {"count 5",
                   "start objects from default database",
                   "bar",
                   "info No objects found",
                   "update 0",
                   "bar end",
                   "error The source holds 5 objects of 'objects from default database', but 0 "
                   "were copied, found unchanged, left out or named.",
                   "finish"};
        c.FailedObjects = 5;
        cases.push_back(c);
    }
    {
        // A peer whose pages end before its count: the line tells its answer as the peer's.
        EngineCase c;
        c.Name = "PeersPagesEndBeforeItsCount";
        c.Setup = [](FakeSourceOffice& office) { office.CountAnswer = 5; };
        c.Handler = AllObjects;
        c.PageCall = Common::String(LivePageCall);
        c.Heads = {"count 5",
                   "start objects from default database",
                   "bar",
                   "update 0",
                   "bar end",
                   "error The peer counted 5 objects of 'objects from default database', but its "
                   "pages held 0: it answered ViewManager.OpenStaticView with no object where up "
                   "to 1000 were asked for. 5 objects were not copied.",
                   "finish"};
        c.FailedObjects = 5;
        cases.push_back(c);
    }
    {
        EngineCase c;
        c.Name = "PeersPagesHoldFewerThanItsCount";
        c.Objects = Sequence(0, 3, 10);
        c.Setup = [](FakeSourceOffice& office) { office.CountAnswer = 5; };
        c.Handler = AllObjects;
        c.PageCall = Common::String(LivePageCall);
        c.Heads = {"count 5",
                   "start objects from default database",
                   "bar",
                   "update 3",
                   "update 3",
                   "bar end",
                   "error The peer counted 5 objects of 'objects from default database', but its "
                   "pages held 3: it answered ViewManager.OpenStaticView with no object where up "
                   "to 1000 were asked for. 2 objects were not copied.",
                   "finish"};
        c.Copied = {0, 1, 2};
        c.TargetSize = 3;
        c.FailedObjects = 2;
        cases.push_back(c);
    }
    {
        EngineCase c;
        c.Name = "BatchesAndDefinitions";
        c.Objects = Sequence(0, 4, 10);
        c.Objects.push_back(FakeObject{4, "Dml::Operation::Definition", 20});
        c.BatchSize = 2;
        c.Handler = AllObjects;
        c.Heads = {"count 5",
                   "start objects from default database",
                   "bar",
                   "update 2",
                   "update 4",
                   "update 5",
                   "update 5",
                   "bar end",
                   "info Definitions of DML operations in 'objects from default database', which "
                   "are not copied: 1.",
                   "finish"};
        c.Copied = {0, 1, 2, 3};
        c.TargetSize = 4;
        cases.push_back(c);
    }
    {
        // A source that hands one object twice in place of another (another program wrote one
        // stored copy over another's) while its count counts both: what the reads reached counts
        // each object once, so the object never handed is reported, not made up for.
        EngineCase c;
        c.Name = "AnObjectHandedTwiceDoesNotHideAnother";
        c.Objects = Sequence(0, 4, 10);
        c.Objects.push_back(FakeObject{2, "Test::Thing", 12});
        c.Handler = AllObjects;
        c.Heads = {"count 5",
                   "start objects from default database",
                   "bar",
                   "update 5",
                   "update 5",
                   "bar end",
                   "error The source holds 5 objects of 'objects from default database', but 4 "
                   "were copied, found unchanged, left out or named.",
                   "finish"};
        c.Copied = {0, 1, 2, 3};
        c.TargetSize = 4;
        c.FailedObjects = 1;
        cases.push_back(c);
    }
    {
        // Ten objects share the stamp that the limit of the first batch cuts through.
        EngineCase c;
        c.Name = "EqualStampsAcrossBatchEnd";
        c.Objects = Concat({Sequence(0, 995, 1), Sequence(995, 10, 0)});
        for (uint32_t i = 995; i < 1005; ++i)
            c.Objects[i].Stamp = 1000;
        c.Objects = Concat({c.Objects, Sequence(1005, 5, 2000)});
        c.Handler = AllObjects;
        c.Copied = {994, 995, 999, 1000, 1004, 1005, 1009};
        c.TargetSize = 1010;
        cases.push_back(c);
    }
    {
        // The class handler's "Greater" reads lose the same objects without the mend.
        EngineCase c;
        c.Name = "EqualStampsClassHandler";
        c.Objects = Concat({Sequence(0, 3, 1), Sequence(3, 4, 0)});
        for (uint32_t i = 3; i < 7; ++i)
            c.Objects[i].Stamp = 50;
        c.BatchSize = 4;
        c.Handler = [] { return std::make_shared<ObjectsHandler>(u"Test::Thing"); };
        c.Copied = {0, 3, 6};
        c.TargetSize = 7;
        cases.push_back(c);
    }
    {
        EngineCase c;
        c.Name = "UnreadableObjectIsSkipped";
        c.Objects = Sequence(0, 6, 1);
        c.BatchSize = 4;
        c.Setup = [](FakeSourceOffice& office) { office.Unreadable = {2}; };
        c.Handler = AllObjects;
        c.Heads = {"count 6",
                   "start objects from default database",
                   "bar",
                   // Failed reads that the reads after them may recover are warnings, their
                   // chains verbose; the object that stays unreadable is the error.
                   ReadFailedVerbose,
                   ReadErrorVerbose,
                   "info WARNING: Reading a batch of objects failed (Fake source: read failed); "
                   "trying to read by one object.",
                   "info Trying to read by one object",
                   "update 0",
                   ReadFailedVerbose,
                   ReadErrorVerbose,
                   "info WARNING: Reading one object failed (Fake source: read failed); reading "
                   "the objects of its position one at a time.",
                   "info Skipping object...",
                   ReadFailedVerbose,
                   ReadErrorVerbose,
                   "info WARNING: Reading the objects of one stamp at once failed (Fake source: "
                   "read failed); reading them one at a time.",
                   ReadErrorVerbose,
                   "info Skipping object...",
                   "error Object 1 of the 1 objects stamped 3 in 'objects from default database' "
                   "cannot be read; it was not copied. Fake source: read failed.",
                   "update 0",
                   "update 1",
                   // The one-object read of object 3 gave the batch size back: 4 and 5 together.
                   "update 3",
                   "update 3",
                   "bar end",
                   "finish"};
        c.Copied = {0, 1, 3, 4, 5};
        c.TargetSize = 5;
        c.FailedObjects = 1;
        cases.push_back(c);
    }
    {
        // The masked read fails too: the position is found by counting, the unreadable object
        // is named and the group goes on.
        EngineCase c;
        c.Name = "UnreadablePositionFoundByCounting";
        c.Objects = Sequence(0, 3, 1);
        c.Setup = [](FakeSourceOffice& office) {
            office.Unreadable = {1};
            office.FailMaskedReads = true;
        };
        c.Handler = AllObjects;
        c.Copied = {0, 2};
        c.TargetSize = 2;
        c.FailedObjects = 1;
        cases.push_back(c);
    }
    {
        EngineCase c;
        // Every object is named, none ends the group.
        c.Name = "EveryReadFails";
        c.Objects = Sequence(0, 3, 1);
        c.Setup = [](FakeSourceOffice& office) { office.FailAllReads = true; };
        c.Handler = AllObjects;
        c.FailedObjects = 3;
        cases.push_back(c);
    }
    {
        // A conversion that fails after the position moved ends only that object.
        EngineCase c;
        c.Name = "ConversionErrorEndsOneObject";
        c.Objects = Sequence(0, 5, 1);
        c.BatchSize = 2;
        c.Handler = [] {
            return std::make_shared<FailingConversionHandler>(std::set<uint32_t>{1, 4});
        };
        c.Copied = {0, 2, 3};
        c.TargetSize = 3;
        c.FailedObjects = 2;
        cases.push_back(c);
    }
    {
        // A wrongly typed stamp is never selected by the stamp reads: counted, not read.
        EngineCase c;
        c.Name = "WronglyTypedStampIsReported";
        c.Objects = Sequence(0, 4, 1);
        c.Objects[2].TextStamp = true;
        c.Objects[2].Stamp.reset();
        c.Handler = ThingsByPattern;
        c.Copied = {0, 1, 3};
        c.TargetSize = 3;
        c.FailedObjects = 1;
        cases.push_back(c);
    }
    {
        // A conversion that fails before the position moved (as a wrongly typed stamp or key
        // does) ends the group rather than reading the same object again.
        EngineCase c;
        c.Name = "ConversionErrorBeforeMoveEndsGroup";
        c.Objects = Sequence(0, 4, 1);
        c.Handler = [] {
            return std::make_shared<FailingConversionHandler>(std::set<uint32_t>{2}, true);
        };
        c.Copied = {0, 1};
        c.TargetSize = 2;
        // The run's failures are the objects the ended group did not copy.
        c.FailedObjects = 2;
        c.EndsGroup = true;
        cases.push_back(c);
    }
    {
        EngineCase c;
        c.Name = "LargestStampEndsGroup";
        c.Objects = {FakeObject{0, "Test::Thing", 5},
                     FakeObject{1, "Test::Thing", std::numeric_limits<int64_t>::max()}};
        c.BatchSize = 1;
        c.Handler = AllObjects;
        c.Copied = {0, 1};
        c.TargetSize = 2;
        cases.push_back(c);
    }
    {
        EngineCase c;
        c.Name = "UnstampedObjectsCopiedWhereSelectable";
        c.Objects = Sequence(0, 3, 1);
        c.Objects.push_back(FakeObject{3, "Test::Thing", std::nullopt});
        c.Objects.push_back(FakeObject{4, "Other::Class", std::nullopt});
        c.Setup = [](FakeSourceOffice& office) { office.SelectsNegations = true; };
        c.Handler = ThingsByPattern;
        c.Copied = {0, 1, 2, 3};
        c.TargetSize = 4;
        cases.push_back(c);
    }
    {
        EngineCase c;
        c.Name = "UnstampedObjectsCountedWhereNotSelectable";
        c.Objects = Sequence(0, 3, 1);
        c.Objects.push_back(FakeObject{3, "Test::Thing", std::nullopt});
        c.Objects.push_back(FakeObject{4, "Test::Thing", std::nullopt});
        c.Handler = ThingsByPattern;
        c.Copied = {0, 1, 2};
        c.TargetSize = 3;
        c.FailedObjects = 2;
        cases.push_back(c);
    }
    {
        // A source that cannot read the objects without a stamp at all: each is named in one
        // line with the reason; the failed page's pattern and chain go to the verbose log only.
        EngineCase c;
        c.Name = "UnreadableUnstampedObjectsNamedOneLineEach";
        c.Objects = Sequence(0, 2, 1);
        c.Objects.push_back(FakeObject{2, "Test::Thing", std::nullopt});
        c.Objects.push_back(FakeObject{3, "Test::Thing", std::nullopt});
        c.Setup = [](FakeSourceOffice& office) { office.FailsNegations = true; };
        c.Handler = ThingsByPattern;
        c.Heads = {"count 2",
                   "start Test::Thing",
                   "bar",
                   "update 2",
                   "update 2",
                   "bar end",
                   ReadFailedVerbose,
                   ReadErrorVerbose,
                   ReadErrorVerbose,
                   "error Object 1 of the objects of 'Test::Thing' without a usable "
                   "'DmlTimeStamp' cannot be read; it was not copied. Fake source: read failed.",
                   ReadErrorVerbose,
                   "error Object 2 of the objects of 'Test::Thing' without a usable "
                   "'DmlTimeStamp' cannot be read; it was not copied. Fake source: read failed.",
                   ReadErrorVerbose,
                   "finish"};
        c.Copied = {0, 1};
        c.TargetSize = 2;
        c.FailedObjects = 2;
        cases.push_back(c);
    }
    {
        // Pages of the objects without a stamp that overlap (the second hands out the first's
        // objects again): each object counts once, so the two never read are counted as
        // failed instead of the overlap passing for them.
        EngineCase c;
        c.Name = "OverlappingUnstampedPagesCountEachObjectOnce";
        c.Objects = Sequence(0, 3, 1);
        for (uint32_t id = 3; id < 7; ++id)
            c.Objects.push_back(FakeObject{id, "Test::Thing", std::nullopt});
        c.BatchSize = 2;
        c.Setup = [](FakeSourceOffice& office) {
            office.SelectsNegations = true;
            office.ReversesLaterUnsortedPages = true;
        };
        c.Handler = AllObjects;
        c.Copied = {0, 1, 2, 3, 4};
        c.TargetSize = 5;
        c.FailedObjects = 2;
        cases.push_back(c);
    }
    {
        // The default database: no stamp, a stamp of another kind, a negative stamp, among
        // stamped objects and a definition; the stamped reads select none of them.
        EngineCase c;
        c.Name = "OddStampsCopiedOnDefaultRoad";
        c.Objects = Sequence(0, 3, 1);
        c.Objects.push_back(FakeObject{3, "Test::Thing", std::nullopt});
        c.Objects.push_back(FakeObject{4, "Test::Thing", std::nullopt});
        c.Objects.back().TextStamp = true;
        c.Objects.push_back(FakeObject{5, "Test::Thing", -7});
        c.Objects.push_back(FakeObject{6, "Test::Thing", std::numeric_limits<int64_t>::min()});
        c.Objects.push_back(FakeObject{7, "Dml::Operation::Definition", std::nullopt});
        c.BatchSize = 2;
        c.Setup = [](FakeSourceOffice& office) { office.SelectsNegations = true; };
        c.Handler = AllObjects;
        c.Copied = {0, 1, 2, 3, 4, 5, 6};
        c.TargetSize = 7;
        cases.push_back(c);
    }
    for (uint32_t batchSize : {1u, 4u}) {
        // Three readable objects share the stamp of an unreadable one.
        EngineCase c;
        c.Name = batchSize == 1 ? "EqualStampsOfUnreadableObjectBatch1"
                                : "EqualStampsOfUnreadableObjectBatch4";
        c.Objects = {FakeObject{0, "Test::Thing", 1}, FakeObject{1, "Test::Thing", 5},
                     FakeObject{2, "Test::Thing", 5}, FakeObject{3, "Test::Thing", 5},
                     FakeObject{4, "Test::Thing", 5}, FakeObject{5, "Test::Thing", 9}};
        c.BatchSize = batchSize;
        c.Setup = [](FakeSourceOffice& office) { office.Unreadable = {2}; };
        c.Handler = AllObjects;
        c.Copied = {0, 1, 3, 4, 5};
        c.TargetSize = 5;
        c.FailedObjects = 1;
        cases.push_back(c);
    }
    {
        // The same where the masked read fails as well (the position is found by counting),
        // under the class handler's "Greater" reads.
        EngineCase c;
        c.Name = "EqualStampsOfUnreadableObjectCounted";
        c.Objects = {FakeObject{0, "Test::Thing", 1}, FakeObject{1, "Test::Thing", 5},
                     FakeObject{2, "Test::Thing", 5}, FakeObject{3, "Test::Thing", 5},
                     FakeObject{4, "Test::Thing", 5}, FakeObject{5, "Test::Thing", 9}};
        c.BatchSize = 1;
        c.Setup = [](FakeSourceOffice& office) {
            office.Unreadable = {1};
            office.FailMaskedReads = true;
        };
        c.Handler = [] { return std::make_shared<ObjectsHandler>(u"Test::Thing"); };
        c.Copied = {0, 2, 3, 4, 5};
        c.TargetSize = 5;
        c.FailedObjects = 1;
        cases.push_back(c);
    }
    // A batch delivered the objects up to stamp 2, then the reads of its last stamp fail:
    // read 2 (the objects of the stamp) and read 3 (the retry of its one object) or the count
    // of the stamp. The object was copied by the batch; it is neither named nor counted twice.
    // With the unreadable object 2 the batch itself failed after object 1, and object 2 alone
    // is named.
    struct RetryFault {
        const char* Name;
        std::set<uint32_t> Unreadable;
        std::set<uint32_t> FailingCounts;
        std::vector<uint32_t> Copied;
        uint64_t FailedObjects;
    };
    for (const RetryFault& fault : {
             RetryFault{"RetriesOfCopiedObjectFail", {}, {}, {0, 1, 2, 3}, 0},
             RetryFault{"CountOfCopiedStampFails", {}, {2}, {0, 1, 2, 3}, 0},
             RetryFault{"RetriesAfterFailedBatchFail", {2}, {}, {0, 1, 3}, 1},
         }) {
        EngineCase c;
        c.Name = fault.Name;
        c.Objects = Sequence(0, 4, 1);
        c.BatchSize = fault.Unreadable.empty() ? 2 : 1000;
        c.Setup = [fault](FakeSourceOffice& office) {
            office.Unreadable = fault.Unreadable;
            office.FailingCounts = fault.FailingCounts;
            office.FailingReads = fault.FailingCounts.empty() ? std::set<uint32_t>{2, 3}
                                                              : std::set<uint32_t>{2};
        };
        c.Handler = AllObjects;
        c.Copied = fault.Copied;
        c.TargetSize = fault.Copied.size();
        c.FailedObjects = fault.FailedObjects;
        cases.push_back(c);
    }
    {
        // One bound for the unit model: a property chain and a root trait reaching exactly the
        // bound are copied, one level more is named; the run goes on.
        EngineCase c;
        c.Name = "NestingBound";
        const size_t bound = Por::Util::MaxBlobNesting;
        c.Objects = Sequence(0, 5, 1);
        c.Objects[0].NestedProperty = bound;
        c.Objects[1].NestedProperty = bound + 1;
        c.Objects[2].NestedTrait = bound;
        c.Objects[3].NestedTrait = bound + 1;
        c.BatchSize = 2;
        c.Handler = AllObjects;
        c.Copied = {0, 2, 4};
        c.TargetSize = 3;
        c.FailedObjects = 2;
        cases.push_back(c);
    }
    return cases;
}

class EngineTableTest : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineTableTest, CopiesAndTraces) {
    const EngineCase& c = GetParam();
    EngineRun run;
    run.PageCall = c.PageCall;
    for (const FakeObject& object : c.Objects)
        run.Office->Add(object);
    if (c.Setup)
        c.Setup(*run.Office);
    run.Run(c.Handler(), c.BatchSize);

    if (!c.Heads.empty()) {
        EXPECT_EQ(run.Trace->Heads(), c.Heads);
    }
    for (uint32_t id : c.Copied)
        EXPECT_TRUE(run.TargetHas(id)) << "object " << id;
    EXPECT_EQ(run.TargetOffice->Size(), c.TargetSize);
    EXPECT_EQ(run.Outcome.GetFailedObjects(), c.FailedObjects);
    EXPECT_EQ(run.Outcome.GetFailedGroups(), c.FailedGroups);
    // Reads are bounded whatever fails: no case here needs more than this many.
    EXPECT_LT(run.Office->Reports, 3 * c.Objects.size() + 10);
    if (c.EndsGroup) {
        EXPECT_EQ(run.Trace->CountStarting("error Error 0x1: Dml Copy error"), 1u);
        // The group's line names the group and what ended it, not only its code.
        const std::string group = Common::ToUtf8(c.Handler()->GetName());
        const std::string named = "error Error 0x1: Dml Copy error in '" + group + "': ";
        EXPECT_EQ(run.Trace->CountStarting(named), 1u);
        for (const std::string& head : run.Trace->Heads()) {
            if (head.rfind(named, 0) == 0) {
                EXPECT_GT(head.size(), named.size() + 1) << head;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineTableTest, ::testing::ValuesIn(EngineCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// A failed read costs a read of one object, then the batches are full again: one fault of the
// connection does not slow the rest of the group down. Reads that keep failing around one object
// close in on it without re-reading full batches before every one-object step.
TEST(CopyEngineTest, BatchSizeReturnsAfterAFailedRead) {
    const uint32_t objects = 95;
    const uint32_t batch = 10;
    EngineRun clean;
    for (const FakeObject& object : Sequence(0, objects, 1))
        clean.Office->Add(object);
    clean.Run(AllObjects(), batch);
    ASSERT_EQ(clean.TargetOffice->Size(), objects);
    const uint32_t cleanReads = clean.Office->Reports;

    const struct {
        const char* Name;
        std::set<uint32_t> FailingReads;
        std::set<uint32_t> Unreadable;
        uint32_t ExtraReads;  // at most, beyond the clean run's
    } cases[] = {
        // Reads alternate: a batch, then the read of its last stamp's objects. The second batch
        // (read 3) fails before delivering anything: one read of one object (and its stamp)
        // follows, then batches of the full size.
        {"one cut read", {3}, {}, 2},
        {"two cut reads far apart", {3, 12}, {}, 4},
        // The batch after the one-object read (read 6) fails too: it comes back at half the size.
        {"cut twice in a row", {3, 6}, {}, 5},
        // Every read reaching object 41 fails after the objects before it.
        {"an unreadable object", {}, {41}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EngineRun run;
        for (const FakeObject& object : Sequence(0, objects, 1))
            run.Office->Add(object);
        run.Office->FailingReads = c.FailingReads;
        run.Office->Unreadable = c.Unreadable;
        run.Run(AllObjects(), batch);
        EXPECT_EQ(run.TargetOffice->Size(), objects - c.Unreadable.size());
        EXPECT_EQ(run.Outcome.GetFailedObjects(), c.Unreadable.size());
        EXPECT_LE(run.Office->Reports, cleanReads + c.ExtraReads + c.FailingReads.size())
            << "clean " << cleanReads;
        EXPECT_EQ(run.Trace->CountStarting("info Trying to read by one object"),
                  c.FailingReads.empty() ? 1u : c.FailingReads.size());
    }
}

TEST(CopyEngineTest, WriteFailuresAndCreateOnlyMode) {
    EngineRun run;
    for (const FakeObject& object : Sequence(0, 3, 1))
        run.Office->Add(object);
    // An object the target has already is left alone when not overwriting.
    run.TargetOffice->Put(*MakeFakeObject(FakeObject{0, "Test::Thing", 99}));
    run.Run(std::make_shared<ObjectsHandler>(u"Test::Thing"), 1000, false);
    EXPECT_EQ(run.Trace->CountStarting("verbose Object already exists. Skipping."), 1u);
    EXPECT_EQ(run.Trace->CountStarting("verbose Object successfully created."), 2u);
    EXPECT_EQ(run.TargetOffice->Size(), 3u);

    // A failing write is named in one error line (class, key, reason); the object's text and
    // the whole chain go to the verbose log under the same name. The next object follows.
    EngineRun failing;
    for (const FakeObject& object : Sequence(0, 3, 1))
        failing.Office->Add(object);
    Common::Error full(0x00FCFE79, u"Disk is full.", COMMON_LINE_TAG);
    Common::Error write(0x00FCFE7A, u"Write failed.", COMMON_LINE_TAG);
    write.SetSubError(full);
    failing.TargetOffice->FailNext("Register", write);
    failing.Run(AllObjects(), 1000);
    ASSERT_EQ(failing.Trace->CountStarting("error "), 1u);
    const auto line =
        std::find_if(failing.Trace->Lines.begin(), failing.Trace->Lines.end(),
                     [](const std::string& l) { return l.rfind("error ", 0) == 0; });
    std::smatch named;
    ASSERT_TRUE(std::regex_match(*line, named,
                                 std::regex("error Failed to migrate (the object of 'Test::Thing' "
                                            "with the key [0-9A-F-]{36}): Disk is full\\.")))
        << *line;
    const auto dump = std::find_if(
        failing.Trace->Lines.begin(), failing.Trace->Lines.end(), [&](const std::string& l) {
            return l.rfind("verbose Failed to migrate " + named[1].str() + ":\n", 0) == 0;
        });
    ASSERT_NE(dump, failing.Trace->Lines.end());
    EXPECT_NE(dump->find("DmlTimeStamp"), std::string::npos);
    EXPECT_NE(dump->find("\nReason: "), std::string::npos);
    EXPECT_NE(dump->find("Write failed."), std::string::npos);
    EXPECT_EQ(failing.TargetOffice->Size(), 2u);

    // An object read without its key is named by its class and stamp, which tell it apart in the
    // source; the objects around it are copied.
    EngineRun keyless;
    std::vector<FakeObject> objects = Sequence(0, 3, 1);
    objects[1].NoKey = true;
    for (const FakeObject& object : objects)
        keyless.Office->Add(object);
    keyless.Run(AllObjects(), 1000);
    const std::string stamp = std::to_string(*objects[1].Stamp);
    EXPECT_EQ(keyless.Trace->CountStarting("error Failed to migrate an object of 'Test::Thing' "
                                           "stamped " + stamp + ", whose key cannot be read: "),
              1u)
        << ::testing::PrintToString(keyless.Trace->Heads());
    EXPECT_EQ(keyless.TargetOffice->Size(), 2u);
    EXPECT_EQ(failing.Outcome.GetFailedObjects(), 1u);
}

// The reason of a failed write keeps, on its one line, what the error says happened, also
// where its message holds the multi-line dump of an object or key (a store's "already exists"):
// the dump's entries are left out, "…" in their place, and the verbose log keeps them.
TEST(CopyEngineTest, AFailedWriteKeepsItsReasonOnOneLine) {
    const Por::ConstUnit object(MakeFakeObject(FakeObject{1, "Test::Thing", 2}));
    const Common::LineTag site = COMMON_LINE_TAG;
    const std::string key = Common::GuidToText(EngineGuid(1));
    const struct {
        const char* Name;
        Common::Error Failure;
        std::string Reason;  // what the line says after the object's name
    } cases[] = {
        {"a reason of one line", Common::Error(0x00FCFE79, u"Disk is full.", site),
         "Disk is full."},
        {"an object's dump inside the sentence", Dml::MakeObjectAlreadyExistsError(site, object),
         "DML: Object ' Root (Composite) … ' already exists."},
        {"a key's dump inside the sentence",
         Dml::MakeObjectNotFoundError(site, Dml::FindObjectKey(object)),
         "DML: An object with ID ' Root (Common::Guid) = " + key + " … ' cannot be found."},
        {"a one-line dump inside the sentence",
         Dml::MakeObjectAlreadyExistsError(
             site, Por::ConstUnit(Por::Unit(Por::GetDefaultUnitFactory()->CreateString(u"x")))),
         "DML: Object ' Root (Common::String) = x ' already exists."},
        {"a first line that is a sentence",
         Dml::MakeUpdateMissingObjectError(site, Common::Guid{}, object, object),
         "DML: Trying to update missing object."},
        {"a database's error and the lines of its context",
         Common::Error(0x00FCFE79,
                       u"ERROR:  refused by the test\nCONTEXT:  PL/pgSQL function refuse() line "
                       u"3 at RAISE",
                       site),
         "ERROR:  refused by the test."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EngineRun run;
        run.Office->Add(FakeObject{1, "Test::Thing", 2});
        run.TargetOffice->FailNext("Register", c.Failure);
        run.Run(AllObjects(), 1000);
        ASSERT_EQ(run.Trace->CountStarting("error "), 1u);
        const auto line =
            std::find_if(run.Trace->Lines.begin(), run.Trace->Lines.end(),
                         [](const std::string& l) { return l.rfind("error ", 0) == 0; });
        EXPECT_EQ(*line, "error Failed to migrate the object of 'Test::Thing' with the key " +
                             key + ": " + c.Reason);
    }
}

TEST(CopyEngineTest, UnreachableTargetEndsTheGroup) {
    // A write that finds the database unreachable after all of its connection attempts ends the
    // group at once: every further object would wait through the same attempts.
    EngineRun run;
    for (const FakeObject& object : Sequence(0, 5, 1))
        run.Office->Add(object);
    Common::Error unreachable(0x007F0064, u"Can not open PostgreSQL connection 30 times",
                              COMMON_LINE_TAG);
    Common::Error failure(0x00FCFE7A, u"Write failed.", COMMON_LINE_TAG);
    failure.SetSubError(unreachable);
    run.TargetOffice->Put(*MakeFakeObject(FakeObject{0, "Test::Thing", 1}));
    run.TargetOffice->FailNext("Register", failure);
    run.Run(AllObjects(), 1000);
    // Each of the four objects the target lacks is a failure: the one in flight and those
    // after it.
    EXPECT_EQ(run.Outcome.GetFailedObjects(), 4u);
    EXPECT_EQ(run.Outcome.GetFailedGroups(), 0u);
    EXPECT_EQ(run.TargetOffice->Size(), 1u);
    // The first line says what happened and what to do, naming the object in flight; its dump
    // and the group's chain go to the verbose log only.
    EXPECT_EQ(run.Trace->CountStarting("error Error 0x1: Dml Copy error"), 0u);
    EXPECT_EQ(run.Trace->CountStarting("error Failed to migrate object:"), 0u);
    EXPECT_EQ(run.Trace->CountStarting("verbose Failed to migrate the object of 'Test::Thing' "),
              1u);
    const auto first =
        std::find_if(run.Trace->Lines.begin(), run.Trace->Lines.end(),
                     [](const std::string& l) { return l.rfind("error ", 0) == 0; });
    ASSERT_NE(first, run.Trace->Lines.end());
    EXPECT_EQ(first->rfind("error The connection to a PostgreSQL database was lost during the copy "
                           "(Can not open PostgreSQL connection 30 times); ",
                           0),
              0u)
        << *first;
    EXPECT_NE(first->find("was not stored"), std::string::npos) << *first;
    EXPECT_NE(first->find("Run the copy again."), std::string::npos) << *first;
    EXPECT_EQ(first->find('\n'), std::string::npos) << *first;
}

// ---- the walk
// -------------------------------------------------------------------------------------

std::shared_ptr<Dml::CoreConfig> WalkConfig(const char16_t* connection, Dml::CoreRole role,
                                            std::vector<Common::String> classes = {}) {
    auto config = std::make_shared<Dml::CoreConfig>();
    config->ConnectionString = connection;
    config->Role = role;
    for (const Common::String& name : classes)
        config->ClassIds.push_back(
            Dml::Detail::MakeObjectIdentification(name, u"ID", *Por::GetDefaultUnitFactory()));
    return config;
}

TEST(DatabaseWalkerTest, WalksConfigurationsByRole) {
    auto office = std::make_shared<FakeSourceOffice>();
    office->Add(FakeObject{0, "Test::Thing", 1});
    office->Add(FakeObject{1, "EventManagement::Event", 2});
    office->Add(FakeObject{2, "Other::Class", 3});
    auto target =
        std::make_shared<TestSupport::ObjectStoreStandIn>(TestSupport::Completion::InCall);
    auto makeSource = [&](std::vector<std::shared_ptr<Dml::CoreConfig>> configs) {
        return std::make_shared<Detail::PartsStore>(
            u"source-name",
            std::shared_ptr<Por::Construction::UnitFactory>(
                Por::Construction::CreateVocabularyUnitFactory()),
            nullptr, target, office, std::move(configs));
    };
    auto targetStore = CreateLiveStore(target, target,
                                       std::shared_ptr<Por::Construction::UnitFactory>(
                                           Por::Construction::CreateVocabularyUnitFactory()));
    {
        auto tracer = std::make_shared<RecordingTracer>();
        RunOutcome outcome;
        DatabaseWalker(makeSource({}), targetStore).Run(tracer, true, &outcome);
        EXPECT_EQ(tracer->Lines,
                  std::vector<std::string>{"info List of configurations is empty. Nothing to do. "
                                           "Source: source-name"});
    }
    {
        auto tracer = std::make_shared<RecordingTracer>();
        RunOutcome outcome;
        DatabaseWalker(makeSource({WalkConfig(u"db-a", Dml::CoreRole::Disabled),
                                   WalkConfig(u"db-b", Dml::CoreRole::MigrationSource),
                                   WalkConfig(u"db-c", Dml::CoreRole::None),
                                   WalkConfig(u"message-queue://", Dml::CoreRole::None,
                                              {u"EventManagement::Event", u"Test::Thing"})}),
                       targetStore)
            .Run(tracer, true, &outcome);
        const std::vector<std::string> expected = {
            "info Processing database: 'db-a', role: '3'.",
            "info This database is disabled. Skipping.",
            "info Processing database: 'db-b', role: '2'.",
            "info This database is for custom migration only. Skipping.",
            "info Processing database: 'db-c', role: '0'.",
            "info Processing database: 'message-queue://', role: '0'.",
            "count 1",
            "start EventManagement::Event",
            "bar",
            "update 1",
            "update 1",
            "bar end",
            "finish",
            "count 1",
            "start Test::Thing",
            "bar",
            "update 1",
            "update 1",
            "bar end",
            "finish"};
        EXPECT_EQ(tracer->Lines, expected);
        EXPECT_EQ(target->Size(), 2u);
    }
    {
        // The default database is the one the store reads every class no other core serves
        // from (Dml::FindDefaultCore): without a core of role "default" the first core not
        // disabled, copied whole once; a second core of role "default" is walked as any other.
        struct Case {
            const char* Name;
            std::vector<std::shared_ptr<Dml::CoreConfig>> Configs;
            size_t ClassGroups;  // the groups of Test::Thing
        };
        const Case cases[] = {
            {"no core of role default",
             {WalkConfig(u"db-e", Dml::CoreRole::Disabled),
              WalkConfig(u"db-f", Dml::CoreRole::None),
              WalkConfig(u"db-g", Dml::CoreRole::None, {u"Test::Thing"})},
             1},
            {"two cores of role default",
             {WalkConfig(u"db-h", Dml::CoreRole::Default),
              WalkConfig(u"db-i", Dml::CoreRole::Default, {u"Test::Thing"})},
             1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            auto tracer = std::make_shared<RecordingTracer>();
            RunOutcome outcome;
            DatabaseWalker(makeSource(c.Configs), targetStore).Run(tracer, true, &outcome);
            EXPECT_EQ(tracer->CountStarting("start objects from default database"), 1u);
            EXPECT_EQ(tracer->CountStarting("start Test::Thing"), c.ClassGroups);
        }
    }
    {
        // A group whose reads all fail names its objects and does not stop the walk; the
        // default database is copied whole.
        office->FailAllReads = true;
        auto tracer = std::make_shared<RecordingTracer>();
        RunOutcome outcome;
        DatabaseWalker(makeSource({WalkConfig(u"db-x", Dml::CoreRole::None, {u"Test::Thing"}),
                                   WalkConfig(u"db-d", Dml::CoreRole::Default)}),
                       targetStore)
            .Run(tracer, true, &outcome);
        EXPECT_EQ(outcome.GetFailedGroups(), 0u);
        EXPECT_EQ(outcome.GetFailedObjects(), 4u);
        EXPECT_EQ(tracer->CountStarting("info Processing database: 'db-d', role: '1'."), 1u);
        EXPECT_EQ(tracer->CountStarting("start objects from default database"), 1u);
    }
}

TEST(MigrationStoreTest, LiveReadOnlyAndNullStores) {
    auto office = std::make_shared<FakeSourceOffice>();
    office->Add(FakeObject{0, "Test::Thing", 1});
    auto readOnly = CreateLiveReadOnlyStore(office);
    EXPECT_EQ(readOnly->GetName(), u"Live service");
    try {
        readOnly->GetObjectRegistry();
        FAIL() << "a read-only store gave a registry";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 2u);
    }
    const auto first = readOnly->GetCoreConfigs();
    const auto second = readOnly->GetCoreConfigs();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0], second[0]);
    EXPECT_EQ(first[0]->Role, Dml::CoreRole::Default);
    const Dml::SynchronousDataStore data = readOnly->GetDataStore();
    Por::Unit pattern;
    pattern.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>("Test::Thing").get());
    EXPECT_EQ(data.Count(Core::EntryPoint(), pattern.ShareUnit()), 1u);
    EXPECT_THROW(data.Create(*MakeFakeObject(FakeObject{5, "Test::Thing", 1})), Common::Error);

    auto null = CreateNullStore();
    EXPECT_EQ(null->GetName(), u"Live service");
    EXPECT_EQ(null->GetCoreConfigs()[0], null->GetCoreConfigs()[0]);
    const Dml::SynchronousDataStore sink = null->GetDataStore();
    const auto object = MakeFakeObject(FakeObject{7, "Test::Thing", 1});
    EXPECT_FALSE(sink.Find(Core::EntryPoint(), Dml::GetObjectKey(*object)));
    EXPECT_NO_THROW(sink.Create(*object));
    EXPECT_NO_THROW(sink.StoreOrUpdate(Core::EntryPoint(), *object));

    // A create-only copy into the null store traces every object as created.
    EngineRun run;
    for (const FakeObject& spec : Sequence(0, 3, 1))
        run.Office->Add(spec);
    RunObjectsHandler(run.Source(), null, AllObjects(), run.Trace, 100, false, false, &run.Outcome);
    EXPECT_EQ(run.Trace->CountStarting("verbose Object successfully created."), 3u);
}

// A read of the source that found no room in the source's own files (a sort's temporary file)
// ends the group at once, without reading object by object, with the one no-room line, which
// names the source and not the target. The run's failures are the group's objects that were not
// copied, not the one read that failed.
TEST(CopyEngineNoRoom, ASourceReadWithoutRoomNamesTheSource) {
    EngineRun run;
    for (const FakeObject& spec : Sequence(0, 5, 1))
        run.Office->Add(spec);
    run.Office->ReadsFindNoRoom = true;
    const auto source = std::make_shared<Detail::PartsStore>(
        u"the source", std::shared_ptr<Por::Construction::UnitFactory>(
                           Por::Construction::CreateVocabularyUnitFactory()),
        nullptr, nullptr, run.Office, std::vector<std::shared_ptr<Dml::CoreConfig>>{});
    Common::Error thrown;
    try {
        RunObjectsHandler(source, run.Target(), AllObjects(), run.Trace, 100, true, false,
                          &run.Outcome);
    } catch (const Common::Error& error) {
        thrown = error;
    }
    EXPECT_TRUE(Data::IsNoRoomError(thrown));
    std::vector<std::string> errors;
    for (const std::string& head : run.Trace->Heads())
        if (head.rfind("error ", 0) == 0)
            errors.push_back(head);
    EXPECT_EQ(errors, std::vector<std::string>{"error " + Common::ToUtf8(DescribeNoRoom(
                                                             u"the source",
                                                             NoRoomEnding::WrittenStays))});
    EXPECT_NE(errors.front().find("'the source'"), std::string::npos);
    EXPECT_EQ(run.Office->Reports, 1u);
    EXPECT_EQ(run.Outcome.GetFailedObjects(), 5u);
    EXPECT_EQ(run.Outcome.GetFailedGroups(), 0u);
}

// A source that stalls again and again is not asked on for ever, whichever calls stall: a
// stall followed by a stalled retry, or the third stall of the run (groups copied one after
// another share the count), ends the copies with one line naming the stalls, thrown on to the
// caller; one stall alone is recovered from with a warning. Never more than the stalls allowed.
TEST(CopyEngineStalls, AStallingSourceEndsTheRun) {
    const struct {
        const char* Name;
        std::function<bool(uint32_t limit, bool counting)> Stalls;
        uint32_t Stalled;  // calls that stalled before the run ended (or in all)
        bool Ends;
    } cases[] = {
        {"every read", [](uint32_t, bool counting) { return !counting; }, 2, true},
        {"every call", [](uint32_t, bool) { return true; }, 2, true},
        {"every count", [](uint32_t, bool counting) { return counting; }, 2, true},
        {"reads of more than one object", [](uint32_t limit, bool) { return limit > 1; }, 3,
         true},
        {"reads of more than two objects", [](uint32_t limit, bool) { return limit > 2; }, 3,
         true},
        {"every other call",
         [n = 0](uint32_t, bool) mutable { return ++n % 2 == 1; }, 3, true},
        {"the first batch only",
         [n = 0](uint32_t limit, bool) mutable { return limit > 1 && ++n == 1; }, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EngineRun run;
        for (const FakeObject& object : Sequence(0, 40, 1))
            run.Office->Add(object);
        run.Office->Stalls = c.Stalls;
        Common::Error thrown;
        // Three groups of one run, as the copy action runs its handlers.
        for (int group = 0; group < 3 && thrown.IsSuccess(); ++group) {
            try {
                run.Run(AllObjects(), 8);
            } catch (const Common::Error& error) {
                thrown = error;
            }
        }
        EXPECT_EQ(run.Office->Stalled, c.Stalled);
        EXPECT_LE(run.Office->Stalled, MaxStallsInRun);
        EXPECT_EQ(!thrown.IsSuccess(), c.Ends) << Common::ToUtf8(Common::ErrorToText16(thrown));
        EXPECT_EQ(EndsTheCopies(thrown), c.Ends);
        EXPECT_EQ(run.Trace->CountStarting("error The service stalled "), c.Ends ? 1u : 0u);
        if (!c.Ends) {
            EXPECT_EQ(run.TargetOffice->Size(), 40u);
            EXPECT_EQ(run.Outcome.GetFailedGroups(), 0u);
        } else {
            // The objects the ended group did not reach are its failures.
            EXPECT_GE(run.Outcome.GetFailedGroups() + run.Outcome.GetFailedObjects(), 1u);
        }
    }
}

}  // namespace
