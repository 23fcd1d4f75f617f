// The command tree as data. A subcommand is one value type in the handlers file of its kind
// (handlers_*.cpp): its name, its help, whether help lists it and its hidden alias as constants, its
// arguments as fields, which it declares in order to whatever fills or reads them (`bind`), and
// what it runs with them (`run`). The lists of each group, in the order help shows them, are in
// command_tree.cpp. The parser (command_line.cpp)
// hands the declarations to CLI11 and the diagnostic text (describe.cpp) reads values back through
// the same declarations, so a field is named once. No parser type appears here.
//
// Adding a subcommand: its value type and the line that exports its Subcommand in its handlers
// file, and its name in the list of its group.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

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

class Command;
class Subcommand;

// The subcommands of a group (the root, `live`), in the order help lists them.
using CommandGroup = std::span<const Subcommand* const>;

// What a value declares its arguments to, in declaration order: the parser, which fills the fields
// from the command line, or the diagnostic text, which reads them.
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

    // The subcommand of a group: one of `group`, which a parse makes `field`.
    void subcommands(const char* id, std::optional<Command>& field, CommandGroup group) {
        add_group(Arg{Place::positional, id, "", {}}, field, group);
    }

protected:
    ~Args() = default;
    virtual void add_value(const Arg& arg, ValueField field) = 0;
    virtual void add_flag(const Arg& arg, bool& field) = 0;
    virtual void add_words(const Arg& arg, std::vector<std::string>& field) = 0;
    virtual void add_group(const Arg& arg, std::optional<Command>& field, CommandGroup group) = 0;
};

// The arguments of one subcommand and what it does with them. A subcommand derives its value from
// this, holds its arguments as fields with their defaults as initial values, and overrides `bind`
// when it takes any.
class CommandValue {
public:
    virtual ~CommandValue() = default;
    // Declares the fields to `args`, in the order the command line gives them.
    virtual void bind(Args&) {}
    // Runs the command and returns the process's exit status.
    virtual int run() const = 0;
};

enum class Shown { in_help, hidden };

// What the dispatcher makes ready before a subcommand runs: the home and the perch directory
// (ensure_talvery_dir; its error is printed in the command's place, exit status 1), or nothing, for
// the hooks that look for the perch directory themselves and stay silent where there is none, and
// for the SessionStart hook, which makes it ready itself.
enum class HomeUse { prepared, none };

// The definition of one subcommand, as subcommand() makes it from the subcommand's value type.
struct Subcommand {
    std::string_view name;  // the words that select it after the program's name, e.g. "live fork"
    const char* about;      // the whole help of the subcommand
    Shown shown;
    const char* alias;                        // a second name that help never shows, or none
    std::shared_ptr<CommandValue> (*make)();  // a value with every field at its default
    HomeUse home = HomeUse::prepared;
};

// The definition of the subcommand whose value is `Value`, from its members NAME (the words that
// select it), ABOUT (its help) and, where they apply, SHOWN (Shown::hidden keeps it out of help),
// ALIAS (a second name that help never shows) and HOME (HomeUse::none: the dispatcher prepares no
// home). A handlers file exports it as a constant named after the subcommand, e.g.
// `extern constexpr Subcommand LIVE_FORK_COMMAND = subcommand<LiveForkCommand>();`, which the
// group's list names.
template <class Value>
requires std::is_base_of_v<CommandValue, Value>
constexpr Subcommand subcommand() {
    Subcommand out{Value::NAME, Value::ABOUT, Shown::in_help, nullptr,
                   []() -> std::shared_ptr<CommandValue> { return std::make_shared<Value>(); }};
    if constexpr (requires { Value::SHOWN; }) out.shown = Value::SHOWN;
    if constexpr (requires { Value::ALIAS; }) out.alias = Value::ALIAS;
    if constexpr (requires { Value::HOME; }) out.home = Value::HOME;
    return out;
}

// A subcommand with the value of its arguments: what a parse yields. Copies share the value, which
// nothing changes once the parse is done.
class Command {
public:
    Command(const Subcommand& definition, std::shared_ptr<CommandValue> value)
        : m_definition(&definition), m_value(std::move(value)) {}
    explicit Command(const Subcommand& definition) : Command(definition, definition.make()) {}

    const Subcommand& definition() const { return *m_definition; }
    std::string_view name() const { return m_definition->name; }
    int run() const { return m_value->run(); }
    // Hands the fields to `args`; the parser fills them through it before the parse is done.
    void bind(Args& args) const { m_value->bind(args); }

private:
    const Subcommand* m_definition;
    std::shared_ptr<CommandValue> m_value;
};

// The subcommands of the root and of `live` (command_tree.cpp).
CommandGroup top_commands();
CommandGroup live_commands();

}  // namespace talvo
