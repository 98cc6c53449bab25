#include "sound/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/companion_platform.h"

namespace workers {

namespace {

// Threads enough for any machine a login sound is made on; each holds a
// decoder's and a block's memory.
constexpr std::size_t mostWorkers = 64;

// What the workers and the delivering thread share.
struct Jobs {
    std::mutex lock;
    std::condition_variable doneOne;
    // A byte a job, not std::vector<bool>'s shared words: each job's mark
    // is a place of its own.
    std::vector<unsigned char> done;
    std::size_t next = 0;   // the next job to take
    bool stop = false;      // no more jobs are taken
};

void workOn(Jobs& jobs, const std::function<void(std::size_t)>& work)
{
    for (;;) {
        std::size_t job = 0;
        {
            const std::lock_guard<std::mutex> hold{jobs.lock};
            if (jobs.stop || jobs.next >= jobs.done.size()) {
                return;
            }
            job = jobs.next++;
        }
        work(job);
        {
            const std::lock_guard<std::mutex> hold{jobs.lock};
            jobs.done[job] = 1;
        }
        jobs.doneOne.notify_all();
    }
}

// The started workers, stopped and joined however delivery ends.
class Workers {
public:
    explicit Workers(Jobs& jobs) : jobs_(jobs) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers()
    {
        {
            const std::lock_guard<std::mutex> hold{jobs_.lock};
            jobs_.stop = true;
        }
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    /// Starts up to `count`; returns how many started.
    std::size_t start(std::size_t count, const std::function<void(std::size_t)>& work)
    {
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads_.emplace_back(workOn, std::ref(jobs_), std::cref(work));
            } catch (const std::system_error&) {
                break;  // no more threads to be had: those started do the work
            }
        }
        return threads_.size();
    }

private:
    Jobs& jobs_;
    std::vector<std::thread> threads_;
};

}  // namespace

std::size_t countFor(std::size_t jobs)
{
    // The cores this process may use: a machine's others may be another's.
    const std::size_t cores = platform::processorCount();
    return std::min({cores, jobs, mostWorkers});
}

void runInOrder(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& work,
                const std::function<void(std::size_t)>& deliver)
{
    if (workers >= 2 && count >= 2) {
        Jobs jobs;
        jobs.done.assign(count, 0);
        Workers pool{jobs};
        if (pool.start(std::min(workers, count), work) > 0) {
            for (std::size_t job = 0; job < count; ++job) {
                {
                    std::unique_lock<std::mutex> hold{jobs.lock};
                    jobs.doneOne.wait(hold, [&] { return jobs.done[job] != 0; });
                }
                deliver(job);
            }
            return;
        }
    }
    for (std::size_t job = 0; job < count; ++job) {
        work(job);
        deliver(job);
    }
}

}  // namespace workers
