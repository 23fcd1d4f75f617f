// Registering a perch and finding the caller's own perch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/records/records.hpp"
#include "platform/error.hpp"

namespace talvo {

struct PerchRegistration {
    std::string id;
    std::string mode = "listen";
    PidValue pid = PidValue::busy();
    std::string session_id;
    PerchState state = PerchState::Listener;
    std::optional<std::string> cwd;
};

// Creates the perch folder and inbox, writes a fresh info.json (the project history of an
// existing record is kept) and the ready marker. The id must already be validated.
Status register_perch(const PerchRegistration& registration);

// Sets the pid of the flat perch's info.json to this process's id, keeping every other member and
// their order, through an atomic replacement; a record that does not read as a PerchRecord is left
// alone. Best effort: nothing is reported. The id must already be validated.
void record_listening_pid(std::string_view id);

// The session id to record: the given one, else TALVO_SESSION_ID, else a fresh random UUID.
std::string session_id_or_default(const std::optional<std::string>& given);

// A random version-4 UUID in 8-4-4-4-12 lower-case hexadecimal form.
std::string random_uuid();

}  // namespace talvo
