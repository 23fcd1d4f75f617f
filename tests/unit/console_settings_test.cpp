// The console's code page and modes: changed only when standard output is a console, put back
// exactly once. Driven through a fake console, so it runs on every system.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/console.hpp"

using namespace talvo;

namespace {

using Stream = ConsoleControl::Stream;

constexpr std::uint32_t CP_437 = 437;
constexpr std::uint32_t PLAIN_MODE = 0x3;
constexpr std::uint32_t COLOUR_MODE = PLAIN_MODE | CONSOLE_VIRTUAL_TERMINAL;

// A console window whose screen buffer each standard stream shows, or not (a pipe). Two streams
// on the one window share its mode, as they share the screen buffer.
class FakeConsole final : public ConsoleControl {
public:
    std::optional<std::uint32_t> window_mode;  // none: no console at all
    std::uint32_t code_page = CP_437;
    bool output_on_window = false;
    bool error_on_window = false;
    bool refuses_modes = false;  // an older console without virtual terminal processing
    int writes = 0;

    std::optional<std::uint32_t> mode(Stream stream) override {
        if (!on_window(stream)) return std::nullopt;
        return window_mode;
    }
    bool set_mode(Stream stream, std::uint32_t mode) override {
        ++writes;
        if (!on_window(stream) || refuses_modes) return false;
        window_mode = mode;
        return true;
    }
    std::uint32_t output_code_page() override { return code_page; }
    bool set_output_code_page(std::uint32_t page) override {
        ++writes;
        code_page = page;
        return true;
    }

private:
    bool on_window(Stream stream) const {
        return window_mode && (stream == Stream::output ? output_on_window : error_on_window);
    }
};

struct Case {
    std::string name;
    bool output_on_window;
    bool error_on_window;
    std::uint32_t code_page;
    std::uint32_t mode;
    bool refuses_modes;
    // After prepare():
    std::uint32_t prepared_code_page;
    std::uint32_t prepared_mode;
    bool error_colour;
};

TEST(ConsoleSettingsTest, OnlyAConsoleThatIsTheOutputIsChangedAndItIsPutBackOnce) {
    const Case cases[] = {
        // A pipe or a file as standard output: the shell's console stays as it is, even when the
        // error stream shows on it (whose colour codes are then written plain).
        {"output piped, error on the console", false, true, CP_437, PLAIN_MODE, false, CP_437, PLAIN_MODE, false},
        {"output piped, error on a colour console", false, true, CP_437, COLOUR_MODE, false, CP_437, COLOUR_MODE, true},
        {"both piped", false, false, CP_437, PLAIN_MODE, false, CP_437, PLAIN_MODE, true},
        // The output on the console: UTF-8 and colour while the program runs.
        {"both on the console", true, true, CP_437, PLAIN_MODE, false, CONSOLE_UTF8_CODE_PAGE, COLOUR_MODE, true},
        {"output on the console, error piped", true, false, CP_437, PLAIN_MODE, false, CONSOLE_UTF8_CODE_PAGE,
         COLOUR_MODE, true},
        {"an older console", true, true, CP_437, PLAIN_MODE, true, CONSOLE_UTF8_CODE_PAGE, PLAIN_MODE, false},
        {"already as needed", true, true, CONSOLE_UTF8_CODE_PAGE, COLOUR_MODE, false, CONSOLE_UTF8_CODE_PAGE,
         COLOUR_MODE, true},
    };
    for (const auto& c : cases) {
        FakeConsole console;
        console.window_mode = c.mode;
        console.code_page = c.code_page;
        console.output_on_window = c.output_on_window;
        console.error_on_window = c.error_on_window;
        console.refuses_modes = c.refuses_modes;
        ConsoleSettings settings(console);
        settings.prepare();
        EXPECT_EQ(console.code_page, c.prepared_code_page) << c.name;
        EXPECT_EQ(console.window_mode, c.prepared_mode) << c.name;
        EXPECT_EQ(settings.error_takes_colour(), c.error_colour) << c.name;
        if (!c.output_on_window) {
            EXPECT_EQ(console.writes, 0) << c.name;
        }

        settings.restore();
        EXPECT_EQ(console.code_page, c.code_page) << c.name;
        EXPECT_EQ(console.window_mode, c.mode) << c.name;
        // The first way out puts the console back; a later one (exit after a console event)
        // leaves what the shell has done since.
        console.code_page = 850;
        settings.restore();
        EXPECT_EQ(console.code_page, 850u) << c.name;
    }
}

TEST(ConsoleSettingsTest, OnlyWhatWasChangedIsPutBack) {
    // Nothing to change: nothing is written back, so that a console another program changed
    // meanwhile keeps its settings.
    FakeConsole console;
    console.window_mode = COLOUR_MODE;
    console.code_page = CONSOLE_UTF8_CODE_PAGE;
    console.output_on_window = console.error_on_window = true;
    ConsoleSettings settings(console);
    settings.prepare();
    EXPECT_FALSE(settings.changed());
    console.code_page = CP_437;
    settings.restore();
    EXPECT_EQ(console.writes, 0);
    EXPECT_EQ(console.code_page, CP_437);
}

}  // namespace
