#pragma once
// The pieces the remote client's tests share: a handler that counts its completions, a reader that
// keeps what it gets, the loopback peer with three test objects behind a fake access point, and the
// reply of OpenStaticView with items of the test's choosing.
#include "async/error.h"
#include "dml/api/store_test_util.h"
#include "por/diff/diff_builder.h"
#include "por/unit/unit_factory.h"
#include "serialize/unit_transport.h"
#include "support/loopback_peer/fake_access_point.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace RemoteClientTest {

using DmlTest::Share;
using DmlTest::Thing;
using DmlTest::ThingKey;
using LoopbackPeer::Delivery;
using LoopbackPeer::FakeAccessPoint;
using UnitPtr = std::shared_ptr<const Por::View::Unit>;

inline constexpr uint32_t ErrorCanceled = 0x00F90002;
inline constexpr uint32_t ErrorCallback = 0x00FC0001;

// Counts its completions and lets a test wait for the first one.
class OnceHandler final : public Async::ActionHandler {
public:
    void Completed(const Common::Error& result) override {
        std::lock_guard<std::mutex> lock(Lock);
        ++Calls;
        Result = result;
        Signal.notify_all();
    }
    Common::Error Wait() {
        std::unique_lock<std::mutex> lock(Lock);
        Signal.wait(lock, [&] { return Calls > 0; });
        return Result;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(Lock);
        return Calls;
    }

private:
    std::mutex Lock;
    std::condition_variable Signal;
    size_t Calls = 0;
    Common::Error Result;
};

// Keeps the dumps of the objects it gets; throws for the object numbered ThrowAt (from 1).
class CollectingReader final : public Dml::ReportReader {
public:
    using ReportReader::OnSubject;
    void OnSubject(const Por::View::Unit& object) override {
        std::lock_guard<std::mutex> lock(Lock);
        ++Seen;
        if (Seen == ThrowAt)
            Common::ThrowError(Common::Error(0x00FC00AA, u"reader refuses", COMMON_LINE_TAG));
        Objects.push_back(PorTest::Dump(object));
    }
    std::vector<std::string> Got() {
        std::lock_guard<std::mutex> lock(Lock);
        return Objects;
    }
    size_t ThrowAt = 0;

private:
    std::mutex Lock;
    size_t Seen = 0;
    std::vector<std::string> Objects;
};

struct Peer {
    Peer() {
        for (uint32_t seed = 1; seed <= 3; ++seed)
            Layer.Store().Put(*Thing(seed, NameOf(seed)));
    }
    static const char16_t* NameOf(uint32_t seed) {
        static const char16_t* const names[] = {u"zero", u"one", u"two", u"three", u"four"};
        return names[seed];
    }
    std::vector<std::string> StoredDumps() {
        std::vector<std::string> dumps;
        for (uint32_t seed = 1; seed <= 4; ++seed)
            if (auto object = Layer.Store().GetLike(*Thing(seed, u"")))
                dumps.push_back(PorTest::Dump(*object));
        return dumps;
    }
    LoopbackPeer::ServiceLayer Layer;
    std::shared_ptr<FakeAccessPoint> AccessPoint = std::make_shared<FakeAccessPoint>(Layer);
};

inline Dml::ViewSpec AllThings(UnitPtr options = nullptr) {
    using namespace PorTest;
    return Dml::ViewSpec{Share(WithTrait(Comp(), "Is", Str(DmlTest::ThingType))),
                         std::move(options)};
}

inline Por::Construction::UnitFactory& DefaultFactory() {
    return *Por::GetDefaultUnitFactory();
}

inline UnitPtr PatchOf(uint32_t seed, const char16_t* from, const char16_t* to) {
    return Share(Por::MakePackedDiff(*Thing(seed, from), *Thing(seed, to), DefaultFactory()));
}

// The reply of OpenStaticView with the given items, a null one written as empty.
inline std::vector<uint8_t> SnapshotReply(const std::vector<UnitPtr>& items) {
    return LoopbackPeer::ReplyMessage(
        Common::Success,
        LoopbackPeer::ReplyBody(
            "ViewManager", "OpenStaticView", Common::Success, [&](Serialization::Serializer& s) {
                Serialization::MetaScope snapshot(s, Serialization::MetaInfo("snapshot"));
                Serialization::MetaScope vector(s, Serialization::MetaInfo("vector"));
                for (const UnitPtr& item : items) {
                    Serialization::MetaScope node(s, Serialization::MetaInfo("item"));
                    Por::Serialization::SerializeConstUnit(s, item);
                }
            }));
}

}  // namespace RemoteClientTest
