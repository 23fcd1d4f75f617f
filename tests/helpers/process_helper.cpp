// A child program for the process tests. Each mode exercises one routine from inside a process
// the test started, or stands in for a program the test needs on every system, and prints what it
// saw on standard output:
//   parent-pid            "{get_parent_pid() or none} {parent_process_id()}"
//   ancestors PID...      for each id, "yes" when is_self_or_ancestor holds for it, else "no"
//   kill-ancestors        tries kill_pid on its parent and that one's parent; prints "refused" or
//                         "ended" for each. Run it only under a parent that the test started, so
//                         that a guard that let the call through ends nothing but the test's own.
//   via PROGRAM ARG...    runs PROGRAM as its child, passes on its output and its exit status
//   flood N               N bytes to each of stdout and stderr, alternating 4 KiB chunks, exit 7
//   cat CODE [ERR [N]]    copies stdin to stdout, then writes ERR and N zero bytes to stderr,
//                         exits with CODE
//   write CODE OUT ERR    writes OUT to stdout and ERR to stderr, exits with CODE
//   print FILE            writes the text of FILE to stdout ("missing" when there is none)
//   exit CODE             exits with CODE without reading anything
//   args ARG...           each argument followed by "|"
//   env NAME...           each variable's value ("unset" when it is not set), ":"-separated
//   env-list              the whole environment, one NAME=VALUE a line
//   pwd                   the working folder
//   write-env FILE NAME   writes the variable's value and a line feed to FILE (through FILE.tmp)
//   close-input           closes its standard input, then prints "done"
//   close-output          closes its standard output and error, then sleeps until killed
//   holder FILE exit|stay starts a child of itself in mode "sleep" that keeps this process's
//                         standard streams, prints "started", writes "OWN-PID CHILD-PID" to FILE,
//                         then exits or sleeps until killed
//   detach PROGRAM ARG... starts PROGRAM with spawn_detached_no_inherit, prints its pid, exits
//   bound-caller FILE     runs itself in mode "pid-sleep FILE" captured and bound to its life
//   group-caller FILE [deadline]
//                         runs itself in mode "holder FILE stay" captured, bound to its life and
//                         leading a process group of its own (with "deadline": as a run with a
//                         deadline of an hour)
//   _psyche-wrapper ID    stands in for a Psyche wrapper (run it under a file name "talvo"):
//                         holds the serving lock of ID-psyche in its home, as a wrapper does,
//                         starts one child of itself in mode "sleep", then sleeps until killed
//   children N            starts N children of itself in mode "sleep", then sleeps until killed
//   spawning              starts a child of itself in mode "nap" after another, without end
//   nap                   sleeps for a minute, so that a child left behind ends by itself
//   sleep                 sleeps until killed
//   pid-sleep FILE        writes its id to FILE (through FILE.tmp), then sleeps until killed
//   fds [FILE]            (POSIX) the numbers of its open descriptors, blank-separated (into FILE
//                         if given)
//   signals               (POSIX) the SigBlk and SigIgn lines of /proc/self/status
//   hand-on-lock FILE PROGRAM ARG...
//                         (POSIX) holds the HolderLock on FILE in its own name through a
//                         descriptor that PROGRAM, started as its child with this process's
//                         streams, inherits; prints the child's id and exits. Until its parent
//                         reaps it, it stays a holder that nothing else of can be read (an ending
//                         process, as a stop finds one), for as long as the child keeps the file
//   kill-guards           (POSIX) tries kill_pid and is_process_alive on ids that must never be
//                         signalled (its ancestors among them); prints "guards-ok" when none was.
//                         Run it only in a process namespace, below at least one ancestor that is
//                         not 1.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/records/perch_process.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "process_helper_system.hpp"

namespace {

namespace fs = std::filesystem;
using talvo::helper::start_with_own_streams;

std::string self() {
    const auto path = talvo::current_executable_path();
    return path ? talvo::path_to_utf8(*path) : std::string();
}

[[noreturn]] void sleep_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

bool put(std::FILE* stream, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

// Written whole under a temporary name first, so that a reader never sees a part of it.
void write_file(const std::string& file, const std::string& text) {
    const fs::path target = talvo::utf8_to_path(file);
    fs::path tmp = target;
    tmp += ".tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, target);
}

int parent_pid() {
    const auto host = talvo::get_parent_pid();
    put(stdout, (host ? std::to_string(*host) : std::string("none")) + ' ' +
                    std::to_string(talvo::parent_process_id()) + '\n');
    return 0;
}

int via(const std::vector<std::string>& args) {
    auto run = talvo::spawn_capture_no_inherit(args[0], {args.begin() + 1, args.end()});
    if (!run) return 3;
    put(stdout, run->stdout_text);
    put(stderr, run->stderr_text);
    return run->exit_code;
}

int flood(std::size_t n) {
    const std::string out_chunk(4096, 'o');
    const std::string err_chunk(4096, 'e');
    std::size_t out_done = 0, err_done = 0;
    while (out_done < n || err_done < n) {
        if (err_done < n) {
            const std::size_t k = std::min(err_chunk.size(), n - err_done);
            if (!put(stderr, err_chunk.substr(0, k))) return 1;
            err_done += k;
        }
        if (out_done < n) {
            const std::size_t k = std::min(out_chunk.size(), n - out_done);
            if (!put(stdout, out_chunk.substr(0, k))) return 1;
            out_done += k;
        }
    }
    return 7;
}

int cat(int code, const std::string& err, std::size_t zeros) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;)
        if (!put(stdout, std::string(buf, n))) return 1;
    if (!put(stderr, err) || !put(stderr, std::string(zeros, '\0'))) return 1;
    return code;
}

int detach(const std::vector<std::string>& args) {
    auto pid = talvo::spawn_detached_no_inherit(args[0], {args.begin() + 1, args.end()});
    if (!pid) {
        put(stdout, "start-failed: " + pid.error().message + '\n');
        return 1;
    }
    put(stdout, std::to_string(*pid) + '\n');
    return 0;
}

int holder(const std::string& file, bool stay) {
    const long child = start_with_own_streams(self(), {"sleep"});
    if (child < 0) return 3;
    // Written before the file, so that a reader who sees the file knows the line is in the pipe.
    put(stdout, "started\n");
    write_file(file, std::to_string(talvo::current_pid()) + ' ' + std::to_string(child));
    if (stay) sleep_forever();
    return 0;
}

int run(const std::vector<std::string>& a) {
    const std::string& mode = a[1];
    const auto n = a.size();
    const auto arg = [&](std::size_t i) { return i < n ? a[i] : std::string(); };
    const std::vector<std::string> rest(a.begin() + 2, a.end());
    if (mode == "parent-pid") return parent_pid();
    if (mode == "ancestors") {
        std::string line;
        for (std::size_t i = 0; i < rest.size(); ++i)
            line += std::string(i ? " " : "") + (talvo::is_self_or_ancestor(std::stoll(rest[i])) ? "yes" : "no");
        return put(stdout, line + '\n') ? 0 : 1;
    }
    if (mode == "kill-ancestors") {
        const talvo::Pid parent = talvo::parent_process_id();
        const auto entry = talvo::read_process_entry(static_cast<std::uint32_t>(parent));
        if (parent <= 0 || !entry) return 3;
        const auto tried = [](std::int64_t pid) { return talvo::kill_pid(pid) ? "ended" : "refused"; };
        return put(stdout, std::string(tried(parent)) + ' ' + tried(entry->parent) + '\n') ? 0 : 1;
    }
    if (mode == "via" && n > 2) return via(rest);
    if (mode == "flood" && n > 2) return flood(std::stoul(a[2]));
    if (mode == "cat" && n > 2) return cat(std::stoi(a[2]), arg(3), n > 4 ? std::stoul(a[4]) : 0);
    if (mode == "write" && n > 4) return put(stdout, a[3]) && put(stderr, a[4]) ? std::stoi(a[2]) : 1;
    if (mode == "exit" && n > 2) return std::stoi(a[2]);
    if (mode == "print" && n > 2) {
        const auto text = talvo::read_file(talvo::utf8_to_path(a[2]));
        return put(stdout, text ? *text : std::string("missing")) ? 0 : 1;
    }
    if (mode == "args") {
        std::string line;
        for (const auto& word : rest) line += word + '|';
        return put(stdout, line) ? 0 : 1;
    }
    if (mode == "env") {
        std::string line;
        for (std::size_t i = 0; i < rest.size(); ++i)
            line += (i ? ":" : "") + talvo::env_var(rest[i].c_str()).value_or("unset");
        return put(stdout, line + '\n') ? 0 : 1;
    }
    if (mode == "env-list") {
        for (const auto& entry : talvo::helper::environment_entries()) put(stdout, entry + '\n');
        return 0;
    }
    if (mode == "pwd") return put(stdout, talvo::path_to_utf8(fs::current_path()) + '\n') ? 0 : 1;
    if (mode == "write-env" && n > 3) {
        write_file(a[2], talvo::env_var(a[3].c_str()).value_or("unset") + '\n');
        return 0;
    }
    if (mode == "close-input") {
        talvo::helper::close_standard_stream(0);
        return put(stdout, "done\n") ? 0 : 1;
    }
    if (mode == "close-output") {
        talvo::helper::close_standard_stream(1);
        talvo::helper::close_standard_stream(2);
        sleep_forever();
    }
    if (mode == "holder" && n > 3) return holder(a[2], a[3] == "stay");
    if (mode == "detach" && n > 2) return detach(rest);
    if ((mode == "bound-caller" || mode == "group-caller") && n > 2) {
        talvo::SpawnOptions bound;
        bound.lifetime = talvo::ChildLifetime::ends_with_caller;
        if (mode == "group-caller") bound.group = talvo::ChildGroup::leads_own;
        const std::vector<std::string> child_args = mode == "group-caller"
                                                        ? std::vector<std::string>{"holder", a[2], "stay"}
                                                        : std::vector<std::string>{"pid-sleep", a[2]};
        if (arg(3) == "deadline")
            (void)talvo::spawn_capture_with_deadline(self(), child_args, std::chrono::hours(1), bound);
        else
            (void)talvo::spawn_capture_no_inherit(self(), child_args, bound);
        return 3;
    }
    if (mode == "_psyche-wrapper" || mode == "children") {
        // Taken before the child starts, so that a test that waits for the child finds it held.
        talvo::HolderLock serving;
        if (mode == "_psyche-wrapper" && n > 2) {
            auto held = talvo::hold_serving_lock(a[2] + "-psyche");
            if (!held) return 3;
            serving = std::move(*held);
        }
        const int count = mode == "children" && n > 2 ? std::stoi(a[2]) : 1;
        for (int i = 0; i < count; ++i)
            if (start_with_own_streams(self(), {"sleep"}) < 0) return 3;
        sleep_forever();
    }
    if (mode == "spawning") {
        for (;;)
            if (start_with_own_streams(self(), {"nap"}) < 0) return 3;
    }
    if (mode == "nap") {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return 0;
    }
    if (mode == "sleep") sleep_forever();
    if (mode == "pid-sleep" && n > 2) {
        write_file(a[2], std::to_string(talvo::current_pid()));
        sleep_forever();
    }
    if (mode == "fds") return talvo::helper::list_descriptors(n > 2 ? a[2].c_str() : nullptr);
    if (mode == "signals") return talvo::helper::list_signals();
    if (mode == "kill-guards") return talvo::helper::kill_guards();
    if (mode == "hand-on-lock" && n > 3) return talvo::helper::hand_on_lock(a[2], a[3], {a.begin() + 4, a.end()});
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    talvo::helper::prepare_streams();
    const auto args = talvo::program_arguments(argc, argv);
    if (args.size() < 2) return 2;
    return run(args);
}
