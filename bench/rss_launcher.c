/* Runs a program as its own child and reports that child's resource use. A process started
 * straight from a large one carries the large one's peak memory into its own when it replaces its
 * image, so the benchmarks start the program through this small one to see its own peak.
 *
 * Usage: rss_launcher PATH ARGV0 [ARG...]
 * Descriptors 0 to 2 are passed on; "peak_rss_kib user_us system_us" is written to descriptor 3
 * (which the child does not get); the exit status is the child's (128 + the signal when killed). */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 125;
    if (fcntl(3, F_SETFD, FD_CLOEXEC) != 0) return 125;
    const pid_t pid = fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        execv(argv[1], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return 125;
    dprintf(3, "%ld %ld %ld\n", usage.ru_maxrss,
            (long)usage.ru_utime.tv_sec * 1000000L + (long)usage.ru_utime.tv_usec,
            (long)usage.ru_stime.tv_sec * 1000000L + (long)usage.ru_stime.tv_usec);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
