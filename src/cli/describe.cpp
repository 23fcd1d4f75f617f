// The diagnostic text of a parsed command, read through the declarations of its value.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "platform/path_text.hpp"

namespace talvo {
namespace {

void append_value(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}
// A bool needs its own overload, as it converts equally well to both integer widths and the call
// would be ambiguous.
void append_value(std::string& out, bool value) {
    out += value ? "true" : "false";
}
void append_value(std::string& out, std::uint64_t value) {
    out += std::to_string(value);
}
void append_value(std::string& out, std::uint32_t value) {
    out += std::to_string(value);
}
void append_value(std::string& out, const std::filesystem::path& value) {
    append_value(out, path_to_utf8(value));
}
// Has to stay below the overloads it calls, since lookup for standard and built-in types finds
// only those declared before it. An absent value is a bare none, a given text "none" is quoted.
template <class T>
void append_value(std::string& out, const std::optional<T>& value) {
    if (value)
        append_value(out, *value);
    else
        out += "none";
}

// Appends " { id: value, ... }" for the fields in declaration order, nothing for a command without any.
class Describe final : public Args {
public:
    explicit Describe(std::string& out) : m_out(out) {}
    void finish() {
        // Without a field no brace was opened, so none is closed.
        if (!m_first) m_out += " }";
    }

private:
    void add_value(const Arg& arg, ValueField field) override {
        std::visit([&](auto* value) { append_value(next(arg), *value); }, field);
    }
    void add_flag(const Arg& arg, bool& field) override { append_value(next(arg), field); }
    void add_words(const Arg& arg, std::vector<std::string>& field) override {
        std::string& out = next(arg);
        out += '[';
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (i > 0) out += ", ";
            append_value(out, field[i]);
        }
        out += ']';
    }
    void add_group(const Arg& arg, std::optional<Command>& field, CommandGroup) override {
        if (field)
            next(arg) += describe(*field);
        else
            next(arg) += "none";
    }

    std::string& next(const Arg& arg) {
        m_out += m_first ? " { " : ", ";
        m_first = false;
        m_out += arg.id;
        m_out += ": ";
        return m_out;
    }

    std::string& m_out;
    bool m_first = true;
};

}  // namespace

std::string describe(const Command& command) {
    std::string out(command.name());
    Describe fields(out);
    command.bind(fields);
    fields.finish();
    return out;
}

}  // namespace talvo
