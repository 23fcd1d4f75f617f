// A child program for the process tests. Each mode exercises one routine from inside a process
// the test started, and prints what it saw on standard output:
//   parent-pid            "{get_parent_pid() or none} {getppid()}"
//   fds [FILE]            the numbers of its open descriptors, blank-separated (into FILE if given)
//   signals               the SigBlk and SigIgn lines of /proc/self/status
//   flood N               N bytes to each of stdout and stderr, alternating 4 KiB chunks, exit 7
//   detach PROGRAM ARG... starts PROGRAM with spawn_detached_no_inherit, prints its pid, exits
//   _psyche-wrapper ID    stands in for a Psyche wrapper (run it through a link named "talvo"):
//                         starts one child of itself in mode "sleep", then sleeps until killed
//   sleep                 sleeps until killed
//   kill-guards           tries kill_pid and is_process_alive on ids that must never be signalled
//                         (its ancestors among them); prints "guards-ok" when none was. Run it
//                         only in a process namespace, below at least one ancestor that is not 1.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/spawn.hpp"

namespace {

int parent_pid() {
    const auto host = talvo::get_parent_pid();
    std::cout << (host ? std::to_string(*host) : std::string("none")) << ' ' << ::getppid() << '\n';
    return 0;
}

int fds(const char* file) {
    std::vector<int> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 1;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) open.push_back(fd);
    }
    ::closedir(dir);
    std::ostringstream line;
    for (std::size_t i = 0; i < open.size(); ++i) line << (i ? " " : "") << open[i];
    line << '\n';
    if (file != nullptr)
        std::ofstream(file) << line.str();
    else
        std::cout << line.str();
    return 0;
}

int signals() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) std::cout << line << '\n';
    return 0;
}

int flood(std::size_t n) {
    const std::string out_chunk(4096, 'o');
    const std::string err_chunk(4096, 'e');
    std::size_t out_done = 0, err_done = 0;
    while (out_done < n || err_done < n) {
        if (err_done < n) {
            const std::size_t k = std::min(err_chunk.size(), n - err_done);
            if (::write(2, err_chunk.data(), k) != static_cast<ssize_t>(k)) return 1;
            err_done += k;
        }
        if (out_done < n) {
            const std::size_t k = std::min(out_chunk.size(), n - out_done);
            if (::write(1, out_chunk.data(), k) != static_cast<ssize_t>(k)) return 1;
            out_done += k;
        }
    }
    return 7;
}

int detach(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto pid = talvo::spawn_detached_no_inherit(argv[0], args);
    if (!pid) {
        std::cout << "start-failed: " << pid.error().message << '\n';
        return 1;
    }
    std::cout << *pid << '\n';
    return 0;
}

int kill_guards() {
    // A group and session of our own: a kill(0) that got through would end this group, never the
    // test's.
    ::setsid();
    const pid_t sentinel = ::fork();
    if (sentinel == 0) {
        for (;;) ::pause();
    }
    bool ok = sentinel > 0;
    const std::int64_t pid_max = std::numeric_limits<pid_t>::max();
    const std::vector<std::int64_t> never_signalled = {0,
                                                       -1,
                                                       -static_cast<std::int64_t>(sentinel),
                                                       std::numeric_limits<std::int64_t>::min(),
                                                       pid_max + 1,
                                                       4294967295LL,  // -1 once narrowed to pid_t
                                                       4294967296LL + sentinel,
                                                       std::numeric_limits<std::int64_t>::max(),
                                                       1,
                                                       ::getpid()};
    // Every ancestor up to the namespace's init, which has no parent here.
    std::vector<std::int64_t> ancestors;
    for (auto entry = talvo::read_process_entry(static_cast<std::uint32_t>(::getpid())); entry && entry->parent != 0;
         entry = talvo::read_process_entry(entry->parent))
        ancestors.push_back(entry->parent);
    if (ancestors.size() < 2) {
        std::cout << "no ancestor besides init to try\n";
        ok = false;
    }
    auto refused = never_signalled;
    refused.insert(refused.end(), ancestors.begin(), ancestors.end());
    for (const auto pid : refused) {
        if (talvo::kill_pid(pid)) {
            std::cout << "signalled " << pid << '\n';
            ok = false;
        }
        if (pid != 1 && pid != ::getpid() && !talvo::is_self_or_ancestor(pid) && talvo::is_process_alive(pid)) {
            std::cout << "alive " << pid << '\n';
            ok = false;
        }
    }
    ::usleep(200 * 1000);
    int status = 0;
    if (::waitpid(sentinel, &status, WNOHANG) != 0 || !talvo::is_process_alive(sentinel)) {
        std::cout << "sentinel gone\n";
        ok = false;
    }
    // The guards refuse only what they must: a real child is still ended.
    if (!talvo::kill_pid(sentinel) || ::waitpid(sentinel, &status, 0) != sentinel || !WIFSIGNALED(status)) {
        std::cout << "sentinel not ended\n";
        ok = false;
    }
    if (ok) std::cout << "guards-ok\n";
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "parent-pid") return parent_pid();
    if (mode == "fds") return fds(argc > 2 ? argv[2] : nullptr);
    if (mode == "signals") return signals();
    if (mode == "flood" && argc > 2) return flood(std::stoul(argv[2]));
    if (mode == "detach" && argc > 2) return detach(argc - 2, argv + 2);
    if (mode == "kill-guards") return kill_guards();
    if (mode == "sleep" || mode == "_psyche-wrapper") {
        if (mode != "sleep") {
            const pid_t child = ::fork();
            if (child == 0) {
                ::execl("/proc/self/exe", argv[0], "sleep", static_cast<char*>(nullptr));
                _exit(127);
            }
        }
        for (;;) ::pause();
    }
    return 2;
}
