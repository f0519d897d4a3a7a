/*
 * Turns a finished runner's output into the call's result or an error text, and logs its
 * standard-error tail. interpret_bridge_output parses the reply first. Only then do the exit
 * status and reply_error choose between the reply's value, the reply's own error, and an error
 * naming the exit status; each error carries bounded tails.
 */
#include "core/plugin_runner_bridge/bridge_output.h"

#include <fmt/format.h>

#include "core/plugin_runner_bridge/bounded_tail.h"
#include "core/plugin_runner_bridge/bridge_response.h"
#include "core/process/exit_status.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"

namespace vornu {
namespace {

// The first `max` characters of UTF-8 text, or nothing when it is not longer.
std::optional<std::string> cut_characters(const std::string& text, size_t max) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) are not counted, so the cut falls before the lead byte of
        // character max+1 and never splits a character. Text of max characters or fewer gives
        // nothing.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == max) return text.substr(0, i);
        ++count;
    }
    return std::nullopt;
}

}  // namespace

std::string bridge_timeout_error(const std::string& label, uint64_t seconds) {
    return fmt::format("{} timed out after {} seconds", label, seconds);
}

std::string bridge_exit_status_text(const BridgeRunOutput& output) {
    if (output.signal != 0) {
        return fmt::format("signal: {} ({})", output.signal, signal_name(output.signal));
    }
    // A code with the highest bit set is printed in hex: 0x80000001 gives "exit code: 0x80000001",
    // while 1 gives "exit code: 1".
    if (output.exit_code & 0x80000000u) return fmt::format("exit code: 0x{:x}", output.exit_code);
    return fmt::format("exit code: {}", output.exit_code);
}

Result<Json> interpret_bridge_output(const BridgeRunOutput& output, const std::string& reply_text,
                                     const std::string& label, bool reply_error,
                                     bool read_details) {
    const std::string stderr_text = bounded_tail_text(output.stderr_tail, RUNNER_OUTPUT_TAIL_MAX);
    auto reply = parse_bridge_response(trim_unicode_space(reply_text), read_details);
    // An unreadable reply fails before the exit status is looked at, whatever the exit.
    if (!reply) {
        return make_error(fmt::format(
            "Unable to parse {} response: {}; response={}; stdout_tail(max {} bytes)={}; "
            "stderr_tail(max {} bytes)={}",
            label, reply.error(), bounded_tail_text(reply_text, RUNNER_OUTPUT_TAIL_MAX),
            RUNNER_OUTPUT_TAIL_MAX, bounded_tail_text(output.stdout_tail, RUNNER_OUTPUT_TAIL_MAX),
            RUNNER_OUTPUT_TAIL_MAX, stderr_text));
    }
    const bool exited_zero = output.signal == 0 && output.exit_code == 0;
    const std::string error = reply->error.value_or("unknown");
    if (exited_zero && reply->ok) {
        if (!reply->value)
            return make_error(fmt::format("{} response did not include a value", label));
        return std::move(*reply->value);
    }
    // A refused reply gives its own error when reply_error is set, and a clean exit with ok false
    // always does; a missing error member gives "unknown". Only a failed exit outside these cases
    // falls through to the status text.
    if ((reply_error && !reply->ok) || exited_zero) return make_error(error);
    return make_error(
        fmt::format("{} exited with status {}; error={}; stderr_tail(max {} bytes)={}", label,
                    bridge_exit_status_text(output), error, RUNNER_OUTPUT_TAIL_MAX, stderr_text));
}

void log_bridge_stderr_tail(const BridgeRunnerSpec& spec, const BridgeRunOutput& output) {
    if (!spec.logger) return;
    std::string text = trimmed_unicode(to_utf8_lossy(output.stderr_tail));
    if (text.empty()) return;
    if (auto cut = cut_characters(text, STDERR_LOG_MAX_CHARS)) text = *cut + "... [truncated]";
    log_info(*spec.logger, fmt::format("{} stderr: {}", spec.label, text));
}

}  // namespace vornu
