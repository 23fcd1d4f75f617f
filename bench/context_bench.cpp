// `talvo live psyche-download` for a stored agent inside a repository against its floor: the
// median wall time of the command beside that of `talvo --version` plus every git command the
// download starts, each run bare (one posix_spawnp, standard output read from a pipe, waitpid).
// The git commands are not assumed: a logging `git` placed first on PATH records them during one
// download before the timed runs. The ratio is what the target speaks of (1.2x).
// Usage: context_bench [runs (default 100)]
// Everything happens in a temporary home under $TMPDIR (else /tmp), removed at the end; git reads
// no system or user configuration.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/context/stamp.hpp"
#include "common/context/tracked.hpp"
#include "common/records/paths.hpp"

using namespace talvo;
using bench::ExitStatus;
using bench::run_bare;
namespace fs = std::filesystem;

namespace {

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
    (void)run_bare(TALVO_BIN, {"live", "psyche-download", "alpha"});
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
    const int runs = bench::count_argument(argc, argv, 1, "the number of runs", 100);
    const bench::TempDir temp("talvo-context-bench");
    const fs::path root = temp.path();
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
    (void)run_bare("git", {"-C", r, "init", "-q", "-b", "main"});
    (void)run_bare("git", {"-C", r, "commit", "-q", "--allow-empty", "-m", "feat: first"});
    if (::chdir(repo.c_str()) != 0) return 1;
    const auto worktree = ensure_agent_worktree("alpha");
    if (!worktree) {
        std::fprintf(stderr, "cannot make the worktree\n");
        return 1;
    }
    const std::string front = yaml_frontmatter(stamp());
    (void)run_bare("git", {"-C", r, "commit", "-q", "--allow-empty", "-m", "feat: second"});
    (void)run_bare("git", {"-C", r, "commit", "-q", "--allow-empty", "-m", "feat: third"});
    std::ofstream(*worktree / "memformat.xml") << "<memformat>how memory is kept</memformat>\n";
    std::ofstream(*worktree / "live_context.md") << front << "## Status\nworking on the parser\n";
    (void)run_bare(TALVO_BIN, {"live", "psyche-download", "alpha"});  // settles the worktree before measuring

    const auto commands = git_commands_of_one_download(root, real_git);
    std::printf("git commands of one download (%zu):\n", commands.size());
    for (const auto& args : commands) {
        std::string line = "  git";
        for (const auto& a : args) line += " " + a;
        std::printf("%s\n", line.c_str());
    }

    // Interleaved, the order swapped every run, so that all three see the same machine state.
    std::vector<double> ours, floor, version;
    const auto bare_floor = [&] {
        double base = run_bare(TALVO_BIN, {"--version"});
        for (const auto& args : commands) base += run_bare("git", args, ExitStatus::any);
        floor.push_back(base);
    };
    const auto download = [&] { ours.push_back(run_bare(TALVO_BIN, {"live", "psyche-download", "alpha"})); };
    for (int i = 0; i < runs; ++i) {
        version.push_back(run_bare(TALVO_BIN, {"--version"}));
        if (i % 2 == 0) {
            bare_floor();
            download();
        } else {
            download();
            bare_floor();
        }
    }
    const double mine = bench::median(ours), base = bench::median(floor);
    std::printf("%d runs, medians\n", runs);
    std::printf("%-44s %9.1f us\n", "talvo --version", bench::median(version));
    std::printf("%-44s %9.1f us\n", "talvo --version + bare git commands", base);
    std::printf("%-44s %9.1f us   ratio %.2fx\n", "talvo live psyche-download alpha", mine, mine / base);
    return 0;
}
