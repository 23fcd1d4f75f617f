#include "common/base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace talvo {
namespace {

// Enough to take most of the system-call time off a listing, few enough to leave the machine to
// everything else that runs.
constexpr std::size_t MAX_WORKERS = 6;

}  // namespace

std::size_t worker_count(std::size_t count, std::size_t per_thread) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t wanted = count / std::max<std::size_t>(per_thread, 1);
    return std::clamp<std::size_t>(std::min({wanted, cores, MAX_WORKERS}), 1, MAX_WORKERS);
}

void for_each_index(std::size_t count, std::size_t per_thread,
                    const std::function<void(std::size_t index, std::size_t worker)>& work) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    const auto run = [&](std::size_t worker) {
        try {
            for (std::size_t i = next++; i < count; i = next++) work(i, worker);
        } catch (...) {
            next = count;  // the others stop after their current step
            const std::lock_guard lock(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t workers = worker_count(count, per_thread);
    for (std::size_t worker = 1; worker < workers; ++worker) {
        try {
            helpers.emplace_back(run, worker);
        } catch (const std::system_error&) {
            break;
        }
    }
    run(0);
    for (auto& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace talvo
