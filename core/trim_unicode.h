// Unicode white space in UTF-8 texts: trimming it from both ends, and
// finding it inside a text (argument splitting).
//
// Version texts, build dates and addresses from the server are compared after
// removing white space at both ends, and the server may send any Unicode
// white space (no-break space, ideographic space, ...), not only ASCII. Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornu {

// The text without leading and trailing characters of the Unicode White_Space
// property. Invalid UTF-8 bytes are never white space and stay.
std::string_view trim_unicode_space(std::string_view text);

// The same, as an owned text.
std::string trimmed_unicode(std::string_view text);

// The byte length of the White_Space character starting at `pos`, or 0 when
// none starts there.
size_t unicode_space_length_at(std::string_view text, size_t pos);

}  // namespace vornu
