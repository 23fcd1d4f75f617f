// Handlers of the maintenance commands: the health checks, the changelog reminder's sentinel and
// the project's workflow settings.

#include "cli/handlers.hpp"
#include "talvo/changelog_reminder.hpp"
#include "talvo/doctor.hpp"
#include "talvo/gsd_setup.hpp"

namespace talvo {

int handle(const DoctorCommand& command) {
    return run_doctor(command.fix ? DoctorFix::yes : DoctorFix::no);
}

int handle(const VersionRemindCommand& command) {
    return run_version_remind(command.old);
}

int handle(const GsdSetupCommand&) {
    return run_gsd_setup();
}

}  // namespace talvo
