/*
 * Dispositions are set through sigaction; the stop handler and stop_requested share one flag,
 * which nothing here clears again.
 */
#include "platform/signals.hpp"

#include <signal.h>

#include <csignal>
#include <initializer_list>

namespace talvo {
namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

void set_handler(int signal_number, void (*handler)(int)) {
    // The zeroed sa_flags leave out SA_RESTART, which is why interrupted waits end with EINTR.
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void catch_stop_signals() {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) set_handler(signal_number, on_stop_signal);
}

bool stop_requested() { return g_stop != 0; }

void ignore_sigpipe() { set_handler(SIGPIPE, SIG_IGN); }

}  // namespace talvo
