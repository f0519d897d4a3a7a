// UTF-8 checks and lossy decoding for texts that come from outside the node.
//
// Paths, environment values and tool output may hold bytes that are not valid
// UTF-8; the node turns them into text by replacing each invalid sequence with
// U+FFFD. Pure functions, safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vornu {

bool is_valid_utf8(std::string_view bytes);

// Returns the bytes with every invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
// The same, taking the bytes over: valid text comes back as it is, uncopied.
std::string to_utf8_lossy(std::string&& bytes);

// The longest start of `text` of at most `max_bytes` bytes that never ends
// inside a character: a valid UTF-8 sequence is kept whole or left out whole,
// and each byte of an invalid one counts as a character of its own.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// A path as text for logs and messages, decoded like to_utf8_lossy.
std::string path_text(const std::filesystem::path& path);

}  // namespace vornu
