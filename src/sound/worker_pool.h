#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// Jobs shared out among workers, one per core, with their results taken
// back in the order of the jobs: what is printed, listed and written is
// the same for any number of workers, only sooner. Nothing here knows of
// sound: it sits beside its first user, in a namespace of its own.

#include <cstddef>
#include <functional>

namespace workers {

/// The workers for `jobs` jobs: one per core, no more than there are jobs,
/// and never more than a bound whatever the machine says.
std::size_t countFor(std::size_t jobs);

/// Runs work(i) for every i below `count` on `workers` threads, and on this
/// thread calls deliver(i) for i = 0, 1, ... in turn, each as soon as work(i)
/// is done. With fewer than two workers (or none that could be started),
/// this thread does the work itself, each job just before its delivery.
/// `work` must not throw; jobs share nothing but what they are given.
void runInOrder(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& work,
                const std::function<void(std::size_t)>& deliver);

}  // namespace workers
