// Random names of two words with the same initial, an adjective and an animal
// joined by a hyphen ("able-addax"): the default node name and worker names.
//
// Words come from two fixed tables indexed by initial letter; q and x have no
// words. Draws use the calling thread's random source; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vornu {

enum class NameTable { First, Second };

// The table's words for a letter a to z (empty for q and x); nothing outside a to z.
std::optional<std::span<const std::string_view>> node_name_words_for_letter(NameTable table,
                                                                            char letter);

// One random word of each table for the letter, or nothing when a list is missing or empty.
std::optional<std::pair<std::string_view, std::string_view>> collect_random_name_words(char letter);

// A name of 1 to 10 characters, both words with the same random initial.
std::string random_node_name();

}  // namespace vornu
