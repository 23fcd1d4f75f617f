// Work spread over a few threads of this process, for loops whose steps are mostly system calls
// (reading a thousand small records, opening hundreds of databases) and do not depend on each
// other. The threads are started for one loop and joined before it returns.
#pragma once

#include <cstddef>
#include <functional>

namespace talvo {

// How many threads for_each_index runs `count` steps on when each thread should have at least
// `per_thread` of them: between 1 and a small maximum, never more than the machine's cores.
std::size_t worker_count(std::size_t count, std::size_t per_thread);

// Runs work(i, worker) for every i below `count`, each exactly once, on worker_count threads (the
// calling one included); `worker` (below worker_count) names the thread, so that each can keep
// state of its own. Steps run in no particular order and, for different i, at the same time. When
// no further thread can be started the others do its share. The first exception a step throws is
// thrown again once every thread has stopped.
void for_each_index(std::size_t count, std::size_t per_thread,
                    const std::function<void(std::size_t index, std::size_t worker)>& work);

}  // namespace talvo
