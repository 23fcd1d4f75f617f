// The process helper's POSIX side: descriptors, signal masks and the kill guards, which only
// exist here, and children that keep its own streams.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "process_helper_system.hpp"

extern char** environ;

namespace talvo::helper {

// POSIX streams do not translate line ends, so there is nothing to switch here.
void prepare_streams() {}

// The stream number is also the descriptor number, so 0, 1 and 2 go straight to close. The stdio
// object on top stays as it is, but later writes through it fail.
void close_standard_stream(int which) { ::close(which); }

long start_with_own_streams(const std::string& program, const std::vector<std::string>& args) {
    // Built before the fork, so that the child calls nothing but execv and _exit. The pointers
    // borrow the text of the caller's strings, which outlive the exec.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    // The child gets the standard streams simply by the fork. When the exec fails it leaves
    // through _exit, because a normal exit would flush its copy of this process's unwritten output
    // a second time.
    if (child == 0) {
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // Only a failed fork gives -1; a failed exec shows later, as the child's exit status 127.
    return child;
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

int list_descriptors(const char* file) {
    std::vector<int> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 1;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        // Reading the folder needs a descriptor of its own, which would otherwise turn up in the
        // list.
        if (fd != ::dirfd(dir)) open.push_back(fd);
    }
    ::closedir(dir);
    std::ostringstream line;
    for (std::size_t i = 0; i < open.size(); ++i) line << (i ? " " : "") << open[i];
    line << '\n';
    // Opened only after the listing is complete, so the output file's own descriptor is not in it.
    if (file != nullptr)
        std::ofstream(file) << line.str();
    else
        std::cout << line.str();
    return 0;
}

int list_signals() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) std::cout << line << '\n';
    return 0;
}

int kill_guards() {
    // A group and session of our own: a kill(0) that got through would end this group, never the
    // test's.
    ::setsid();
    // A real child in the new group that only waits. If it is still there after all the tries
    // below, no stray signal has ended it.
    const pid_t sentinel = ::fork();
    if (sentinel == 0) {
        for (;;) ::pause();
    }
    bool ok = sentinel > 0;
    const std::int64_t pid_max = std::numeric_limits<pid_t>::max();
    // The wide values catch an id that is cut to 32 bits before it is checked: with a sentinel of
    // 1234, 4294967296 + 1234 would become 1234 and hit the sentinel, and the largest 64-bit value
    // would become -1.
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
    // With this process as 7, its parent as 5 and that one's parent as 1, the walk collects 5 and
    // 1, then stops at the entry of 1, whose parent is 0.
    for (auto entry = talvo::read_process_entry(static_cast<std::uint32_t>(::getpid())); entry && entry->parent != 0;
         entry = talvo::read_process_entry(entry->parent))
        ancestors.push_back(entry->parent);
    // A walk that reached init has it as its last entry, and init is in the fixed list already. A
    // lone entry would therefore test nothing new.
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
        // Ids that name no process must not count as alive either. Init, this process and its
        // ancestors are left out, since they really run.
        if (pid != 1 && pid != ::getpid() && !talvo::is_self_or_ancestor(pid) && talvo::is_process_alive(pid)) {
            std::cout << "alive " << pid << '\n';
            ok = false;
        }
    }
    ::usleep(200 * 1000);
    // With WNOHANG, 0 means that the child exists and has not ended. The pause before it gives a
    // signal that got through time to take effect.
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

int hand_on_lock(const std::string& file, const std::string& program, const std::vector<std::string>& args) {
    auto lock = talvo::HolderLock::share(file);
    if (!lock) return 3;
    // The lock's descriptor, handed down to the child (a HolderLock's is closed on exec).
    int handed = -1;
    // The links under /proc/self/fd hold absolute, resolved paths, so the name is brought to the
    // same form before comparing.
    const auto wanted = std::filesystem::weakly_canonical(file);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error code keeps a link that cannot be read from throwing. Pipes and sockets read as
        // text such as "pipe:[123]", which never equals an absolute path.
        if (std::filesystem::read_symlink(entry.path(), ec) == wanted && !ec)
            handed = std::stoi(entry.path().filename().string());
    }
    // Clearing the descriptor flags removes close-on-exec. This has to come before the child
    // starts, or its exec would close the descriptor.
    if (handed < 0 || ::fcntl(handed, F_SETFD, 0) != 0) return 3;
    const long child = start_with_own_streams(program, args);
    if (child < 0) return 3;
    std::cout << child << std::endl;
    return 0;
}

}  // namespace talvo::helper
