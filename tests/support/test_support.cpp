// The test support that is the same on every system; the system side is in test_process_*.cpp.
#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "common/base/sqlite.hpp"
#include "platform/files.hpp"

namespace talvo::test {

// Gives tests throwaway homes to work in, starts programs against them and reads back the files
// they leave. Making a TempHome points the environment into its temporary folder and records the
// home; copy_home records its copies in the same list, which take_homes_made hands over and
// empties, all three under one mutex. The program starters are thin layers over run_program and
// BackgroundProcess, and run_under_host also splits the host's pid line from the output. The
// remaining helpers read, write and probe files or build a PATH, one of them a folder of links
// that is filled once per process.
TempDir::~TempDir() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m_path, ec);
}

namespace {

std::mutex homes_lock;
// Returns the list itself, so a caller holds homes_lock for as long as it uses the reference.
std::vector<fs::path>& homes_made() {
    static std::vector<fs::path> homes;
    return homes;
}

}  // namespace

std::vector<fs::path> take_homes_made() {
    const std::lock_guard held(homes_lock);
    // The exchange leaves an empty list behind, so a home is handed out by one call only.
    return std::exchange(homes_made(), {});
}

namespace {

bool is_database(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char header[16] = {};
    // A file shorter than 16 bytes fails the read and is no database. The length is spelled out
    // because the header's last byte is a NUL, at which a plain literal would be cut to 15.
    return in.read(header, sizeof header) && std::string_view(header, sizeof header) == std::string_view("SQLite format 3\0", 16);
}

// A database's write-ahead log, its index or its journal, beside the database itself.
bool is_database_companion(const fs::path& path) {
    const std::string name = path.filename().string();
    for (const std::string_view suffix : {"-wal", "-shm", "-journal"})
        if (name.ends_with(suffix)) {
            // For "a.db-wal" the base is "a.db" in the same folder. The suffix alone proves
            // nothing: without a database at the base, the file is copied like an ordinary one.
            fs::path base = path;
            base.replace_filename(name.substr(0, name.size() - suffix.size()));
            return is_database(base);
        }
    return false;
}

}  // namespace

void copy_home(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    std::error_code home_mode;
    fs::permissions(to, fs::status(from, home_mode).permissions(), home_mode);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path target = to / fs::relative(it->path(), from);
        std::error_code ec;
        // Modes as they are, whatever the umask, so that a folder of the copy is as private as
        // its original.
        const auto keep_mode = [&] {
            std::error_code mode;
            fs::permissions(target, fs::symlink_status(it->path(), mode).permissions(), mode);
        };
        // is_directory() follows links, so the link test comes first; otherwise a link to a folder
        // would become a real folder. The iterator gives a folder before its contents, so the
        // target folder exists when its files arrive.
        if (!it->is_symlink(ec) && it->is_directory(ec)) {
            fs::create_directories(target);
            keep_mode();
            continue;
        }
        if (it->is_symlink(ec)) {
            fs::copy_symlink(it->path(), target, ec);
        } else if (is_database_companion(it->path())) {
            // The snapshot already holds what the log held, and a log copied beside it would
            // belong to a different database file.
            continue;
        } else if (is_database(it->path())) {
            // A database and its log copied one after the other, while a process writes them, can
            // disagree: the copy is SQLite's own snapshot of the database, its log folded in.
            auto db = Database::open_read_only(it->path());
            if (!db && !fs::exists(fs::symlink_status(it->path()))) continue;  // gone meanwhile
            if (!db) throw std::runtime_error("cannot open " + it->path().string() + ": " + db.error().message);
            // VACUUM INTO refuses a target file that already has content. Ordinary files are
            // overwritten, but a database copied over an earlier copy ends in the throw below.
            auto copy = db->prepare("VACUUM INTO ?1");
            if (!copy || !copy->bind(1, target.string()) || !copy->run())
                throw std::runtime_error("cannot copy the database " + it->path().string());
            keep_mode();
            continue;
        } else {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
        }
        // A failure is excused only when the source has gone. symlink_status looks at the entry
        // itself, so a link with a missing target still counts as there.
        if (ec && fs::exists(fs::symlink_status(it->path()))) {
            throw fs::filesystem_error("cannot copy", it->path(), target, ec);
        }
    }
    // Reached only when the whole copy succeeded; after a throw the partial copy is not in the
    // list.
    const std::lock_guard held(homes_lock);
    homes_made().push_back(to);
}

// m_dir is declared first, so its path is ready for the variables and, as members go in reverse
// order, the environment is restored before the folder is removed.
TempHome::TempHome()
    : m_qel_home("QEL_HOME", (m_dir.path() / "home").string()),
      m_home("HOME", (m_dir.path() / "user").string()),
      m_localappdata("LOCALAPPDATA", std::nullopt),
      m_userprofile("USERPROFILE", std::nullopt),
      m_config("CLAUDE_CONFIG_DIR", (m_dir.path() / "user" / ".claude").string()),
      m_session("TALVO_SESSION_ID", std::nullopt),
      m_xdg("XDG_DATA_HOME", std::nullopt) {
    const std::lock_guard held(homes_lock);
    homes_made().push_back(home());
}

RunResult run_talvo(const std::vector<std::string>& args, const RunOptions& options) {
    return run_program(TALVO_BIN, args, options);
}

RunOptions talvo_env(std::map<std::string, std::optional<std::string>> env) {
    RunOptions options;
    options.env = std::move(env);
    return options;
}

std::string host_program() { return TALVO_HOST_PROGRAM; }

HostRun run_under_host(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<fs::path, fs::path>>& fills, const RunOptions& options) {
    std::vector<std::string> argv;
    // One pair (a, b) with program p and argument x gives: --fill a b p x.
    for (const auto& [from, to] : fills) argv.insert(argv.end(), {"--fill", from.string(), to.string()});
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    HostRun run;
    // Assigns only the RunResult part, so host_pid stays -1 unless the mark is found.
    static_cast<RunResult&>(run) = run_program(host_program(), argv, options);
    const std::string mark = "claude-pid=";
    if (run.out.starts_with(mark)) {
        const auto end = run.out.find('\n');
        const std::string line = run.out.substr(0, end);
        // For "claude-pid=4711\nok\n" the mark takes 11 characters, the number is 4711 and "ok\n"
        // remains as output.
        run.host_pid = std::stol(line.substr(mark.size()));
        // Without a line feed the line is the whole output; npos + 1 would wrap to 0 and erase
        // nothing.
        run.out.erase(0, end == std::string::npos ? run.out.size() : end + 1);
    }
    return run;
}

BackgroundProcess start_talvo(const std::vector<std::string>& args, const RunOptions& options) {
    return BackgroundProcess(TALVO_BIN, args, options);
}

Sleeper::Sleeper() {
    if (!on_windows()) {
        m_process = std::make_unique<BackgroundProcess>("/bin/sleep", std::vector<std::string>{"60"});
        return;
    }
    // The fake model program waits as long as its script says.
    m_dir = std::make_unique<TempDir>();
    // Written before the start, so that the program finds its delay. m_process is declared after
    // m_dir and so is destroyed before the folder goes.
    write_text(m_dir->path() / "script" / "default.delay", "60");
    RunOptions options;
    options.env = {{"FAKE_CLAUDE_DIR", m_dir->path().string()}};
    m_process = std::make_unique<BackgroundProcess>((fs::path(TALVO_FAKE_CLAUDE_BIN) / exe_name("claude")).string(),
                                                    std::vector<std::string>{}, options);
}

std::string read_text(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> file_contents(const fs::path& folder, const std::string& skip) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        // Matches the name at any depth, for a file as well as a folder; a folder of that name is
        // not entered.
        if (!skip.empty() && it->path().filename() == skip) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) files[it->path().lexically_relative(folder).generic_string()] = read_text(it->path());
    }
    return files;
}

std::vector<std::pair<std::string, std::function<bool(const fs::path&)>>> file_stand_ins(const fs::path& target) {
    // The makers hold their own copy of the target, since they are called after this function has
    // returned.
    return {
        {"a link",
         [target](const fs::path& at) {
             std::error_code ec;
             fs::create_symlink(target, at, ec);
             return !ec;
         }},
        {"a second name",
         [target](const fs::path& at) {
             std::error_code ec;
             fs::create_hard_link(target, at, ec);
             return !ec;
         }},
        {"a FIFO", [](const fs::path& at) { return make_fifo(at); }},
    };
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string system_program_path() {
    if (!on_windows()) return "/usr/bin:/bin";
    const char* current = std::getenv("PATH");
    return current ? current : "";
}

bool keeps_creation_times(const fs::path& dir) {
    using namespace std::chrono_literals;
    const fs::path probe = dir / ".creation-time-probe";
    write_text(probe, "");
    // A birth time of its own stays near 0 s old and passes the 500 s bound; one that follows the
    // modification time looks 1000 s old and fails it. No birth time at all also answers false.
    fs::last_write_time(probe, fs::file_time_type::clock::now() - 1000s);
    const auto times = file_times(probe);
    std::error_code ec;
    fs::remove(probe, ec);
    return times && times->birth && std::chrono::system_clock::now() - *times->birth < 500s;
}

std::string path_without_git() {
    const char* current = std::getenv("PATH");
    const std::string path = current ? current : "";
    if (!can_run_git()) return path;
    static std::once_flag made;
    static TempDir links;
    const fs::path& folder = links.path();
    // The folder reflects the PATH of the first call; later calls return it even if PATH has
    // changed since.
    std::call_once(made, [&] {
        std::size_t start = 0;
        while (start <= path.size()) {
            // In "/usr/bin:/bin" the separator at 8 ends the first entry; the next search finds
            // none and is capped at the size, 13, which moves start to 14 and ends the loop.
            const std::size_t end = std::min(path.find(path_list_separator(), start), path.size());
            const fs::path dir = path.substr(start, end - start);
            start = end + 1;
            std::error_code ec;
            if (dir.empty() || !fs::is_directory(dir, ec)) continue;
            // An unreadable folder gives no entries. A name that is already linked makes
            // create_symlink fail into ec, which nobody checks, so the earlier link stays.
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                const fs::path name = entry.path().filename();
                if (name == "git" || name.string().starts_with("git-")) continue;
                // The first folder on PATH that holds a name wins, as in a lookup.
                fs::create_symlink(entry.path(), folder / name, ec);
            }
        }
    });
    return folder.string();
}

}  // namespace talvo::test
