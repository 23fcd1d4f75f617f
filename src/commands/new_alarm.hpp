// The `new-alarm` command: schedules a one-shot reminder in the agent's alarm list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo {

// Returns the exit status: 0 when the entry was stored, 1 with a message on standard error otherwise.
int run_new_alarm(const std::string& self_id, const std::string& time_spec,
                  const std::optional<std::filesystem::path>& message_file, const std::vector<std::string>& message);

}  // namespace talvo
