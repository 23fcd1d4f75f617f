// Time from starting `talvo send` to the message's line on a running `talvo poll`'s standard
// output, beside the time of `talvo --version` (the floor of starting the program at all).
//
// Usage: send_to_line_bench [messages=200]
// Everything happens in a temporary home under $TMPDIR (else /tmp), removed at the end.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/path_text.hpp"

using namespace talvo::bench;

int main(int argc, char** argv) {
    const int messages = count_argument(argc, argv, 1, "the number of messages", 200);
    const TempDir home("talvo-bench");
    set_env("QEL_HOME", talvo::path_to_utf8(home.path()));

    std::vector<double> version;
    for (int i = 0; i < messages; ++i) version.push_back(version_us() / 1e3);

    std::vector<double> latency;
    {
        RunningPoll listener("bench", "bench-session");
        for (int i = 0; i < messages; ++i) {
            Io io;
            io.input = "bench message " + std::to_string(i);
            std::size_t cursor = listener.out().size();
            Child sender({"send", "bench", "alice"}, io);
            // The line with this message: its body followed by the end of the envelope.
            const auto printed = listener.out().await(*io.input + "<", 1, cursor, Clock::now() + std::chrono::seconds(30));
            if (!printed) die("the listener never printed the message");
            latency.push_back(micros(*printed - sender.started()) / 1e3);
            if (!sender.wait().ok()) die("send did not exit with status 0");
        }
    }

    const double v50 = percentile(version, 0.5), l50 = percentile(latency, 0.5);
    std::printf("talvo --version       median %.3f ms  p99 %.3f ms  (%d runs)\n", v50, percentile(version, 0.99), messages);
    std::printf("send -> printed line  median %.3f ms  p99 %.3f ms  (%d messages)\n", l50, percentile(latency, 0.99), messages);
    std::printf("ratio (median)        %.2fx\n", l50 / v50);
    return 0;
}
