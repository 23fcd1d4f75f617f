// The Psyche wrapper process.

#include <cstdint>
#include <string>

#include "cli/command_tree.hpp"
#include "live/wrapper/psyche_wrapper.hpp"

namespace talvo {
namespace {

// Started by the program itself; the five words always come in this order.
struct PsycheWrapperCommand final : CommandValue {
    static constexpr std::string_view NAME = "_psyche-wrapper";
    static constexpr const char* ABOUT = "Hidden: Psyche wrapper loop (spawned by live start)";
    static constexpr Shown SHOWN = Shown::hidden;

    std::string self_id;
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    std::string session_name;
    std::string pulse_psyche;  // the pulse choice is on exactly when this is "1"

    void bind(Args& a) override {
        a.positional("self_id", self_id);
        a.positional("period", period);
        a.positional("gen", gen);
        a.positional("session_name", session_name);
        a.positional("pulse_psyche", pulse_psyche,
                     "260523-648: pulse-psyche gate passed as positional `\"1\"`/`\"0\"`. Parsed via `arg == "
                     "\"1\"` inside the dispatch arm. Trailing slot per argv ordering `[wrapper, id, period, gen, "
                     "session_name, pulse_psyche]`");
    }
    int run() const override { return run_psyche_wrapper(self_id, period, gen, session_name, pulse_psyche); }
};

}  // namespace

extern constexpr Subcommand PSYCHE_WRAPPER_COMMAND = subcommand<PsycheWrapperCommand>();

}  // namespace talvo
