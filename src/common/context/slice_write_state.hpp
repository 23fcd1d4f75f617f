// What became of one slice of a two-slice payload when it was routed into its context file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace talvo {

struct SliceWriteState {
    enum class Kind : std::uint8_t {
        Written,               // the file was written (its commit's failure is told by CommitFailuresScope)
        SkippedNoSlice,        // the payload holds no such slice, or the route guard held it back
        SkippedNoProjectName,  // a project slice, but no project resolves for the agent
        IoError,               // nothing was written, or the write failed; `message` says why
    };
    Kind kind = Kind::Written;
    std::string message;  // IoError only; empty otherwise

    static SliceWriteState written() { return {Kind::Written, {}}; }
    static SliceWriteState skipped_no_slice() { return {Kind::SkippedNoSlice, {}}; }
    static SliceWriteState skipped_no_project_name() { return {Kind::SkippedNoProjectName, {}}; }
    static SliceWriteState io_error(std::string message) { return {Kind::IoError, std::move(message)}; }

    // Equal kinds, and for IoError equal messages.
    bool operator==(const SliceWriteState& other) const {
        return kind == other.kind && (kind != Kind::IoError || message == other.message);
    }
};

}  // namespace talvo
