// The live commands over an agent's context memory: live psyche-download, live suppress-drift,
// live amend-signoff.

#include <optional>
#include <string>
#include <vector>

#include "cli/command_tree.hpp"
#include "live/context_commands.hpp"

namespace talvo {
namespace {

// Passes an agent ID, along with a project or some words of text where needed, to the workers that
// handle context memory. These commands do no checking and print nothing themselves: bind() fills
// the fields, run() forwards them, and the worker's int is the status. Validation and error output
// therefore belong to the workers.
struct LivePsycheDownloadCommand final : CommandValue {
    static constexpr std::string_view NAME = "live psyche-download";
    static constexpr const char* ABOUT = "Download psyche state";

    // Forwarded while still optional, so the worker sees that no ID was given. The two commands
    // below hold theirs as a plain string.
    std::optional<std::string> self_id;

    void bind(Args& a) override { a.positional("self_id", self_id); }
    int run() const override { return run_psyche_download(self_id); }
};

struct LiveSuppressDriftCommand final : CommandValue {
    static constexpr std::string_view NAME = "live suppress-drift";
    static constexpr const char* ABOUT =
        "Write a per-(self_id, project) drift suppression marker so future psyche-download invocations skip "
        "the same-project drift directive (D-09 \"Don't ask again\" option)";

    std::string self_id;
    std::string project;

    // The marker is kept per pair, and both halves are strings: the order here must match the one
    // users type, because the compiler cannot notice a swap.
    void bind(Args& a) override {
        a.positional("self_id", self_id);
        a.positional("project", project);
    }
    int run() const override { return run_suppress_drift(self_id, project); }
};

struct LiveAmendSignoffCommand final : CommandValue {
    static constexpr std::string_view NAME = "live amend-signoff";
    static constexpr const char* ABOUT = "Amend Psyche context after signoff with additional notes";

    std::string self_id;
    std::vector<std::string> message;  // every word after SELF_ID, in order

    void bind(Args& a) override {
        a.positional("self_id", self_id);
        // Bound last because it takes all remaining words. `live amend-signoff a1 see the log`
        // gives self_id "a1" and message {"see", "the", "log"}; the words are not joined here.
        a.words("message", message);
    }
    int run() const override { return run_amend_signoff(self_id, message); }
};

}  // namespace

extern constexpr Subcommand LIVE_PSYCHE_DOWNLOAD_COMMAND = subcommand<LivePsycheDownloadCommand>();
extern constexpr Subcommand LIVE_SUPPRESS_DRIFT_COMMAND = subcommand<LiveSuppressDriftCommand>();
extern constexpr Subcommand LIVE_AMEND_SIGNOFF_COMMAND = subcommand<LiveAmendSignoffCommand>();

}  // namespace talvo
