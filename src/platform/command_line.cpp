// Command lines and environment blocks in the form Windows children are given them. Plain text
// work, with no call of the system, so it is built and checked everywhere.
#include <algorithm>

#include "platform/spawn.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

// Folds the ASCII letters alone; any other character compares by its code unit.
char16_t fold_case(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool blank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

// Every argument is quoted, even when it needs no quotes, so an empty one survives as "". The
// program gets quotes but no escapes, since the first word of a command line is read without them.
std::u16string build_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::u16string line = u"\"" + utf8_to_utf16(program) + u"\"";
    for (const auto& arg : args) {
        line += u" \"";
        // A run of backslashes is held back until the next character shows what it means: in a\b
        // the one backslash stays single, while in a\"b it becomes 2 * 1 + 1 = 3, which reads back
        // as one backslash and a literal quote.
        std::size_t backslashes = 0;
        for (const char16_t c : utf8_to_utf16(arg)) {
            if (c == u'\\') {
                ++backslashes;
                continue;
            }
            // Backslashes before a quote are doubled and the quote escaped with one more.
            line.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
            backslashes = 0;
            line += c;
        }
        // Before the closing quote every backslash is doubled, so none escapes it.
        line.append(2 * backslashes, u'\\');
        line += u'"';
    }
    return line;
}

// Reads back what build_command_line writes. The program is parsed apart by its own rules and is
// always pushed, so an empty line gives one empty word.
std::vector<std::string> parse_command_line(std::u16string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    // The program: no escapes, only quotes.
    std::u16string current;
    if (i < line.size() && line[i] == u'"') {
        const std::size_t close = line.find(u'"', i + 1);
        // Without a closing quote the program takes the whole rest of the line.
        const std::size_t end = close == std::u16string_view::npos ? line.size() : close;
        current = line.substr(i + 1, end - i - 1);
        i = close == std::u16string_view::npos ? line.size() : close + 1;
    } else {
        while (i < line.size() && !blank(line[i])) current += line[i++];
    }
    args.push_back(utf16_to_utf8(current));
    // No blank is needed after the program's closing quote: in "p"x the x begins the first
    // argument.
    for (;;) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i >= line.size()) break;
        current.clear();
        // Quotes switch this state anywhere in a word and do not end it, so a"b c"d is the single
        // argument ab cd.
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(line[i]))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == u'\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == u'"') {
                // Before a quote each pair of backslashes stands for one. Three and a quote give
                // one backslash and a literal quote; two and a quote give one backslash, and the
                // quote then opens or closes.
                current.append(backslashes / 2, u'\\');
                if (backslashes % 2 == 1) {
                    current += u'"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    current += u'"';  // "" inside quotes: one literal quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                current.append(backslashes, u'\\');
                // The test is repeated because the backslashes may have run up to the end of the
                // line or to a blank that ends the argument.
                if (i < line.size() && (quoted || !blank(line[i]))) current += line[i++];
            }
        }
        args.push_back(utf16_to_utf8(current));
    }
    return args;
}

// The entries A=1 and B=2 become A=1, NUL, B=2, NUL and a last NUL. No entries give none rather
// than a block holding just the terminator.
std::optional<std::u16string> build_environment_block(std::vector<std::pair<std::string, std::string>> entries) {
    if (entries.empty()) return std::nullopt;
    std::vector<std::pair<std::u16string, std::u16string>> wide;
    wide.reserve(entries.size());
    for (auto& [name, value] : entries) wide.emplace_back(utf8_to_utf16(name), utf8_to_utf16(value));
    // Windows expects the block sorted by name without regard to case. The sort is stable and
    // drops nothing, so names differing just in ASCII case stay in the order given.
    std::stable_sort(wide.begin(), wide.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                            [](char16_t x, char16_t y) { return fold_case(x) < fold_case(y); });
    });
    std::u16string block;
    for (const auto& [name, value] : wide) {
        block += name;
        block += u'=';
        block += value;
        block += u'\0';
    }
    block += u'\0';
    return block;
}

// A NUL would end a word early once it is handed over as a C string, and an = inside a name would
// move the border between name and value. An entry without a value is accepted.
bool spawn_words_are_well_formed(std::string_view program, const std::vector<std::string>& args,
                                 const std::vector<EnvOverride>& env) {
    const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (program.empty() || has_nul(program)) return false;
    for (const auto& arg : args)
        if (has_nul(arg)) return false;
    for (const auto& entry : env)
        if (entry.name.empty() || entry.name.find('=') != std::string::npos || has_nul(entry.name) ||
            (entry.value && has_nul(*entry.value)))
            return false;
    return true;
}

bool is_batch_script(std::string_view program) {
    // Keeps size() - 4 from wrapping for shorter names.
    if (program.size() < 4) return false;
    std::string ending(program.substr(program.size() - 4));
    for (char& c : ending)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ending == ".cmd" || ending == ".bat";
}

// Quotes the script and its arguments for cmd, which reads a line by other rules than
// build_command_line serves. One word that cannot be quoted makes the whole result none.
std::optional<std::u16string> build_batch_command_line(std::string_view interpreter, std::string_view script,
                                                       const std::vector<std::string>& args) {
    const auto quoted = [](std::string_view text) -> std::optional<std::u16string> {
        // cmd can still act on these characters inside quotes, or end the line at them, so such
        // text is refused instead of escaped.
        if (text.find_first_of("\"%!\r\n") != std::string_view::npos) return std::nullopt;
        std::u16string out = u"\"" + utf8_to_utf16(text);
        std::size_t trailing = 0;
        while (trailing < text.size() && text[text.size() - 1 - trailing] == '\\') ++trailing;
        out.append(trailing, u'\\');
        return out + u"\"";
    };
    const auto script_text = quoted(script);
    if (!script_text) return std::nullopt;
    // /d skips AutoRun commands and /v:off turns delayed expansion off. With /s, cmd strips just
    // the first and last quote after /c, hence the extra outer pair: script a.cmd with argument b
    // gives ""a.cmd" "b"".
    std::u16string line = u"\"" + utf8_to_utf16(interpreter) + u"\" /d /v:off /s /c \"" + *script_text;
    for (const auto& arg : args) {
        const auto text = quoted(arg);
        if (!text) return std::nullopt;
        line += u" " + *text;
    }
    return line + u"\"";
}

}  // namespace talvo
