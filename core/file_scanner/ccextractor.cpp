#include "core/file_scanner/ccextractor.h"

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>

#include "core/proc_info/proc_info_tracker.h"
#include "core/process/child_process.h"
#include "core/thread_handler.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"

namespace vornu {
namespace {

constexpr std::array<std::string_view, 2> kCaptionMarkers{"XDS:", "Caption block"};
constexpr std::array<std::string_view, 3> kErrorMarkers{"Permission denied", "error while loading",
                                                        "ERR_INVALID_ARG_VALUE"};

std::mutex style_lock;
std::optional<std::string> stored_style;  // guarded by style_lock

bool contains_any(std::string_view text, const auto& markers) {
    for (std::string_view marker : markers) {
        if (text.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

size_t find_ascii_nocase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return std::string_view::npos;
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        bool match = true;
        for (size_t j = 0; j < word.size() && match; ++j) {
            const auto a = static_cast<unsigned char>(text[i + j]);
            const auto b = static_cast<unsigned char>(word[j]);
            match = a < 0x80 ? std::tolower(a) == std::tolower(b) : a == b;
        }
        if (match) return i;
    }
    return std::string_view::npos;
}

// What the standard-error reader shares with the waiting thread in one run.
struct CaptionRunShared {
    std::atomic<bool> captions_found{false};
    std::atomic<bool> error_found{false};
    std::mutex lock;
    std::string error_output;  // guarded by lock
};

// Markers are searched in everything read so far: one may span two reads.
void scan_ccextractor_stderr(ChildProcess& child, CaptionRunShared& shared) {
    std::string seen;
    child.read_stderr([&](std::string_view chunk) {
        seen.append(chunk);
        if (contains_any(seen, kErrorMarkers)) {
            shared.error_found.exchange(true);
            std::lock_guard<std::mutex> hold(shared.lock);
            shared.error_output = to_utf8_lossy(seen);
        }
        if (contains_any(seen, kCaptionMarkers)) shared.captions_found.exchange(true);
    });
}

// The captions the tool writes to standard output are never kept; reading
// only keeps it from stalling on a full pipe.
void drain_ccextractor_stdout(ChildProcess& child) {
    child.read_stdout([](std::string_view) {});
}

}  // namespace

bool is_double_dash_flag_style(std::string_view version_output) {
    constexpr std::string_view kName = "ccextractor";
    const size_t at = find_ascii_nocase(version_output, kName);
    if (at == std::string_view::npos) return false;
    const std::string_view word = trim_unicode_space(version_output.substr(at + kName.size()));
    size_t end = 0;
    bool dot = false;
    while (end < word.size()) {
        const char c = word[end];
        if (c >= '0' && c <= '9') {
            ++end;
        } else if (c == '.' && !dot) {
            dot = true;
            ++end;
        } else {
            break;
        }
    }
    const std::string run(word.substr(0, end));
    if (run.empty() || run == ".") return false;
    double version = 0;
    const auto parsed = std::from_chars(run.data(), run.data() + run.size(), version);
    if (parsed.ec != std::errc() || parsed.ptr == run.data()) return false;
    return version >= 0.96;
}

std::optional<std::string> stored_ccextractor_flag_style() {
    std::lock_guard<std::mutex> hold(style_lock);
    return stored_style;
}

std::string detect_ccextractor_flag_style(const std::string& ccextractor_path,
                                          const Logger& logger) {
    if (auto known = stored_ccextractor_flag_style()) return *known;

    std::string style = "-";
    SpawnOptions spawn;
    spawn.program = ccextractor_path;
    spawn.args = {"--version"};
    spawn.stdin_mode = Stdio::Null;
    // The probe is not a tracked tool run; a probe that fails or prints
    // nothing gives "-" now and is asked again by the next scan.
    auto probe = run_captured(spawn, kCcextractorVersionProbeLimit);
    if (probe && !probe->timed_out && !(probe->out.empty() && probe->err.empty())) {
        const std::string text = to_utf8_lossy(probe->out) + to_utf8_lossy(probe->err);
        if (is_double_dash_flag_style(text)) style = "--";
        std::lock_guard<std::mutex> hold(style_lock);
        if (!stored_style) stored_style = style;
        style = *stored_style;
    }
    log_info(logger, fmt::format("CCExtractor flag style detected as: \"{}\"", style));
    return style;
}

std::vector<std::string> ccextractor_arguments(const std::string& flag_style,
                                               const std::string& file_path) {
    return {fmt::format("{}debug", flag_style), fmt::format("{}stdout", flag_style),
            fmt::format("{}endat", flag_style), "01:00", file_path};
}

Result<bool> run_ccextractor_process(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds budget) {
    SpawnOptions spawn;
    spawn.program = program;
    spawn.args = args;
    // A media tool reading the terminal from a background group would be stopped.
    spawn.stdin_mode = Stdio::Null;
    // Spawned and waited for on this thread: it dies with the node.
    spawn.parent_death_signal = SIGKILL;
    auto started = spawn_child(spawn);
    if (!started) return make_error(kCcextractorStartError);
    std::shared_ptr<ChildProcess> child = std::move(*started);
    ChildTrackingGuard tracking = track_child_process(
        child->pid() > 0, static_cast<uint32_t>(child->pid()), to_utf8_lossy(program));

    CaptionRunShared shared;
    auto out_reader = spawn_thread("", [child] { drain_ccextractor_stdout(*child); });
    if (!out_reader) {
        // Without both readers the tool could stall on a full pipe.
        kill_process_tree(*child);
        return make_error(out_reader.error());
    }
    auto err_reader =
        spawn_thread("", [child, &shared] { scan_ccextractor_stderr(*child, shared); });
    if (!err_reader) {
        kill_process_tree(*child);
        (void)out_reader->join();
        return make_error(err_reader.error());
    }

    const auto start = std::chrono::steady_clock::now();
    bool timed_out = false;
    ExitStatus status;
    for (;;) {
        if (shared.captions_found.load() || shared.error_found.load()) {
            kill_process_tree(*child);
            status = child->wait();
            break;
        }
        if (auto ended = child->try_wait()) {
            status = *ended;
            break;
        }
        const auto left = budget - (std::chrono::steady_clock::now() - start);
        if (left <= std::chrono::steady_clock::duration::zero()) {
            kill_process_tree(*child);
            status = child->wait();
            timed_out = true;
            break;
        }
        // An exit ends the wait at once; a marker is seen within the poll.
        (void)child->wait_for(std::min<std::chrono::milliseconds>(
            kCcextractorPollInterval, std::chrono::ceil<std::chrono::milliseconds>(left)));
    }
    // A reader that failed has been reported by the thread wrapper; the run
    // is judged on what was read.
    (void)out_reader->join();
    (void)err_reader->join();
    tracking.release();

    if (shared.error_found.load()) {
        std::lock_guard<std::mutex> hold(shared.lock);
        return make_error(shared.error_output);
    }
    if (shared.captions_found.load() || timed_out) return shared.captions_found.load();
    if (!status.success()) {
        return make_error(fmt::format("Unable to run CCExtractor exit code {}", status.number()));
    }
    return false;
}

}  // namespace vornu
