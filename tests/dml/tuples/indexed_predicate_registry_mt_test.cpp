/*
 * Runs a registry and its dictionary under many threads at once and checks that ids stay unique
 * and lookups agree. In the first test writers register subjects and predicates while readers
 * follow ids to entries and back; in the second, one thread registers paths while others build,
 * render and intern the same paths through the shared dictionary. A latch releases the threads
 * together to make their calls overlap. Worker threads only collect results or set flags, and the
 * main thread judges these after joining them.
 */
#include "dml/tuples/indexed_predicate_registry.h"

#include "dml/tuples/predicate_dictionary.h"
#include "por/unit/title.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

// Empty loaders make the class concrete and let the registry run in memory, filled by
// registrations alone.
class SharedRegistry final : public Dml::IndexedPredicateRegistry {
public:
    using IndexedPredicateRegistry::IndexedPredicateRegistry;
    void Load(Data::Connection&) override {}
    void LoadSubjects(Data::Connection&,
                      const std::vector<std::pair<int32_t, Common::Guid>>&) override {}
};

// Distinct for each pair of arguments used here: Data2 holds the thread, while Data3 and Data4[0]
// hold the low 24 bits of the index. Data1 scatters neighbouring indexes by a multiplication that
// wraps, but it is the same in all threads for one index.
Common::Guid ThreadGuid(uint32_t thread, uint32_t index) {
    Common::Guid guid{};
    guid.Data1 = index * 0x9E3779B9u;
    guid.Data2 = static_cast<uint16_t>(thread);
    guid.Data3 = static_cast<uint16_t>(index);
    guid.Data4[0] = static_cast<uint8_t>(index >> 16);
    guid.Data4[7] = 0x5A;
    return guid;
}

std::string ThreadPath(uint32_t thread, uint32_t index) {
    return ".T" + std::to_string(thread) + ".P" + std::to_string(index % 100) + "^I" +
           std::to_string(index);
}

TEST(IndexedPredicateRegistryThreads, WritersGetUniqueIdsWhileReadersSeeConsistentPairs) {
    constexpr uint32_t Writers = 8, Readers = 4, PerWriter = 10000;
    Por::Flat::PredicateDictionary dictionary;
    SharedRegistry registry(dictionary);
    std::vector<std::vector<int32_t>> subjectIds(Writers), predicateIds(Writers);
    std::atomic<uint32_t> writersLeft{Writers};
    std::atomic<uint64_t> readerChecks{0};
    std::atomic<bool> readerFailed{false};
    // The count must equal the number of threads started below; with fewer threads they would all
    // wait forever.
    std::latch start(Writers + Readers);
    std::vector<std::thread> threads;

    for (uint32_t t = 0; t < Writers; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (uint32_t i = 0; i < PerWriter; ++i) {
                // No lock is needed here: the outer vectors have their final size already, and
                // each writer appends only to its own inner vector.
                subjectIds[t].push_back(registry.RegisterSubject(ThreadGuid(t, i)));
                predicateIds[t].push_back(registry.RegisterPredicate(ThreadPath(t, i)));
            }
            --writersLeft;
        });
    }
    // Whatever an id maps back to must map to that id again: nothing is registered twice.
    for (uint32_t r = 0; r < Readers; ++r) {
        threads.emplace_back([&, r] {
            start.arrive_and_wait();
            uint32_t id = 1 + r;
            bool checked = false;  // every reader checks at least once, however it is scheduled
            while (writersLeft.load() != 0 || !checked) {
                // Keeps the id within 1 to 80000. Together with the 37 added below, a round moves
                // on by 38: reader 0 looks at 2, 40, 78 and so on. The even step keeps a reader on
                // ids of one parity, and the different starting ids cover both.
                id = id % (Writers * PerWriter) + 1;
                // An id not handed out yet finds nothing and is skipped, which is no failure while
                // writers still run.
                if (const auto guid = registry.FindSubjectById(static_cast<int32_t>(id))) {
                    if (registry.FindSubjectId(*guid) != static_cast<int32_t>(id))
                        readerFailed = true;
                    ++readerChecks;
                    // A reader that starts after the writers have finished still ends, because by
                    // then the whole range of ids is registered and its first lookup succeeds.
                    checked = true;
                }
                if (const auto* predicate = registry.FindPredicateById(static_cast<int32_t>(id))) {
                    const std::string text = registry.RenderPredicate(*predicate);
                    // The way back is tried through the text and through the predicate object, and
                    // both must give the id that the reader started from.
                    if (registry.FindPredicateIdByText(text) != static_cast<int32_t>(id) ||
                        registry.FindPredicateId(*predicate) != static_cast<int32_t>(id))
                        readerFailed = true;
                    ++readerChecks;
                }
                id += 37;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_FALSE(readerFailed.load());
    EXPECT_GT(readerChecks.load(), 0u);
    // Subjects and predicates are numbered separately, so each list must hold exactly 1 to 80000
    // once sorted. A duplicate or a gap would show as all[i] differing from i + 1.
    for (auto* lists : {&subjectIds, &predicateIds}) {
        std::vector<int32_t> all;
        for (const auto& list : *lists)
            all.insert(all.end(), list.begin(), list.end());
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), size_t{Writers * PerWriter});
        for (size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(all[i], static_cast<int32_t>(i + 1)) << "ids are unique and dense";
    }
    for (uint32_t t = 0; t < Writers; ++t) {
        for (uint32_t i = 0; i < PerWriter; ++i) {
            // Dense ids alone would not show whether an id went to the wrong entry, so each one is
            // matched with what its writer registered.
            ASSERT_EQ(registry.FindSubjectId(ThreadGuid(t, i)), subjectIds[t][i]);
            ASSERT_EQ(registry.FindSubjectById(subjectIds[t][i]), ThreadGuid(t, i));
            ASSERT_EQ(registry.FindPredicateIdByText(ThreadPath(t, i)), predicateIds[t][i]);
        }
    }
}

// One dictionary serves the registry of a store and the walks of other threads at once.
TEST(IndexedPredicateRegistryThreads, ThreadsRenderAndInternOverASharedDictionary) {
    constexpr uint32_t Walkers = 4, Paths = 2000;
    Por::Flat::PredicateDictionary dictionary;
    SharedRegistry registry(dictionary);
    Por::Flat::PredicateDictionary foreign;
    const Por::Flat::PredicateToken* foreignToken = foreign.GetTraitToken(Por::Title("Is"));
    // Addresses are stored instead of text, so the comparison below tests for the same string
    // object, not just equal contents.
    std::vector<std::vector<const std::string*>> rendered(Walkers);
    std::vector<const Por::Flat::PredicateToken*> interned(Walkers);
    std::latch start(Walkers + 1);
    std::vector<std::thread> threads;

    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (uint32_t i = 0; i < Paths; ++i) {
            registry.RegisterPredicate(".Name" + std::to_string(i % 50) + "^Is");
            // Changes the set of indexed names while the walkers query it through
            // IsPredicateIndexed.
            registry.AddIndexed(".Name" + std::to_string(i));
        }
    });
    for (uint32_t w = 0; w < Walkers; ++w) {
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            const Por::Flat::HeadPredicate head;
            for (uint32_t i = 0; i < Paths; ++i) {
                const Por::Title name(".Name" + std::to_string(i % 50));
                const Por::Title parentName(std::string("Name") + std::to_string(i % 50));
                // Holds the address of its parent, as does the path built on it, so head, parent
                // and path have to stay in scope together.
                const Por::Flat::CompositePredicate parent(&head,
                                                           dictionary.GetPropertyToken(parentName));
                const Por::Flat::CompositePredicate path(
                    &parent, dictionary.GetTraitToken(Por::Title("Is")));
                rendered[w].push_back(&dictionary.Render(path));
                // The results of this call and the next are dropped; they are made for their
                // access to the dictionary while other threads use it.
                dictionary.Compile(path);
                dictionary.GetNameText(name);
                const Por::Flat::SimpleTuple tuple(Common::Guid{}, &parent, 1, "1", 1);
                registry.IsPredicateIndexed(tuple);
            }
            interned[w] = dictionary.InternToken(*foreignToken);
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    for (uint32_t w = 1; w < Walkers; ++w) {
        EXPECT_EQ(interned[w], interned[0]) << "a foreign token interns once";
        EXPECT_EQ(rendered[w], rendered[0]) << "one path, one string object";
    }
    EXPECT_EQ(*rendered[0][7], ".Name7^Is");
    // One thread does all the registering, so ids follow its loop: i = 7 gets id 8. The registry
    // must return the very string the walkers received for that path.
    EXPECT_EQ(&registry.RenderPredicate(*registry.FindPredicateById(8)), rendered[0][7]);
}

}  // namespace
