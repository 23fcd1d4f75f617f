// The git work on a hook's or a command's path against the same git commands started bare (one
// posix_spawnp, standard output read from a pipe, waitpid): the median wall time of
//   run_git "rev-parse HEAD"                      beside one bare `git rev-parse HEAD`,
//   ensure_agent_worktree of a present worktree   beside two bare `git worktree prune`,
//   stamp of a repository                         beside its four bare git queries,
//   commit_payload of one changed file            beside the stamp's four queries and a bare
//                                                 `git add` and `git commit` of the file,
// and, for scale, of `talvo --version`. The ratios are what the targets speak of (1.2x, 1.3x, 1.2x).
// Usage: tracked_bench [runs per figure (default 200)]
// Everything happens in a temporary home under $TMPDIR (else /tmp), removed at the end; git reads
// no system or user configuration.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/context/git_runner.hpp"
#include "common/context/stamp.hpp"
#include "common/context/tracked.hpp"
#include "common/context/tracked_commit.hpp"
#include "common/records/paths.hpp"

using namespace talvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

void bare(const std::string& program, const std::vector<std::string>& args) {
    (void)bench::run_bare(program, args);
}

double time_us(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return bench::micros(Clock::now() - start);
}

// Runs the two alternately, so that both see the same machine state.
void compare(const char* label, int runs, const std::function<void()>& ours, const std::function<void()>& baseline) {
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        b.push_back(time_us(baseline));
        a.push_back(time_us(ours));
    }
    const double mine = bench::median(a), base = bench::median(b);
    std::printf("%-44s %9.1f us   bare %9.1f us   ratio %.2fx\n", label, mine, base, mine / base);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = bench::count_argument(argc, argv, 1, "the number of runs", 200);
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / "talvo-tracked-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) bench::die("cannot create a temporary folder");
    const fs::path root = tmpl;
    ::setenv("QEL_HOME", (root / "home").c_str(), 1);
    ::setenv("HOME", (root / "user").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
    std::ofstream(root / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.invalid\n";

    const fs::path repo = root / "webapp";
    fs::create_directories(repo);
    const std::string r = repo.string();
    bare("git", {"-C", r, "init", "-q", "-b", "main"});
    bare("git", {"-C", r, "commit", "-q", "--allow-empty", "-m", "feat: first"});
    if (auto worktree = ensure_agent_worktree("alpha"); !worktree)
        bench::die("cannot make the worktree: " + worktree.error().message());
    const std::string seed = seed_path().string();

    std::printf("%d runs per figure, medians\n", runs);
    compare(
        "run_git rev-parse HEAD", runs,
        [&] {
            if (!run_git(repo, {"rev-parse", "HEAD"})) bench::die("run_git rev-parse HEAD gave no answer");
        },
        [&] {
            bare("git", {"-C", r, "rev-parse", "HEAD"});
        });
    compare(
        "ensure_agent_worktree (present)", runs,
        [] {
            if (auto worktree = ensure_agent_worktree("alpha"); !worktree)
                bench::die("ensure_agent_worktree: " + worktree.error().message());
        },
        [&] {
            bare("git", {"-C", seed, "worktree", "prune"});
            bare("git", {"-C", seed, "worktree", "prune"});
        });
    compare(
        "stamp (repository)", runs,
        [&] {
            if (!stamp_at(repo).head_sha) bench::die("the stamp of the repository has no HEAD commit");
        },
        [&] {
            bare("git", {"-C", r, "rev-parse", "--show-toplevel"});
            bare("git", {"-C", r, "rev-parse", "HEAD"});
            bare("git", {"-C", r, "rev-parse", "--abbrev-ref", "HEAD"});
            bare("git", {"-C", r, "log", "-1", "--pretty=%s"});
        });
    {
        // A commit stamps the current directory: the repository, as for a command run in it.
        const fs::path before = fs::current_path();
        fs::current_path(repo);
        const fs::path worktree = agent_worktree_path("alpha");
        const std::string w = worktree.string();
        int round = 0;
        const auto change = [&] { std::ofstream(worktree / "live_context.md") << "round " << ++round << "\n"; };
        compare(
            "commit_payload (one changed file)", runs,
            [&] {
                change();
                if (auto done = commit_payload(worktree, {"live_context.md"}, "bench: alpha live_context",
                                               TrailerScope::Agent, TRACKED_COMMIT_LIMIT);
                    !done)
                    bench::die("commit_payload: " + done.error().message());
            },
            [&] {
                change();
                bare("git", {"-C", r, "rev-parse", "--show-toplevel"});
                bare("git", {"-C", r, "rev-parse", "HEAD"});
                bare("git", {"-C", r, "rev-parse", "--abbrev-ref", "HEAD"});
                bare("git", {"-C", r, "log", "-1", "--pretty=%s"});
                bare("git", {"-C", w, "add", "--", "live_context.md"});
                bare("git", {"-C", w, "commit", "-q", "-m", "bench: bare"});
            });
        fs::current_path(before);
    }
    std::vector<double> version;
    for (int i = 0; i < runs; ++i) version.push_back(time_us([] { bare(TALVO_BIN, {"--version"}); }));
    std::printf("%-44s %9.1f us\n", "talvo --version", bench::median(version));

    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
