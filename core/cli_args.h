// Argument texts of tool runs: splitting them into arguments, and writing a
// tool run into a log line or a job report.
//
// Plugins and library settings give a tool's arguments as one text. It is cut
// at Unicode white space; double quotes and apostrophes group, backslashes
// are plain characters (no escapes), so Windows paths pass unchanged. A log
// line shows each argument that holds a space in quotes, unescaped. Pure
// functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornu {

// The arguments of an argument text. A quoted argument standing alone loses
// its quotes and may be empty (""); quotes inside a word stay as written. A
// quote without a closing partner is dropped.
std::vector<std::string> split_cli_args(std::string_view text);

// The argument as a log line shows it: unchanged without a space, else in
// double quotes, or in apostrophes when it holds a double quote and no
// apostrophe.
std::string quote_arg_for_log(std::string_view arg);

// The quoted program, one space, and the quoted arguments joined by spaces.
// Without a program the line starts with that space.
std::string join_cli_args_for_log(const std::optional<std::string>& program,
                                  const std::vector<std::string>& args);

}  // namespace vornu
