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

// A path as text for logs and messages, decoded like to_utf8_lossy.
std::string path_text(const std::filesystem::path& path);

}  // namespace vornu
