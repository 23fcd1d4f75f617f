// The context-memory commands: _echo-commune.

#include <string>

#include "cli/command_tree.hpp"
#include "commands/echo_commune.hpp"

namespace talvo {
namespace {

struct EchoCommuneCommand final : CommandValue {
    static constexpr std::string_view NAME = "_echo-commune";
    static constexpr const char* ABOUT =
        "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)";
    // subcommand() looks for a member of exactly this name; without it the command would be listed
    // in help.
    static constexpr Shown SHOWN = Shown::hidden;

    bool force = false;
    bool forward_to_self = false;
    std::string session_uuid;
    std::string self_id;
    std::string psyche_id;

    void bind(Args& a) override {
        a.flag("force", force,
               "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
               "`TALVO_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
               "unconditionally. Defaults to false so the existing Stop-hook and cadence callers stay backward "
               "compatible");
        // The id keeps its underscores here but is typed as --forward-to-self.
        a.flag("forward_to_self", forward_to_self,
               "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" ...>` "
               "envelope to Self's inbox in addition to the existing Psyche-bundle delivery. Defaults to false "
               "so cadence + Stop-hook fires stay Psyche-only");
        // These three are required, being neither optional nor defaulted, and this order is the
        // order of the words on the command line.
        a.positional("session_uuid", session_uuid);
        a.positional("self_id", self_id);
        a.positional("psyche_id", psyche_id);
    }
    int run() const override {
        // Naming the members keeps the three strings from being swapped unnoticed. They must
        // follow the declaration order of EchoCommuneArgs, or this does not compile.
        return run_echo_commune(EchoCommuneArgs{.force = force,
                                                .forward_to_self = forward_to_self,
                                                .session_uuid = session_uuid,
                                                .self_id = self_id,
                                                .psyche_id = psyche_id});
    }
};

}  // namespace

// A constexpr constant is local to its file by default; `extern` lets the list of the group refer
// to it, while the value type stays private.
extern constexpr Subcommand ECHO_COMMUNE_COMMAND = subcommand<EchoCommuneCommand>();

}  // namespace talvo
