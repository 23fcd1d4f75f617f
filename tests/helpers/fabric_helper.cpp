// A child program for the message fabric's suites, built for every system: each mode does one
// thing of the fabric from a process of its own, so that a test can race processes, or have one
// end while it holds something. The home is the one QEL_HOME names; ROOT is the perch root.
//   spool ROOT ID FROM BODY [GO]   prints "ready", waits for the file GO (when given) to exist,
//                                  then spools the message; exit 0 when it was stored
//   spool-many ROOT ID FROM PREFIX N
//                                  spools "PREFIX-0" ... "PREFIX-(N-1)", each on its own; exit 2
//                                  on a failure
//   claim ROOT ID                  claims every pending row and prints how many, marking none
//                                  (the claims stay behind when it ends)
//   take ROOT ID HOW OUT           takes rows until nothing came 50 times in a row and writes each
//                                  body as a line of OUT; HOW is drain, claim-1, claim-not-deferred
//                                  or claim-3 (a claimer marks what it wrote); exit 3 when a take
//                                  fails, 4 when a mark does
//   listen ID                      binds ID's listener, prints "bound", waits until it is ended
//   take-and-die ID FROM BODY      binds ID's listener (served by hand, tests/support/
//                                  served_listener.hpp), prints "bound", reads one frame and ends
//                                  at once without confirming it: exit 0 when it was FROM's BODY,
//                                  2 for another message, 3 when none came within 20 s
//   hold-lock FILE [shared]        takes the HolderLock on FILE (a listening lock, say, with
//                                  nothing else of a listener), exclusively or, with "shared",
//                                  shared; prints "locked", waits until ended
//   bump-record PERCH KEY N        N times adds one to the number KEY of the record in the folder
//                                  PERCH, each time in an update of its own; exit 2 on a failure
//   retake-lock FILE KIND MS       takes the lock on FILE (KIND "file": a FileLock, "holder": a
//                                  HolderLock, exclusively), prints "locked", then for ever holds it
//                                  MS ms, lets go and takes it again at once; exit 1 when a take
//                                  fails
//   take-lock FILE KIND MS [hold]  takes the lock on FILE (KIND as for retake-lock), waiting at most
//                                  MS ms, and prints "locked"; with "hold" it then holds it until
//                                  ended, else lets go and exits 0; exit 1 when the take fails
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fabric/listener.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/perch_record.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "served_listener.hpp"

namespace {

using namespace talvo;
using namespace std::chrono_literals;

std::vector<std::int64_t> ids_of(const std::vector<SpooledMessage>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
}

int spool(const std::filesystem::path& root, const std::string& id, const std::string& from, const std::string& body,
          const std::string* go) {
    std::cout << "ready" << std::endl;
    if (go != nullptr) {
        const auto file = utf8_to_path(*go);
        for (const auto give_up = std::chrono::steady_clock::now() + 60s; !std::filesystem::exists(file);) {
            if (std::chrono::steady_clock::now() > give_up) return 5;
            std::this_thread::sleep_for(1ms);
        }
    }
    return spool_message(id, from, body, root) ? 0 : 1;
}

int take(const std::filesystem::path& root, const std::string& id, const std::string& how, const std::string& out) {
    ClaimFilter filter;
    if (how == "claim-1")
        filter = ClaimFilter{.limit = 1};
    else if (how == "claim-not-deferred")
        filter = ClaimFilter{.deferred = DeferredRows::skip};
    else if (how == "claim-3")
        filter = ClaimFilter{.limit = 3};
    else if (how != "drain")
        return 64;
    std::ofstream file(utf8_to_path(out));
    for (int idle = 0; idle < 50;) {
        auto taken = how == "drain" ? drain_all_messages(id, root) : claim_pending(id, root, filter);
        if (taken.error) return 3;
        for (const auto& row : taken.rows) file << row.body << "\n";
        file.flush();
        if (how != "drain" && !mark_delivered(id, ids_of(taken.rows), root)) return 4;
        idle = taken.rows.empty() ? idle + 1 : 0;
        if (taken.rows.empty()) std::this_thread::sleep_for(2ms);
    }
    return 0;
}

int listen(const std::string& id) {
    auto listener = Listener::bind(id, std::nullopt);
    if (!listener) return 1;
    std::cout << "bound" << std::endl;
    for (;;) std::this_thread::sleep_for(1s);
}

int take_and_die(const std::string& id, const std::string& from, const std::string& body) {
    const auto listener = test::served_listener(id);
    std::cout << "bound" << std::endl;
    auto connection = test::next_connection(listener, 20s);
    if (!connection) return 3;
    auto frame = read_message(*connection, std::chrono::steady_clock::now() + 20s);
    if (!frame) return 3;
    std::_Exit(parse_payload(*frame) == Message{from, body} ? 0 : 2);
}

int hold_lock(const std::filesystem::path& file, bool shared) {
    auto lock = shared ? HolderLock::share(file) : HolderLock::acquire(file, 20s);
    if (!lock) return 1;
    std::cout << "locked" << std::endl;
    for (;;) std::this_thread::sleep_for(1s);
}

int retake_lock(const std::filesystem::path& file, const std::string& kind, int hold_ms) {
    for (bool first = true;; first = false) {
        std::optional<FileLock> file_lock;
        std::optional<HolderLock> holder_lock;
        if (kind == "file") {
            auto lock = FileLock::acquire(file, 20s);
            if (!lock) return 1;
            file_lock = std::move(*lock);
        } else {
            auto lock = HolderLock::acquire(file, 20s);
            if (!lock) return 1;
            holder_lock = std::move(*lock);
        }
        if (first) std::cout << "locked" << std::endl;
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    }
}

int take_lock(const std::filesystem::path& file, const std::string& kind, int wait_ms, bool hold) {
    std::optional<FileLock> file_lock;
    std::optional<HolderLock> holder_lock;
    const std::chrono::milliseconds wait(wait_ms);
    if (kind == "file") {
        auto lock = FileLock::acquire(file, wait);
        if (!lock) {
            std::cerr << lock.error().message << std::endl;
            return 1;
        }
        file_lock = std::move(*lock);
    } else {
        auto lock = HolderLock::acquire(file, wait);
        if (!lock) {
            std::cerr << lock.error().message << std::endl;
            return 1;
        }
        holder_lock = std::move(*lock);
    }
    std::cout << "locked" << std::endl;
    if (!hold) return 0;
    for (;;) std::this_thread::sleep_for(1s);
}

int bump_record(const std::filesystem::path& perch, const std::string& key, int times) {
    for (int i = 0; i < times; ++i) {
        const auto bumped = update_perch_json(perch, [&](const RecordRead<Json>& stored) -> std::optional<Json> {
            if (!stored || !stored->is_object()) return std::nullopt;
            Json value = *stored;
            value[key] = value.value(key, 0) + 1;
            return value;
        });
        if (!bumped) return 2;
    }
    return 0;
}

int run(const std::vector<std::string>& args) {
    const auto at = [&](std::size_t i) -> const std::string& { return args.at(i); };
    const std::string mode = args.size() > 1 ? args[1] : "";
    if (mode == "spool" && (args.size() == 6 || args.size() == 7))
        return spool(utf8_to_path(at(2)), at(3), at(4), at(5), args.size() == 7 ? &args[6] : nullptr);
    if (mode == "spool-many" && args.size() == 7) {
        const int count = std::atoi(at(6).c_str());
        for (int i = 0; i < count; ++i)
            if (!spool_message(at(3), at(4), at(5) + "-" + std::to_string(i), utf8_to_path(at(2)))) return 2;
        return 0;
    }
    if (mode == "claim" && args.size() == 4) {
        auto claimed = claim_pending(at(3), utf8_to_path(at(2)));
        if (claimed.error) return 1;
        std::cout << claimed.rows.size() << std::endl;
        return 0;
    }
    if (mode == "take" && args.size() == 6) return take(utf8_to_path(at(2)), at(3), at(4), at(5));
    if (mode == "listen" && args.size() == 3) return listen(at(2));
    if (mode == "take-and-die" && args.size() == 5) return take_and_die(at(2), at(3), at(4));
    if (mode == "hold-lock" && (args.size() == 3 || (args.size() == 4 && at(3) == "shared")))
        return hold_lock(utf8_to_path(at(2)), args.size() == 4);
    if (mode == "retake-lock" && args.size() == 5 && (at(3) == "file" || at(3) == "holder"))
        return retake_lock(utf8_to_path(at(2)), at(3), std::atoi(at(4).c_str()));
    if (mode == "take-lock" && (args.size() == 5 || (args.size() == 6 && at(5) == "hold")) &&
        (at(3) == "file" || at(3) == "holder"))
        return take_lock(utf8_to_path(at(2)), at(3), std::atoi(at(4).c_str()), args.size() == 6);
    if (mode == "bump-record" && args.size() == 5)
        return bump_record(utf8_to_path(at(2)), at(3), std::atoi(at(4).c_str()));
    std::cerr << "fabric_helper: unknown mode or arguments\n";
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    return run(talvo::program_arguments(argc, argv));
}
