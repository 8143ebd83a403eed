// Stores compute key identities and mask objects from many threads over shared, unchanged
// objects; the key search keeps its buffer per thread, so concurrent searches must neither race
// nor see each other's state.
#include "dml/api/object_key.h"

#include "dml_test_util.h"

#include <thread>
#include <vector>

using namespace DmlTest;

TEST(ObjectKeyConcurrency, SearchesOnSharedObjectsAgreeAcrossThreads) {
    const Por::ConstUnit deep(Share(Comp("A", Arr(Comp("B", U32(1)), Comp("Key", Key(U32(3)))),
                                         "Name", Str(u"n"), "Size", U32(4))));
    const Por::ConstUnit shallow(Share(Comp("ID", Key(GuidUnit(MakeGuid(5))), "Name", Str(u"m"))));
    const auto mask = Share(Comp("Name", Nil()));
    const Dml::KeyAttentiveMask keeper(mask, &Factory());
    const Common::Guid deepId = Dml::ComputeObjectKeyGuid(deep);
    const Common::Guid shallowId = Dml::ComputeObjectKeyGuid(shallow);
    const std::string masked = Dump(*keeper.ApplyTo(deep.GetUnit()));

    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                Common::String path;
                const bool ok = Dml::ComputeObjectKeyGuid(deep) == deepId &&
                                Dml::ComputeObjectKeyGuid(shallow) == shallowId &&
                                Dml::FindObjectKey(deep, path).IsValid() && path == u".A.1.Key" &&
                                (i % 10 != 0 || Dump(*keeper.ApplyTo(deep.GetUnit())) == masked);
                failures[t] += ok ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}
