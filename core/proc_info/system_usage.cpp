/*
 * Reads memory and CPU figures from Linux procfs text and parses them into byte and tick counts.
 * Each read_* function loads one whole file and hands its text to the matching parse_* function,
 * so parsing works on plain strings. A failed read, or any missing or malformed field, gives
 * nothing. Kibibyte fields become bytes, and sums saturate at the uint64 maximum instead of
 * wrapping.
 */
#include "core/proc_info/system_usage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "core/fd_write.h"

namespace vornu {
namespace {

// Returns the maximum instead of wrapping when a + b would overflow.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

// Multiplies by 1024, capping at the maximum when the product would overflow.
uint64_t saturating_kib(uint64_t kib) {
    return kib > std::numeric_limits<uint64_t>::max() / 1024 ? std::numeric_limits<uint64_t>::max()
                                                             : kib * 1024;
}

std::optional<uint64_t> parse_number(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Needs at least one leading digit, and parsing stops at the first non-digit. So "123 kB"
    // reads as 123, while " 123" or "kB" read as nothing.
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// The value of a "Name:   123 kB" line, in bytes.
std::optional<uint64_t> kib_field(std::string_view text, std::string_view name) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // The name must be followed directly by a colon, so it never matches a longer name that
        // shares its prefix. Example: "VmRSS:\t 2048 kB" gives 2048 × 1024 = 2097152.
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
            std::string_view rest = line.substr(name.size() + 1);
            const size_t digits = rest.find_first_not_of(" \t");
            // The first matching line decides: if it holds no number, the result is nothing and
            // later lines are not searched.
            if (digits == std::string_view::npos) return std::nullopt;
            auto kib = parse_number(rest.substr(digits));
            if (!kib) return std::nullopt;
            return saturating_kib(*kib);
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessMemory> parse_process_status(std::string_view text) {
    auto current = kib_field(text, "VmRSS");
    auto peak = kib_field(text, "VmHWM");
    // Both figures are required; if either is missing, the result is nothing.
    if (!current || !peak) return std::nullopt;
    return ProcessMemory{*current, *peak};
}

std::optional<MemoryStatus> parse_meminfo(std::string_view text) {
    auto total = kib_field(text, "MemTotal");
    auto available = kib_field(text, "MemAvailable");
    if (!total || !available) return std::nullopt;
    return MemoryStatus{*total, *available};
}

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
    // First line: "cpu  user nice system idle iowait irq softirq steal guest guest_nice".
    // Guest time is already counted in user and nice, so it is left out.
    if (!text.starts_with("cpu ")) return std::nullopt;
    std::string_view line = text.substr(0, text.find('\n'));
    std::vector<uint64_t> fields;
    // Starts just after "cpu". Fields are separated by spaces, and any token that is not a number
    // rejects the whole line.
    size_t at = 3;
    while (at < line.size()) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) break;
        size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        auto value = parse_number(line.substr(at, end - at));
        if (!value) return std::nullopt;
        fields.push_back(*value);
        at = end;
    }
    // At least user, nice, system and idle are needed, and missing later fields are padded with
    // zeros.
    if (fields.size() < 4) return std::nullopt;
    fields.resize(std::max<size_t>(fields.size(), 8), 0);
    CpuTimes times;
    // Idle includes iowait. Example: "cpu 10 0 5 80 5 0 0 0" gives idle 85 and total 100.
    times.idle = saturating_add(fields[3], fields[4]);
    // Only the first eight fields are summed, so the guest fields after them are ignored.
    for (size_t i = 0; i < 8; ++i)
        times.total = saturating_add(times.total, fields[i]);
    return times;
}

std::optional<ProcessMemory> read_process_memory() {
    auto text = read_whole_file("/proc/self/status");
    // An unreadable file gives nothing, just as a malformed one does.
    if (!text.ok()) return std::nullopt;
    return parse_process_status(*text);
}

std::optional<MemoryStatus> read_memory_status() {
    auto text = read_whole_file("/proc/meminfo");
    if (!text.ok()) return std::nullopt;
    return parse_meminfo(*text);
}

std::optional<CpuTimes> read_cpu_times() {
    auto text = read_whole_file("/proc/stat");
    if (!text.ok()) return std::nullopt;
    return parse_proc_stat(*text);
}

}  // namespace vornu
