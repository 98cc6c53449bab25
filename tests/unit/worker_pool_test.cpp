#include "sound/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/companion_platform.h"

namespace {

// Whatever order the workers finish in, the results are taken in the
// order of the jobs, on the calling thread, each job done once. The first
// job is held until every other one is done, so that the workers finish in
// the order furthest from the jobs'.
TEST(WorkerPool, ResultsComeBackInTheOrderOfTheJobs)
{
    for (const std::size_t workers : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                                      std::size_t{8}, std::size_t{64}}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        constexpr std::size_t jobs = 40;
        std::vector<int> results(jobs, -1);
        std::vector<std::atomic<int>> runs(jobs);
        std::mutex lock;
        std::condition_variable others;
        std::size_t othersDone = 0;
        std::vector<std::size_t> delivered;
        std::vector<std::size_t> doneBeforeTheFirstDelivery;
        const std::thread::id caller = std::this_thread::get_id();
        bool onCaller = true;
        workers::runInOrder(
            jobs, workers,
            [&](std::size_t job) {
                ++runs[job];
                if (job == 0 && workers >= 2) {
                    std::unique_lock<std::mutex> hold{lock};
                    others.wait(hold, [&] { return othersDone == jobs - 1; });
                }
                results[job] = static_cast<int>(job * job);
                if (job != 0) {
                    const std::lock_guard<std::mutex> hold{lock};
                    ++othersDone;
                    others.notify_all();
                }
            },
            [&](std::size_t job) {
                onCaller = onCaller && std::this_thread::get_id() == caller;
                EXPECT_EQ(results[job], static_cast<int>(job * job));
                if (job == 0) {
                    const std::lock_guard<std::mutex> hold{lock};
                    doneBeforeTheFirstDelivery.push_back(othersDone);
                }
                delivered.push_back(job);
            });
        EXPECT_TRUE(onCaller);
        std::vector<std::size_t> order(jobs);
        for (std::size_t job = 0; job < jobs; ++job) {
            order[job] = job;
            EXPECT_EQ(runs[job], 1);
        }
        EXPECT_EQ(delivered, order);
        ASSERT_EQ(doneBeforeTheFirstDelivery.size(), 1U);
        if (workers >= 2) {
            EXPECT_EQ(doneBeforeTheFirstDelivery[0], jobs - 1);  // they did run side by side
        }
    }
}

TEST(WorkerPool, OneWorkerPerCoreNoMoreThanJobsAndABound)
{
    // The cores this process may use (taskset, a container's share), never
    // more than the machine has.
    const std::size_t cores = platform::processorCount();
    EXPECT_GE(cores, 1U);
    EXPECT_LE(cores, std::max(1U, std::thread::hardware_concurrency()));
    EXPECT_EQ(workers::countFor(0), 0U);
    EXPECT_EQ(workers::countFor(1), 1U);
    EXPECT_EQ(workers::countFor(2), std::min<std::size_t>(2, cores));
    EXPECT_EQ(workers::countFor(100000), std::min<std::size_t>(cores, 64));
    workers::runInOrder(0, 4, [](std::size_t) { FAIL(); }, [](std::size_t) { FAIL(); });
}

}  // namespace
