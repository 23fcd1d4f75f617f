#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json.hpp"
#include "common/context/git_runner.hpp"
#include "common/records/paths.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void write_all(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

int dispatch(const Cli& cli) {
    if (!cli.command) {
        write_all(stderr, "talvo: a subcommand is required but one was not provided\n");
        return EXIT_USAGE;
    }
    if (cli.command->definition().home == HomeUse::prepared) {
        // Where no home can be named, made or trusted, the command stops before it starts.
        if (auto ready = ensure_talvery_dir(); !ready) {
            write_all(stderr, ready.error().message + "\n");
            return 1;
        }
    }
    // A command that met a git that hangs or cannot run asks it nothing more; the long-running
    // ones (the wrapper) open a fresh scope for each unit of their work within this one.
    const GitCallsScope git_calls;
    return cli.command->run();
}

int run_cli(int argc, char** argv) {
    std::vector<std::string> args = program_arguments(argc, argv);
    if (!args.empty()) args.erase(args.begin());
    const ParseOutcome outcome = parse_command_line(args);
    return std::visit(Overloaded{
                          [](const Cli& cli) {
                              try {
                                  return dispatch(cli);
                              } catch (const Json::exception& error) {
                                  write_all(stderr, fmt::format("talvo: {}\n", json_error_text(error)));
                                  return 1;
                              } catch (const std::exception& error) {
                                  write_all(stderr, fmt::format("talvo: {}\n", error.what()));
                                  return 1;
                              }
                          },
                          [](const PrintText& print) {
                              write_all(print.stream == OutputStream::out ? stdout : stderr, print.text);
                              return print.exit_status;
                          },
                          [](const UsageError& error) {
                              write_all(stderr, error.message);
                              return error.exit_status;
                          },
                      },
                      outcome);
}

}  // namespace talvo
