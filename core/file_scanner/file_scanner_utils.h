// Recognising the placeholder text file of an automation run, for which a
// scan runs no tool at all (the flow runner uses the same test).
//
// The pattern is compiled once per process on first use; any thread may ask.
#pragma once

#include <string_view>

namespace vornu {

// "/.vornu/automation-.+-.+\.txt$" searched anywhere in the path: "." is any
// character but a line feed, case counts, only "/" separates folders.
bool is_automation_dummy_file(std::string_view path);

}  // namespace vornu
