// Readers that take numbers and codec names out of ffprobe's JSON as the
// derived properties need them.
//
// ffprobe writes many numbers as texts ("5.016000", "1200 kb/s"); these
// readers accept both forms and give nothing for anything they cannot read,
// never an error. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vornu {

// A text by its leading integer (leading white space, one optional sign, the
// digits; the rest ignored), nothing without a digit or beyond 64 bits. A
// number as itself, truncated toward zero and saturated at the 64-bit bounds.
std::optional<int64_t> json_leading_integer(const Json& value);

// A number, or a text that is a decimal number over its whole length.
std::optional<double> json_number_as_double(const Json& value);

// `codec_name` of the first stream whose `codec_type` is `codec_type`; the
// first such stream decides, later ones are not looked at.
std::optional<std::string> first_codec_name_of_type(const Json& streams,
                                                    std::string_view codec_type);

}  // namespace vornu
