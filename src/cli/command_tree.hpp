// The command tree as data: per subcommand a row with its help text, the binding of its arguments
// to the fields of its value, whether help lists it and its hidden alias. The rows are written in
// command_tree.cpp; the parser (command_line.cpp) hands them to CLI11 and the diagnostic text
// (describe.cpp) reads values back through the same bindings, so a field is named once in its value
// and once in its row. No parser type appears here.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/command_values.hpp"

namespace talvo {

inline constexpr const char* ROOT_NAME = "talvo";
inline constexpr const char* ROOT_ABOUT = "Carrier talvo messaging for Claude Code";
inline constexpr const char* HELP_NAME = "help";
inline constexpr const char* HELP_ABOUT = "Print the help of the named subcommand, or of this command";

// A field that takes one word from the command line.
using ValueField = std::variant<std::string*, std::optional<std::string>*, std::optional<std::filesystem::path>*,
                                std::uint64_t*, std::optional<std::uint64_t>*, std::uint32_t*>;

enum class Place { positional, option };
enum class Default { none, shown };

// The parts that few arguments need.
struct ArgExtra {
    // shown, for a text or number field: the field's initial value is the default, and help says so
    Default default_value = Default::none;
    const char* excludes = nullptr;  // a flag: the id of a flag that may not be given together with it
    char short_name = 0;             // an option: its one-letter form, -X VALUE
};

// One argument. Its id is the field's name: an option is written "--" and the id with "-" for "_",
// and help shows a value as the id in upper case.
struct Arg {
    Place place;
    const char* id;
    const char* help;
    ArgExtra extra;
};

// What a row's binding declares its arguments to, in declaration order: the parser, which fills the
// fields from the command line, or the diagnostic text, which reads them.
class Args {
public:
    // A positional word. It is required unless its field is optional or it has a default.
    template <class T>
    requires std::is_constructible_v<ValueField, T*>
    void positional(const char* id, T& field, const char* help = "", ArgExtra extra = {}) {
        add_value(Arg{Place::positional, id, help, extra}, &field);
    }

    // An option with one value, written --long-name VALUE or --long-name=VALUE; a number is an
    // unsigned decimal integer of the field's width.
    template <class T>
    requires std::is_constructible_v<ValueField, T*>
    void option(const char* id, T& field, const char* help = "", ArgExtra extra = {}) {
        add_value(Arg{Place::option, id, help, extra}, &field);
    }

    // An option without a value: true when given.
    void flag(const char* id, bool& field, const char* help = "", ArgExtra extra = {}) {
        add_flag(Arg{Place::option, id, help, extra}, field);
    }

    // A trailing list of words, possibly empty: from its first word on, every word of the command line
    // is one of it.
    void words(const char* id, std::vector<std::string>& field) {
        add_words(Arg{Place::positional, id, "", {}}, field);
    }

    // The subcommand of a group, one of the alternatives of `field`.
    void subcommands(const char* id, LiveCommands& field) { add_group(Arg{Place::positional, id, "", {}}, field); }

protected:
    ~Args() = default;
    virtual void add_value(const Arg& arg, ValueField field) = 0;
    virtual void add_flag(const Arg& arg, bool& field) = 0;
    virtual void add_words(const Arg& arg, std::vector<std::string>& field) = 0;
    virtual void add_group(const Arg& arg, LiveCommands& field) = 0;
};

enum class Shown { in_help, hidden };

// The row of one subcommand, as command_tree.cpp writes it: its help, its binding, and whether help
// lists it. Its name is the last word of the command's NAME.
template <class Command>
struct Row {
    const char* about;                        // the whole help of the subcommand
    void (*bind)(Args&, Command&) = nullptr;  // declares the arguments in order; none when null
    Shown shown = Shown::in_help;
    const char* alias = nullptr;  // a second name that help never shows

    constexpr Row hidden() const {
        Row out = *this;
        out.shown = Shown::hidden;
        return out;
    }
    constexpr Row with_alias(const char* name) const {
        Row out = *this;
        out.alias = name;
        return out;
    }
};

template <class Command>
constexpr Row<Command> row(const char* about, void (*bind)(Args&, Command&) = nullptr) {
    return {about, bind};
}

// A row seen from its group, where the command's place in the group's variant stands for its type.
template <class Group>
struct Entry;
template <class... Command>
struct Entry<std::variant<Command...>> {
    std::string_view name;  // the command's NAME
    const char* about;
    std::variant<void (*)(Args&, Command&)...> bind;  // the row's binding, of the command's own type
    Shown shown;
    const char* alias;
};

// The table of a group: one row per command, in the order of the group's variant.
template <class Group, class... Command>
constexpr std::array<Entry<Group>, sizeof...(Command)> rows(const Row<Command>&... row) {
    static_assert(std::is_same_v<Group, std::variant<Command...>>, "one row per command, in the variant's order");
    return {Entry<Group>{Command::NAME, row.about, row.bind, row.shown, row.alias}...};
}

// Makes `value` the entry's command when it is another one, then hands its fields to `args`.
template <class Group>
void bind_entry(const Entry<Group>& entry, Args& args, Group& value) {
    std::visit(
        [&]<class Command>(void (*bind_fields)(Args&, Command&)) {
            if (!std::holds_alternative<Command>(value)) value.template emplace<Command>();
            if (bind_fields != nullptr) bind_fields(args, std::get<Command>(value));
        },
        entry.bind);
}

// The table of each group (command_tree.cpp).
template <class Group>
std::span<const Entry<Group>> rows_of();
template <>
std::span<const Entry<Commands>> rows_of<Commands>();
template <>
std::span<const Entry<LiveCommands>> rows_of<LiveCommands>();

}  // namespace talvo
