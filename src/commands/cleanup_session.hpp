// Session clean-up: takes down every perch that belongs to one host session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// The session id a clean-up looks for: the given one; else TALVO_SESSION_ID when it is set and
// valid UTF-8 (an empty value is the empty id); else a fresh unique tag that no perch names.
std::string settle_cleanup_session_id(const std::optional<std::string>& session_id);

// "\"session_id\":\"{id}\"": the raw text a perch's compact info.json holds for this session.
std::string session_match_text(std::string_view session_id);

// Removes the session cache, then, for every flat perch and every perch of one nested level whose
// info.json text contains the session's match text: leaves a Psyche perch alone; otherwise, when
// its record reads, ends the talvo processes serving this home's perch (the polls that hold its
// listening lock, the recorded process when it serves it), deleting their registry rows
// (end_perch_server; any other process is left alone), then removes the folder of a `working`
// perch or of one whose record does not read, and soft-stops any other, and prints
// "CLEANED:{name} (session cleanup)" as a status line. A perch whose serving process cannot be
// ended (end_perch_server's error) is left as it is, folder and markers, and only that is said of
// it ("STOP_FAILED: " and the error); the other perches are cleaned all the same, and no failure
// is reported otherwise.
// Stops the process only when the perch directory cannot be created.
void cleanup_session(const std::optional<std::string>& session_id);

}  // namespace talvo
