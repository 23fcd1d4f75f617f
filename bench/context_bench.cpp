// `talvo live psyche-download` for a stored agent inside a repository against its floor: the
// median wall time of the command beside that of `talvo --version` plus every git command the
// download starts, each run bare (one posix_spawnp, standard output read from a pipe, waitpid).
// The git commands are not assumed: a logging `git` placed first on PATH records them during one
// download before the timed runs. The ratio is what the target speaks of (1.2x).
// Usage: context_bench [runs (default 100)]
// Everything happens in a temporary home under $TMPDIR (else /tmp), removed at the end; git reads
// no system or user configuration.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/context/stamp.hpp"
#include "common/context/tracked.hpp"
#include "common/records/paths.hpp"

extern char** environ;

using namespace talvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// One bare run: the program by name through PATH, standard output read to its end from a pipe,
// standard input and standard error the null device. Stops the benchmark on a failure.
void bare(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> store{program};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawnp");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[4096];
    while (::read(out[0], buffer, sizeof buffer) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) {
        std::fprintf(stderr, "%s ended abnormally\n", program.c_str());
        std::exit(1);
    }
}

double time_us(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

std::string find_on_path(const std::string& name) {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// The argument vectors of every git command one download starts (each argument ended by \x1f,
// each command by a line feed in the log).
std::vector<std::vector<std::string>> git_commands_of_one_download(const fs::path& root, const std::string& real_git) {
    const fs::path shim = root / "shim";
    const fs::path log = root / "git.log";
    fs::create_directories(shim);
    std::ofstream(shim / "git") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\037' \"$a\"; done >> '" << log.string()
                                << "'\nprintf '\\n' >> '" << log.string() << "'\nexec '" << real_git << "' \"$@\"\n";
    fs::permissions(shim / "git", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (shim.string() + ":" + old_path).c_str(), 1);
    bare(TALVO_BIN, {"live", "psyche-download", "alpha"});
    ::setenv("PATH", old_path.c_str(), 1);

    std::vector<std::vector<std::string>> commands;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> args;
        std::istringstream fields(line);
        for (std::string arg; std::getline(fields, arg, '\x1f');) args.push_back(arg);
        commands.push_back(std::move(args));
    }
    return commands;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 100;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / "talvo-context-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path root = tmpl;
    ::setenv("QEL_HOME", (root / "home").c_str(), 1);
    ::setenv("HOME", (root / "user").c_str(), 1);
    ::unsetenv("TALVO_SESSION_ID");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
    std::ofstream(root / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.invalid\n";
    const std::string real_git = find_on_path("git");
    if (real_git.empty()) return 1;

    // A repository with a few commits, and an agent whose stored stamp is two commits back.
    const fs::path repo = root / "webapp";
    fs::create_directories(repo);
    const std::string r = repo.string();
    bare("git", {"-C", r, "init", "-q", "-b", "main"});
    bare("git", {"-C", r, "commit", "-q", "--allow-empty", "-m", "feat: first"});
    if (::chdir(repo.c_str()) != 0) return 1;
    const auto worktree = ensure_agent_worktree("alpha");
    if (!worktree) {
        std::fprintf(stderr, "cannot make the worktree\n");
        return 1;
    }
    const std::string front = yaml_frontmatter(stamp());
    bare("git", {"-C", r, "commit", "-q", "--allow-empty", "-m", "feat: second"});
    bare("git", {"-C", r, "commit", "-q", "--allow-empty", "-m", "feat: third"});
    std::ofstream(*worktree / "memformat.xml") << "<memformat>how memory is kept</memformat>\n";
    std::ofstream(*worktree / "live_context.md") << front << "## Status\nworking on the parser\n";
    bare(TALVO_BIN, {"live", "psyche-download", "alpha"});  // settles the worktree before measuring

    const auto commands = git_commands_of_one_download(root, real_git);
    std::printf("git commands of one download (%zu):\n", commands.size());
    for (const auto& args : commands) {
        std::string line = "  git";
        for (const auto& a : args) line += " " + a;
        std::printf("%s\n", line.c_str());
    }

    std::vector<double> ours, floor, version;
    for (int i = 0; i < runs; ++i) {
        version.push_back(time_us([] { bare(TALVO_BIN, {"--version"}); }));
        floor.push_back(time_us([&] {
            bare(TALVO_BIN, {"--version"});
            for (const auto& args : commands) bare(real_git, args);
        }));
        ours.push_back(time_us([] { bare(TALVO_BIN, {"live", "psyche-download", "alpha"}); }));
    }
    const double mine = median(ours), base = median(floor);
    std::printf("%d runs, medians\n", runs);
    std::printf("%-44s %9.1f us\n", "talvo --version", median(version));
    std::printf("%-44s %9.1f us\n", "talvo --version + bare git commands", base);
    std::printf("%-44s %9.1f us   ratio %.2fx\n", "talvo live psyche-download alpha", mine, mine / base);

    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
