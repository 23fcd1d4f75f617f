// The maintenance commands: the health checks, the changelog reminder's sentinel and
// the project's workflow settings.

#include <string>

#include "cli/command_tree.hpp"
#include "commands/changelog_reminder.hpp"
#include "commands/doctor.hpp"
#include "commands/gsd_setup.hpp"

namespace talvo {
namespace {

// Declares three maintenance subcommands and hands each one to a single worker function. Every
// struct carries its name and help text as static constants, has its arguments written into its
// own fields by bind() if it takes any, and returns the worker's int unchanged from run(). Since
// run() reads just those fields, binding has to happen first. The constants at the end wrap the
// structs as Subcommand values that other source files can link to.
struct GsdSetupCommand final : CommandValue {
    static constexpr std::string_view NAME = "gsd-setup";
    static constexpr const char* ABOUT = "Set up GSD workflow";

    int run() const override { return run_gsd_setup(); }
};

struct VersionRemindCommand final : CommandValue {
    static constexpr std::string_view NAME = "version-remind";
    static constexpr const char* ABOUT =
        "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to infinite-loop "
        "risk (sentinel rollback \u2192 next Stop fires immediately \u2192 loop). Subcommand retained for any "
        "in-flight invocations from older block payloads; do NOT advertise. Future cleanup: full removal in a "
        "later milestone";
    // Keeps the command callable for old callers while marking it as not to be advertised, as the
    // help text asks.
    static constexpr Shown SHOWN = Shown::hidden;

    std::string old;

    void bind(Args& a) override {
        a.positional("old", old,
                     "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the `old` "
                     "value from the <qel-version-changelog> block Claude received \u2014 the subcommand has no "
                     "way to infer it otherwise");
    }
    int run() const override { return run_version_remind(old); }
};

struct DoctorCommand final : CommandValue {
    static constexpr std::string_view NAME = "doctor";
    static constexpr const char* ABOUT = "Run diagnostic checks on talvo/qel health";

    // Stays false unless the flag is given, so a plain `doctor` asks for no repairs.
    bool fix = false;

    void bind(Args& a) override { a.flag("fix", fix, "Auto-fix issues (clean stale perches, registry entries)"); }
    // Turns the bool into a named choice at the call: `doctor --fix` passes DoctorFix::yes,
    // `doctor` passes DoctorFix::no.
    int run() const override { return run_doctor(fix ? DoctorFix::yes : DoctorFix::no); }
};

}  // namespace

// A constexpr object at namespace scope has internal linkage by default; `extern` is what lets
// other source files refer to these three.
extern constexpr Subcommand GSD_SETUP_COMMAND = subcommand<GsdSetupCommand>();
extern constexpr Subcommand VERSION_REMIND_COMMAND = subcommand<VersionRemindCommand>();
extern constexpr Subcommand DOCTOR_COMMAND = subcommand<DoctorCommand>();

}  // namespace talvo
