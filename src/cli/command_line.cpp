// The command tree on CLI11: the subcommands of the lists in command_tree.cpp become CLI11
// subcommands whose arguments fill the fields of their values as CLI11 reads them, and a parse
// becomes one ParseOutcome.
//
// What CLI11 does not do is added around it in this file, never inside it:
//  - prepare() reads the words once before CLI11 does, the way CLI11 will classify them: it turns a
//    hidden alias into its subcommand's name (so CLI11 never lists it), refuses a subcommand name
//    that does not exist with the closest visible name as a suggestion, refuses a value attached to
//    a flag, keeps "--option=" as a present, empty value, and cuts off a trailing word list: from
//    the first list word on every word is a list word, even one that looks like an option, so CLI11
//    never sees those words;
//  - unsigned integers are checked character by character: decimal digits only, no sign, no base
//    prefix, no blanks, and a value above the field's width is refused rather than wrapped;
//  - a group (the root, `live`) without a chosen subcommand prints its help as a usage error, and
//    `help [NAME]...` prints the help of the named (sub)command;
//  - every parse error, whatever CLI11's own exit code for it, becomes one UsageError (EXIT_USAGE).

#include "cli/command_line.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "cli/command_tree.hpp"
#include "cli/suggestion.hpp"
#include "platform/decimal.hpp"
#include "platform/path_text.hpp"
#include "common/base/version.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

std::string long_name(std::string_view id) {
    std::string out = "--";
    for (char c : id) out += c == '_' ? '-' : c;
    return out;
}

std::string value_name(std::string_view id) {
    std::string out;
    for (char c : id) out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

// ---- unsigned integers ----

CLI::Validator decimal_check(std::uint64_t max) {
    // An empty description keeps the value name in help as it is.
    return CLI::Validator(
        [max](std::string& value) -> std::string {
            if (parse_unsigned_decimal(value, max)) return {};
            return fmt::format("'{}' is not an unsigned decimal integer from 0 to {}", value, max);
        },
        "");
}

// ---- filling a field from its word ----

template <class T>
struct Inner {
    using type = T;
};
template <class T>
struct Inner<std::optional<T>> {
    using type = T;
};
// The type of a field's value: the field's own type, or what its optional holds.
template <class T>
using inner_t = typename Inner<T>::type;

template <class T>
bool assign(T& field, const std::string& word) {
    using Value = inner_t<T>;
    if constexpr (std::unsigned_integral<Value>) {
        const auto value = parse_unsigned_decimal(word, std::numeric_limits<Value>::max());
        if (!value) return false;
        field = static_cast<Value>(*value);
    } else if constexpr (std::same_as<Value, std::filesystem::path>) {
        field = utf8_to_path(word);  // the words are UTF-8; a path made from them must not be read as the code page
    } else {
        field = Value(word);
    }
    return true;
}

// ---- the words CLI11 sees ----

// False for a flag.
bool takes_value(const CLI::Option& opt) {
    return opt.get_items_expected_max() != 0;
}

bool is_word_list(const CLI::Option& opt) {
    return opt.get_positional() && opt.get_expected_max() >= CLI::detail::expected_max_vector_size;
}

// A trailing list of words, possibly empty. prepare() hands these words over itself; CLI11 only shows
// the list in help.
void word_list(CLI::App& app, const char* id) {
    app.add_option(id)->type_name(value_name(id))->expected(CLI::detail::expected_max_vector_size);
}

enum class Listed { visible_only, hidden_too };

std::vector<const CLI::App*> named_subcommands(const CLI::App& group, Listed listed) {
    return group.get_subcommands([listed](const CLI::App* sub) {
        return !sub->get_name().empty() && (listed == Listed::hidden_too || !sub->get_group().empty());
    });
}

const CLI::App* find_subcommand(const CLI::App& group, std::string_view name) {
    for (const CLI::App* sub : named_subcommands(group, Listed::hidden_too))
        if (sub->get_name() == name) return sub;
    return nullptr;
}

// The root and `live`: a (sub)command that selects a further subcommand.
bool is_group(const CLI::App& app) {
    return !named_subcommands(app, Listed::hidden_too).empty();
}

// ---- help ----

// CLI11's layout, with the value name (not the id) for positionals and "[default: ...]" for defaults.
// Conflicts are left to the help texts, which name them.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
        return is_positional ? opt->get_type_name() : CLI::Formatter::make_option_name(opt, false);
    }

    std::string make_option_opts(const CLI::Option* opt) const override {
        std::string out;
        if (takes_value(*opt)) {
            if (!opt->get_positional()) out += " " + opt->get_type_name();
            if (is_word_list(*opt)) out += " ...";
            if (!opt->get_default_str().empty()) out += " [default: " + opt->get_default_str() + "]";
            if (opt->get_required()) out += " REQUIRED";
        }
        return out;
    }

    std::string make_option_usage(const CLI::Option* opt) const override {
        std::string out = opt->get_type_name();
        if (is_word_list(*opt)) out += "...";
        return opt->get_required() ? out : "[" + out + "]";
    }
};

// ---- the tree and the first pass over the words ----

struct Prepared {
    std::vector<std::string> words;  // what CLI11 parses
    std::vector<std::string> list;   // the trailing word list, which CLI11 never sees
    const CLI::App* leaf = nullptr;  // the last subcommand named
};

class Tree {
public:
    Tree() {
        m_root.formatter(m_formatter);
        m_root.set_version_flag(
            "-V,--version", [] { return std::string(ROOT_NAME) + " " + current_version(); },
            "Print the version and exit");
        // At most one subcommand: once it is chosen, a later word that happens to be a subcommand
        // name is an ordinary positional word. Every subcommand inherits this.
        m_root.require_subcommand(0, 1);
        declare_group(m_root, top_commands(), m_cli.command);
    }

    ParseOutcome parse(const std::vector<std::string>& args) {
        if (args.empty()) return help_instead_of_run(m_root, ROOT_NAME);
        auto prepared = prepare(args);
        if (!prepared) return prepared.error();
        for (const auto& [app, field] : m_word_lists)
            if (app == prepared->leaf) *field = prepared->list;
        std::vector<std::string> reversed(prepared->words.rbegin(), prepared->words.rend());
        try {
            m_root.parse(reversed);
        } catch (const CLI::CallForHelp&) {
            const auto [app, path] = deepest_chosen();
            return PrintText{help_text(*app, path), OutputStream::out, 0};
        } catch (const CLI::CallForVersion& version) {
            return PrintText{std::string(version.what()) + "\n", OutputStream::out, 0};
        } catch (const CLI::ParseError& error) {
            const auto [app, path] = deepest_chosen();
            return usage_error(*app, path, error.what());
        }
        const CLI::App* app = &m_root;
        std::string path = ROOT_NAME;
        while (is_group(*app)) {
            const auto chosen = app->get_subcommands();
            if (chosen.empty()) return help_instead_of_run(*app, path);
            if (chosen.front()->get_name() == HELP_NAME) return help_for(*app, path, *chosen.front());
            app = chosen.front();
            path += " " + app->get_name();
        }
        return m_cli;
    }

private:
    // The arguments of one subcommand, declared to CLI11 so that a parse fills their fields.
    class Declare final : public Args {
    public:
        Declare(Tree& tree, CLI::App& app) : m_tree(tree), m_app(app) {}

    private:
        void add_value(const Arg& arg, ValueField field) override {
            std::visit([&](auto* target) { declare_value(arg, *target); }, field);
        }

        template <class T>
        void declare_value(const Arg& arg, T& field) {
            using Value = inner_t<T>;
            constexpr bool optional = !std::same_as<T, Value>;
            const std::string description = arg.help;
            std::string name = arg.place == Place::positional ? std::string(arg.id) : long_name(arg.id);
            if (arg.extra.short_name != 0) name = fmt::format("-{},{}", arg.extra.short_name, name);
            const CLI::callback_t fill = [&field](const CLI::results_t& words) { return assign(field, words.back()); };
            CLI::Option* opt = m_app.add_option(name, fill, description)->type_name(value_name(arg.id));
            if constexpr (std::unsigned_integral<Value>) opt->check(decimal_check(std::numeric_limits<Value>::max()));
            const bool has_default = arg.extra.default_value == Default::shown;
            if constexpr (!optional) {
                if (has_default) opt->default_str(fmt::format("{}", field));
            }
            if (arg.place == Place::positional && !optional && !has_default) opt->required();
        }

        void add_flag(const Arg& arg, bool& field) override {
            CLI::Option* opt = m_app.add_flag(long_name(arg.id), field, arg.help);
            if (arg.extra.excludes != nullptr) opt->excludes(m_app.get_option(long_name(arg.extra.excludes)));
        }

        void add_words(const Arg& arg, std::vector<std::string>& field) override {
            word_list(m_app, arg.id);
            m_tree.m_word_lists.emplace_back(&m_app, &field);
        }

        void add_group(const Arg&, std::optional<Command>& field, CommandGroup group) override {
            m_app.require_subcommand(0, 1);  // a bare group prints its help instead, as a usage error
            m_tree.declare_group(m_app, group, field);
        }

        Tree& m_tree;
        CLI::App& m_app;
    };

    // Adds the subcommands of `group` under `app`, each with a value of its own; the subcommand a
    // parse chooses, with its value, becomes `chosen`.
    void declare_group(CLI::App& app, CommandGroup group, std::optional<Command>& chosen) {
        for (const Subcommand* definition : group) {
            const std::string_view name = definition->name.substr(definition->name.rfind(' ') + 1);
            CLI::App* sub = app.add_subcommand(std::string(name), definition->about);
            if (definition->shown == Shown::hidden) sub->group("");
            if (definition->alias != nullptr) m_aliases.push_back({&app, definition->alias, sub->get_name()});
            const Command command(*definition);
            Declare args(*this, *sub);
            command.bind(args);
            // CLI11 runs this after the callbacks of the subcommand's own subcommand, so a group's
            // value is complete when it is chosen.
            sub->callback([&chosen, command] { chosen = command; });
        }
        word_list(*app.add_subcommand(HELP_NAME, HELP_ABOUT), "subcommand");
    }

    std::string help_text(const CLI::App& app, const std::string& path) const {
        return m_formatter->make_help(&app, path, CLI::AppFormatMode::Normal);
    }

    PrintText help_instead_of_run(const CLI::App& app, const std::string& path) const {
        return PrintText{help_text(app, path), OutputStream::err, EXIT_USAGE};
    }

    UsageError usage_error(const CLI::App& app, const std::string& path, std::string_view message) const {
        return UsageError{fmt::format("{}: {}\n{}Run '{} --help' for more information.\n", ROOT_NAME, message,
                                      m_formatter->make_usage(&app, path), path)};
    }

    UsageError unknown_subcommand(const CLI::App& group, const std::string& path, std::string_view word) const {
        std::string message = fmt::format("unrecognized subcommand '{}'", word);
        std::vector<std::string> names;
        for (const CLI::App* sub : named_subcommands(group, Listed::visible_only)) names.push_back(sub->get_name());
        if (auto name = closest_name(word, names)) message += fmt::format(" (did you mean '{}'?)", *name);
        return usage_error(group, path, message);
    }

    std::string_view resolve_alias(const CLI::App& group, std::string_view word) const {
        for (const Alias& alias : m_aliases)
            if (alias.group == &group && alias.alias == word) return alias.name;
        return word;
    }

    // The (sub)command the parse got furthest into, and the words that name it.
    std::pair<const CLI::App*, std::string> deepest_chosen() const {
        const CLI::App* app = &m_root;
        std::string path = ROOT_NAME;
        for (auto chosen = app->get_subcommands(); !chosen.empty(); chosen = app->get_subcommands()) {
            app = chosen.front();
            path += " " + app->get_name();
        }
        return {app, path};
    }

    // See the top of the file. Classifies each word the way CLI11 will, so that the two passes agree
    // on which word is an option, an option's value or a positional.
    std::expected<Prepared, UsageError> prepare(const std::vector<std::string>& args) const {
        Prepared out;
        const CLI::App* app = &m_root;
        std::string path = ROOT_NAME;
        bool in_group = true;          // `app` selects a further subcommand (the root, `live`)
        bool positional_only = false;  // after "--" in a leaf subcommand
        std::size_t positionals = 0;
        std::optional<std::size_t> list_at;  // how many positionals come before the leaf's word list

        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& word = args[i];
            if (!positional_only && word == "--") {
                if (in_group) {
                    if (i + 1 < args.size())
                        return std::unexpected(
                            usage_error(*app, path, fmt::format("unexpected argument '{}'", args[i + 1])));
                    break;
                }
                positional_only = true;
                out.words.push_back(word);
                continue;
            }
            std::string name, value;
            if (!positional_only && CLI::detail::split_long(word, name, value)) {
                const CLI::Option* opt = app->get_option_no_throw("--" + name);
                const bool attached = word.find('=') != std::string::npos;
                if (opt != nullptr && !takes_value(*opt) && attached)
                    return std::unexpected(usage_error(*app, path, fmt::format("--{}: a flag takes no value", name)));
                if (opt != nullptr && takes_value(*opt) && attached && value.empty()) {
                    // CLI11 would take the next word as the value of "--name="; keep it empty instead.
                    out.words.push_back("--" + name);
                    out.words.emplace_back();
                    continue;
                }
                out.words.push_back(word);
                if (opt != nullptr && takes_value(*opt) && !attached && i + 1 < args.size())
                    out.words.push_back(args[++i]);
                continue;
            }
            if (!positional_only && CLI::detail::split_short(word, name, value)) {
                const CLI::Option* opt = app->get_option_no_throw("-" + name);
                // CLI11 reads "-5" as a positional word unless a short option -5 exists.
                const bool negative_number = opt == nullptr && name[0] >= '0' && name[0] <= '9';
                if (!negative_number) {
                    out.words.push_back(word);
                    if (opt != nullptr && takes_value(*opt) && value.empty() && i + 1 < args.size())
                        out.words.push_back(args[++i]);
                    continue;
                }
            }

            if (in_group) {
                const std::string_view sub_name = resolve_alias(*app, word);
                const CLI::App* sub = find_subcommand(*app, sub_name);
                if (sub == nullptr) return std::unexpected(unknown_subcommand(*app, path, word));
                out.words.emplace_back(sub_name);
                app = sub;
                path += " " + sub->get_name();
                if (sub->get_name() == HELP_NAME) {
                    // The names after `help` are looked up after the parse.
                    out.words.insert(out.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
                    break;
                }
                out.leaf = sub;
                in_group = is_group(*sub);
                list_at = word_list_position(*sub);
                continue;
            }
            if (list_at && positionals == *list_at) {
                out.list.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
                break;
            }
            ++positionals;
            out.words.push_back(word);
        }
        return out;
    }

    static std::optional<std::size_t> word_list_position(const CLI::App& app) {
        std::size_t before = 0;
        for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
            if (is_word_list(*opt)) return before;
            ++before;
        }
        return std::nullopt;
    }

    // `help NAME...` under `group`: the help of the (sub)command the names lead to.
    ParseOutcome help_for(const CLI::App& group, std::string path, const CLI::App& help) const {
        const CLI::App* app = &group;
        for (const std::string& word : help.get_option("subcommand")->results()) {
            const std::string_view name = resolve_alias(*app, word);
            const CLI::App* sub = find_subcommand(*app, name);
            if (sub == nullptr) return unknown_subcommand(*app, path, word);
            app = sub;
            path += " " + sub->get_name();
        }
        return PrintText{help_text(*app, path), OutputStream::out, 0};
    }

    struct Alias {
        const CLI::App* group;
        std::string_view alias;
        std::string name;
    };

    std::shared_ptr<HelpFormatter> m_formatter = std::make_shared<HelpFormatter>();
    CLI::App m_root{ROOT_ABOUT, ROOT_NAME};
    Cli m_cli;  // filled by the callback of the chosen subcommand
    std::vector<Alias> m_aliases;
    std::vector<std::pair<const CLI::App*, std::vector<std::string>*>> m_word_lists;  // per subcommand
};

}  // namespace

namespace {

// Counts the arguments a value declares.
class CountArgs final : public Args {
public:
    std::size_t count = 0;

private:
    void add_value(const Arg&, ValueField) override { ++count; }
    void add_flag(const Arg&, bool&) override { ++count; }
    void add_words(const Arg&, std::vector<std::string>&) override { ++count; }
    void add_group(const Arg&, std::optional<Command>&, CommandGroup) override { ++count; }
};

// The top-level command of that exact name when it declares no arguments.
std::optional<Command> bare_command(std::string_view word) {
    for (const Subcommand* definition : top_commands()) {
        if (definition->name != word) continue;
        Command command(*definition);
        CountArgs args;
        command.bind(args);
        if (args.count != 0) return std::nullopt;
        return command;
    }
    return std::nullopt;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (!is_valid_utf8(arg))
            return UsageError{fmt::format("{}: an argument is not valid UTF-8: {}\n", ROOT_NAME, utf8_lossy(arg))};
    }
    // The parser answers a version request by throwing, and the first exception of a statically
    // linked program pays for sorting the whole unwind table: answer the plain request directly.
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V"))
        return PrintText{std::string(ROOT_NAME) + " " + current_version() + "\n", OutputStream::out, 0};
    // A command that takes no arguments named alone (the hooks, which the host runs on every tool
    // call) parses to its bare value: building the whole tree would cost more than the hook itself.
    if (args.size() == 1)
        if (auto bare = bare_command(args[0])) return Cli{std::move(bare)};
    Tree tree;
    return tree.parse(args);
}

}  // namespace talvo
