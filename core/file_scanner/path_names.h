// The name parts of a scanned file's path that go into its record:
// `container` (the extension) and `fileNameWithoutExtension`.
//
// Both work on the text as given, never on the file system. Pure functions;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vornu {

// The extension of the final path component without its dot, ASCII letters
// lowered; "" when there is none (".hidden", "noext", "..") or the component
// is not valid UTF-8.
std::string lowercase_extension(std::string_view path);

// The last "/"-separated piece up to its last "."; "" when the piece has no ".".
std::string file_name_without_extension(std::string_view path);

}  // namespace vornu
