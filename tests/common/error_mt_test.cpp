// Values that share a record are copied, chained and destroyed on several threads at once.
#include "common/error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ErrorMtTest, SharedRecordsSurviveConcurrentCopiesAndReleases) {
    const Common::LineTag site{0x1234, "src/x.cpp", "Run", 7};
    Common::Error cause(0x00040002, u"cause", site);
    Common::Error head(0x00FC0001, u"head", site);
    head.SetSubError(cause);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&head, site] {
            for (int i = 0; i < 2000; ++i) {
                Common::Error copy = head;
                // The head is shared, so this clones it and leaves the others' chain alone.
                copy.SetSubError(Common::Error(0x00FC0003, u"own", site));
                EXPECT_EQ(copy.GetSubError().GetCode(), 0x00FC0003u);
                Common::Error sub = head.GetSubError();
                EXPECT_EQ(sub.GetCode(), 0x00040002u);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(head.GetInfo()->RefCount, 1);
    EXPECT_EQ(cause.GetInfo()->RefCount, 2);
    EXPECT_EQ(head.GetSubError().GetMessage(), u"cause");
}

}  // namespace
