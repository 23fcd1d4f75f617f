// Handlers of the messaging commands: setup, poll, send/deliver, reply, ring, new-alarm.

#include "cli/handlers.hpp"
#include "talvo/new_alarm.hpp"
#include "talvo/poll.hpp"
#include "talvo/send.hpp"

namespace talvo {

int handle(const SetupCommand& c) { return run_setup(c.id, c.mode); }

int handle(const PollCommand& c) {
    return run_poll(PollOptions{.id = c.id,
                                .mode = c.mode,
                                .setup = c.setup,
                                .live = c.live,
                                .psyche = c.psyche,
                                .timeout_ms = c.timeout,
                                .session_id = c.session_id,
                                .pulse_interval_secs = c.pulse_interval,
                                .once = c.once});
}

int handle(const SendCommand& c) {
    return run_send(SendOptions{.target = c.target, .from = c.from, .reply_to = c.reply_to, .deferred = c.deferred});
}

int handle(const ReplyCommand& c) { return run_reply(c.sender, c.my_id); }

int handle(const RingCommand& c) { return run_ring(c.target, c.from); }

int handle(const NewAlarmCommand& c) { return run_new_alarm(c.self_id, c.time_spec, c.message_file, c.message); }

}  // namespace talvo
