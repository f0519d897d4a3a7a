#include "node/workers/paths/path_translation_trace.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <vector>

#include "core/console.h"

namespace vornu {
namespace {

// Key paths come from real documents, so an index is an array position of a
// document the node holds; a numeric object key such as "20240101" must not
// make the trace allocate millions of nulls.
constexpr size_t kMaxTraceIndex = 100000;

// The index a piece addresses, or nothing for a key piece. `too_large` is
// set for a digit piece beyond kMaxTraceIndex.
std::optional<size_t> piece_index(std::string_view piece, bool& too_large) {
    too_large = false;
    std::string_view digits = piece;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    size_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || end != digits.data() + digits.size() || index > kMaxTraceIndex) {
        too_large = true;
        return std::nullopt;
    }
    return index;
}

std::vector<std::string_view> split_key_path(std::string_view path) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= path.size()) {
        size_t dot = path.find('.', start);
        if (dot == std::string_view::npos) dot = path.size();
        if (dot > start) pieces.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
    return pieces;
}

}  // namespace

bool set_trace_tree_value(Json& tree, std::string_view key_path, const std::string& text) {
    const auto pieces = split_key_path(key_path);
    if (pieces.empty()) return false;
    // Worked on a copy so a refused piece leaves the tree untouched.
    Json updated = tree;
    Json* node = &updated;
    for (size_t i = 0; i < pieces.size(); ++i) {
        bool too_large = false;
        std::optional<size_t> index = piece_index(pieces[i], too_large);
        if (too_large) return false;
        Json* next = nullptr;
        if (index && (node->is_null() || node->is_array())) {
            if (node->is_null()) *node = Json::array();
            while (node->size() <= *index)
                node->push_back(nullptr);
            next = &(*node)[*index];
        } else {
            if (node->is_array()) return false;
            if (!node->is_object()) *node = Json::object();
            next = &(*node)[std::string(pieces[i])];
        }
        node = next;
    }
    *node = text;
    tree = std::move(updated);
    return true;
}

void PathTranslationTrace::write_line(const std::string& line) const {
    if (logger_) {
        log_info(*logger_, line);
    } else {
        console_write(line + "\n");
    }
}

void PathTranslationTrace::record(std::string_view key_path, const std::string& before,
                                  const std::string& after) {
    changed_ = true;
    write_line(fmt::format("PT: {} -> {}", before, after));
    set_trace_tree_value(from_, key_path, before);
    set_trace_tree_value(to_, key_path, after);
}

void PathTranslationTrace::finish(std::string_view direction) {
    if (!changed_) return;
    write_line(fmt::format("---------Translating-{}---------", direction));
    write_line("Obj translated from:");
    write_line(from_.is_null() ? "{}" : json_dump_compact(from_));
    write_line("To:");
    write_line(to_.is_null() ? "{}" : json_dump_compact(to_));
    write_line(std::string(34, '-'));
}

}  // namespace vornu
