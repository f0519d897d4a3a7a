/*
 * Applies a named priority as a nice value to the node's own ffmpeg and HandBrakeCLI descendants.
 * parse_process_priority maps text to ProcessPriority, and nice_value maps that to a number.
 * set_encoder_process_priority lists the node's descendants once per tool and keeps those running
 * that tool. set_threads_nice then sets every thread of each one, and the first failure per tool
 * is logged.
 */
#include "core/process/process_priority.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/os_error.h"
#include "core/process/process_tree.h"

namespace vornu {
namespace {

struct Encoder {
    const char* name;
    const char* label;
};
// Each tool's executable name, matched against /proc, and the label its log line uses.
constexpr Encoder kEncoders[] = {{"ffmpeg", "FFmpeg"}, {"HandBrakeCLI", "HandBrake"}};

// Sets the nice value of every thread of one process; the first failure
// other than a thread that ended meanwhile. A thread that an unchanged thread
// was creating during a pass keeps the old value, so passes repeat until one
// finds every thread at the value, confirmed once more after a short pause
// (threads created after that inherit the value).
std::optional<int> set_threads_nice(pid_t pid, int nice) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::set<id_t> refused;
    std::optional<int> failure;
    bool confirming = false;
    // The 64-pass limit bounds the loop for a process that keeps starting threads.
    for (int pass = 0; pass < 64; ++pass) {
        DIR* tasks = opendir(dir.c_str());
        if (!tasks) break;  // the process ended
        bool changed = false;
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            // Entries of /proc/<pid>/task are thread ids; the dot entries were skipped just above.
            const id_t tid = static_cast<id_t>(std::stoul(entry->d_name));
            // A thread that refused once is not tried again in later passes.
            if (refused.count(tid)) continue;
            errno = 0;
            const int current = getpriority(PRIO_PROCESS, tid);
            // -1 is also a valid nice value, so errno, cleared just before, tells a failure apart
            // from it.
            if (current == -1 && errno != 0) continue;  // ended meanwhile
            if (current == nice) continue;
            if (setpriority(PRIO_PROCESS, tid, nice) == 0) {
                changed = true;
            } else if (errno != ESRCH) {
                refused.insert(tid);
                if (!failure) failure = errno;
            }
        }
        closedir(tasks);
        // Any change calls for another full pass, and a confirmation under way starts over.
        if (changed) {
            confirming = false;
            continue;
        }
        // This is the second pass in a row with no change, after the pause, so every thread is at
        // the value.
        if (confirming) break;
        confirming = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return failure;
}

}  // namespace

ProcessPriority parse_process_priority(const std::string& text) {
    constexpr std::string_view kWhite = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kWhite);
    std::string key;
    if (first != std::string::npos) {
        // Keeps the text from its first to its last non-whitespace character. For example, "
        // Above Normal\n" becomes "Above Normal" and then "above normal"; inner spacing must match
        // exactly.
        key = text.substr(first, text.find_last_not_of(kWhite) - first + 1);
    }
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (key == "high") return ProcessPriority::High;
    if (key == "above normal") return ProcessPriority::AboveNormal;
    if (key == "below normal") return ProcessPriority::BelowNormal;
    if (key == "low") return ProcessPriority::Low;
    return ProcessPriority::Normal;
}

int nice_value(ProcessPriority priority) {
    switch (priority) {
        case ProcessPriority::High:
            return -10;
        case ProcessPriority::AboveNormal:
            return -5;
        case ProcessPriority::Normal:
            return 0;
        case ProcessPriority::BelowNormal:
            return 10;
        case ProcessPriority::Low:
            // 19 is the largest nice value, the lowest scheduling priority.
            return 19;
    }
    return 0;
}

void set_encoder_process_priority(ProcessPriority priority, const Logger& logger) {
    const int nice = nice_value(priority);
    for (const auto& encoder : kEncoders) {
        std::optional<int> failure;
        // The process list is read again for each tool, so each tool costs one walk of /proc.
        for (pid_t pid : descendants_of(getpid(), list_processes())) {
            if (!process_runs_program(pid, encoder.name)) continue;
            // Only the first error of a tool is kept. For example, EACCES when a negative nice
            // value needs privileges the node lacks.
            if (auto error = set_threads_nice(pid, nice); error && !failure) failure = error;
        }
        if (failure) {
            write_log(logger, "ERROR",
                      fmt::format("{} priority setting failed: {}", encoder.label,
                                  os_error_text(*failure)));
        }
    }
}

}  // namespace vornu
