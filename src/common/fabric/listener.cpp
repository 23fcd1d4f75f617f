#include "common/fabric/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>

#include "common/fabric/frame.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_record.hpp"
#include "common/records/records.hpp"
#include "common/fabric/registry.hpp"
#include "common/fabric/spool.hpp"
#include "common/fabric/stop_mark.hpp"
#include "common/base/error_prefixes.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"

namespace talvo {
namespace {

// A perch's listening lock is the file PREFIX + ID + SUFFIX in the perch directory.
constexpr std::string_view LISTENING_LOCK_PREFIX = ".listening-";
constexpr std::string_view LISTENING_LOCK_SUFFIX = ".lock";

}  // namespace

std::filesystem::path listening_lock_path(std::string_view perch_id, const std::filesystem::path& perch_root) {
    return perch_root / fmt::format("{}{}{}", LISTENING_LOCK_PREFIX, perch_id, LISTENING_LOCK_SUFFIX);
}

bool holds_listening_lock(std::string_view perch_id, const std::filesystem::path& perch_root, std::int64_t pid) {
    const auto held = lock_held_by(listening_lock_path(perch_id, perch_root), pid);
    return held && *held;
}

std::optional<std::uint32_t> listening_lock_holder(std::string_view perch_id, const std::filesystem::path& perch_root) {
    auto holder = lock_holder(listening_lock_path(perch_id, perch_root));
    return holder ? *holder : std::nullopt;
}

Result<std::vector<std::uint32_t>> listening_lock_holders(std::string_view perch_id,
                                                          const std::filesystem::path& perch_root,
                                                          std::span<const std::uint32_t> candidates) {
    return lock_holders(listening_lock_path(perch_id, perch_root), candidates);
}

std::vector<std::string> listening_lock_ids(const std::filesystem::path& perch_root) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(perch_root, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        constexpr std::size_t around = LISTENING_LOCK_PREFIX.size() + LISTENING_LOCK_SUFFIX.size();
        if (name.size() <= around || !name.starts_with(LISTENING_LOCK_PREFIX) || !name.ends_with(LISTENING_LOCK_SUFFIX))
            continue;
        std::string id = name.substr(LISTENING_LOCK_PREFIX.size(), name.size() - around);
        if (validate_perch_id(id)) ids.push_back(std::move(id));
    }
    std::ranges::sort(ids);
    return ids;
}

namespace {

// The refusal of a process that a stop of the perch found running before it ended the perch's
// listeners: it would otherwise serve on after the stop, having reached the lock too late to be
// seen holding it. Asked only once the lock is held (see stop_mark.hpp).
Status check_not_stopped(std::string_view perch_id, const std::filesystem::path& perch_root) {
    if (!stop_mark_names_caller(perch_id, perch_root)) return {};
    return fail(fmt::format("{}a stop of {} began after this process started, so it does not listen for {}",
                            STOPPED_BEFORE_START_PREFIX, perch_id, perch_id));
}

}  // namespace

Result<HolderLock> Listener::hold_lock(std::string_view perch_id) {
    if (auto ok = check_perch_id(perch_id); !ok) return std::unexpected(ok.error());
    if (auto own = check_own_folder(perch_dir(perch_id)); !own) return std::unexpected(own.error());
    const auto root = talvery_dir();
    auto lock = HolderLock::share(listening_lock_path(perch_id, root));
    if (!lock) return lock;
    if (auto stopped = check_not_stopped(perch_id, root); !stopped) return std::unexpected(stopped.error());
    return lock;
}

void Listener::take_shared_lock() {
    if (!m_lock.held())
        if (auto lock = HolderLock::share(listening_lock_path(m_perch_id, m_perch_root))) m_lock = std::move(*lock);
}

void Listener::take_lock() {
    take_shared_lock();
    // An older listener of the perch may hold it exclusively a while yet.
    if (m_lock.held()) (void)m_lock.make_exclusive(std::chrono::milliseconds(0));
}

Result<Listener> Listener::bind(std::string_view perch_id, std::optional<std::chrono::milliseconds> accept_timeout,
                                HolderLock held) {
    using std::chrono::milliseconds;
    if (auto ok = check_perch_id(perch_id); !ok) return std::unexpected(ok.error());
    Listener listener;
    listener.m_perch_id = std::string(perch_id);
    listener.m_perch_root = talvery_dir();
    listener.m_perch = perch_dir(perch_id);
    // Registering, the listening lock and the record's rewrite at the close all serve this perch:
    // none of them is done for a folder that another user could have planted or may change.
    if (auto own = check_own_folder(listener.m_perch); !own) return std::unexpected(own.error());
    // Held before the registry names this process, so that nothing names it as the perch's
    // listener while a stop could not tell it from another home's poll.
    listener.m_lock = std::move(held);
    listener.take_shared_lock();
    if (auto stopped = check_not_stopped(perch_id, listener.m_perch_root); !stopped)
        return std::unexpected(stopped.error());
    if (accept_timeout) {
        // Kept as whole milliseconds in the unsigned 32-bit range.
        const auto clamped =
            std::clamp<milliseconds::rep>(accept_timeout->count(), 0, std::numeric_limits<std::uint32_t>::max());
        listener.m_accept_timeout = milliseconds(clamped);
    }
    auto socket = listen_loopback();
    if (!socket)
        return fail(fmt::format("Failed to bind TCP listener: {}", socket.error().message), socket.error().sys_errno);
    // Every accepted connection inherits this: until a message is confirmed, the connection only
    // ever ends in a reset, whatever becomes of this process.
    reset_on_close(*socket);
    auto port = local_port(*socket);
    if (!port)
        return fail(fmt::format("Failed to get local address: {}", port.error().message), port.error().sys_errno);
    if (auto registered = register_agent(perch_id, loopback_address_text(*port), listener.m_perch_root); !registered)
        return fail(fmt::format("Failed to register address: {}", registered.error().message));
    listener.m_port = *port;
    listener.m_socket = std::move(*socket);
    listener.take_lock();
    return listener;
}

Status Listener::close() {
    if (!m_socket.is_open()) return {};  // closed already, or moved from
    Status result;
    if (!m_keep) {
        try {
            if (auto removed = unregister_agent(m_perch_id, current_pid(), m_perch_root); !removed)
                result = fail(fmt::format("Failed to remove the registry row: {}", removed.error().message));
            // A newer listener of the perch may have written its own pid meanwhile: that stays.
            auto marked = rewrite_own_perch_pid(m_perch, static_cast<std::uint32_t>(current_pid()), PidValue::busy(),
                                                PidRewrite::typed);
            if (result && !marked)
                result = fail(fmt::format("Failed to mark the perch record busy: {}", marked.error().message));
        } catch (const std::exception& e) {
            result = fail(e.what());
        }
    }
    m_socket.close();
    m_lock.release();
    return result;
}

Listener::~Listener() {
    m_socket.close();
    m_lock.release();
}

Status PushedMessage::confirm() {
    if (!m_connection.is_open()) return {};
    return close_in_order(m_connection);
}

std::optional<PushedMessage> Listener::blocking_until(Deadline deadline) {
    using namespace std::chrono;
    if (!m_lock.exclusive()) take_lock();
    const milliseconds slice = m_accept_timeout.value_or(DEFAULT_ACCEPT_TIMEOUT);
    const auto left = std::max(milliseconds(0), duration_cast<milliseconds>(deadline - steady_clock::now()));
    const auto wait = std::min({left, slice, milliseconds(std::numeric_limits<std::int32_t>::max())});
    auto ready = wait_readable(m_socket, wait);
    if (!ready || !*ready) return std::nullopt;
    auto connection = accept_connection(m_socket);
    if (!connection) return std::nullopt;
    // Inherited from the listening socket already; set again so that nothing rests on inheritance.
    reset_on_close(*connection);
    // Another user of the machine may connect to a loopback port but never speaks for this perch.
    if (auto same_user = peer_is_same_user(*connection); !same_user || !*same_user) return std::nullopt;
    auto payload = read_message(*connection, steady_clock::now() + FRAME_READ_TIMEOUT);
    // A sender that gave up waiting for our close has reset the connection and kept the message.
    if (!payload || connection_failed(*connection)) return std::nullopt;
    return PushedMessage(parse_payload(*payload), std::move(*connection));
}

}  // namespace talvo
