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

// The session id to record: the given one, else TALVO_SESSION_ID, else a fresh random UUID.
std::string session_id_or_default(const std::optional<std::string>& given);

// A random version-4 UUID in 8-4-4-4-12 lower-case hexadecimal form.
std::string random_uuid();

}  // namespace talvo
