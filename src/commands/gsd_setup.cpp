/*
 * Creates the project's planning settings file in the current folder, or judges the one already
 * present. Creation is exclusive, so a file that appears between the first look and the write goes
 * through the same judgement as one found at the start and is never overwritten.
 */
#include "commands/gsd_setup.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/base/console.hpp"
#include "common/base/json.hpp"
#include "common/context/project_names.hpp"
#include "platform/files.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CONFIG_TEXT = ".planning/config.json";
constexpr std::string_view FAILED = "GSD_SETUP_FAILED: ";

int already_there(const fs::path& config) {
    const auto text = read_record_file(config, FollowLinks::yes);
    // An unreadable file, text that does not parse and valid JSON of another kind, such as [], all
    // end as false here.
    const bool object = text && [&text] {
        const auto value = parse_json_strict(*text);
        return value && value->is_object();
    }();
    if (!object) {
        print_err_line(fmt::format("{}{} is not a JSON object (left unchanged)", FAILED, CONFIG_TEXT));
        return 1;
    }
    (void)write_standard_output(fmt::format("✓ GSD workflow already set up: {}\n", CONFIG_TEXT));
    return 0;
}

}  // namespace

int run_gsd_setup() {
    const fs::path config = fs::path(".planning") / "config.json";
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as present and is
    // refused by already_there. A status that cannot be determined (none) falls through, and the
    // creation steps below report the failure.
    if (const auto type = fs::symlink_status(config, ec).type();
        type != fs::file_type::not_found && type != fs::file_type::none)
        return already_there(config);

    if (fs::create_directories(config.parent_path(), ec); ec) {
        print_err_line(fmt::format("{}cannot create .planning: {}", FAILED, ec.message()));
        return 1;
    }
    const std::string text = fmt::format("{{\n  \"route_guard_window_secs\": {}\n}}\n", DEFAULT_ROUTE_GUARD_WINDOW_SECS);
    if (auto written = write_new_file(config, text); !written) {
        // Someone else made it meanwhile: judge what is there now.
        if (written.error().sys_errno == EEXIST) return already_there(config);
        print_err_line(fmt::format("{}cannot write {}: {}", FAILED, CONFIG_TEXT, reason_text(written.error())));
        return 1;
    }
    (void)write_standard_output(fmt::format("✓ GSD workflow set up: {}\n", CONFIG_TEXT));
    return 0;
}

}  // namespace talvo
