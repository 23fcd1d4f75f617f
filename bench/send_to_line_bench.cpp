// Time from starting `talvo send` to the message's line on a running `talvo poll`'s standard
// output, beside the time of `talvo --version` (the floor of starting the program at all).
//
// Usage: send_to_line_bench [messages=200]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Starts the program with the given stdin text; returns its pid. Output goes to /dev/null.
pid_t start(const std::vector<std::string>& args, const std::string& input, int out_fd = -1) {
    int in[2];
    if (pipe(in) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(out_fd >= 0 ? out_fd : devnull, 1);
        dup2(devnull, 2);
        close(in[0]);
        close(in[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(TALVO_BIN, argv.data());
        _exit(127);
    }
    close(in[0]);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    return pid;
}

void wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 200;
    char tmpl[] = "/tmp/talvo-bench-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    setenv("QEL_HOME", home.c_str(), 1);

    std::vector<double> version;
    for (int i = 0; i < messages; ++i) {
        const auto t0 = Clock::now();
        wait_for(start({"talvo", "--version"}, ""));
        version.push_back(ms(Clock::now() - t0));
    }

    int out[2];
    if (pipe(out) != 0) return 1;
    const pid_t listener = start({"talvo", "poll", "bench", "listen", "--setup"}, "", out[1]);
    close(out[1]);
    // Wait until the listener has registered itself.
    while (!fs::exists(home / "talvery" / ".registry")) usleep(10000);
    usleep(300000);

    std::vector<double> latency;
    std::string buffer;
    for (int i = 0; i < messages; ++i) {
        const std::string body = "bench message " + std::to_string(i);
        const auto t0 = Clock::now();
        const pid_t sender = start({"talvo", "send", "bench", "alice"}, body);
        // Read until the line with this message appears.
        for (;;) {
            const auto nl = buffer.find('\n');
            if (nl != std::string::npos) {
                const std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                if (line.find(body + "<") != std::string::npos) break;
                continue;
            }
            char chunk[4096];
            const ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0) {
                std::fprintf(stderr, "listener output ended\n");
                return 1;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        latency.push_back(ms(Clock::now() - t0));
        wait_for(sender);
    }
    kill(listener, SIGTERM);
    wait_for(listener);
    fs::remove_all(home);

    const double v50 = percentile(version, 0.5), l50 = percentile(latency, 0.5);
    std::printf("talvo --version       median %.3f ms  p99 %.3f ms  (%d runs)\n", v50, percentile(version, 0.99), messages);
    std::printf("send -> printed line  median %.3f ms  p99 %.3f ms  (%d messages)\n", l50, percentile(latency, 0.99), messages);
    std::printf("ratio (median)        %.2fx\n", l50 / v50);
    return 0;
}
