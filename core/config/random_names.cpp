/*
 * Draws two-word node names from two 26-slot word tables indexed by initial letter, one adjective
 * table and one animal table. random_node_name picks a random letter, collect_random_name_words
 * draws one word of each table for it through node_name_words_for_letter, and the loop repeats
 * until a usable name comes out. Empty slots (q and x) and names over ten characters cause a fresh
 * draw.
 */
#include "core/config/random_names.h"

#include <array>
#include <vector>

#include "core/random_source.h"

namespace vornu {
namespace {

using WordTable = std::array<std::vector<std::string_view>, 26>;

const WordTable& first_words() {
    // Slot i holds the words for letter 'a' + i; slots 16 and 23 (q and x) are empty.
    static const WordTable table = {{
        {"able", "aged", "ajar"},
        {"back", "bad", "bare"},
        {"calm", "cold", "cool"},
        {"damp", "dark", "dear"},
        {"each", "easy", "even"},
        {"fair", "fake", "fast"},
        {"glum", "gold", "good"},
        {"half", "hard", "high"},
        {"icky", "icy", "idle"},
        {"jaded"},
        {"keen", "key", "kind"},
        {"lame", "last", "late"},
        {"mad", "male", "mean"},
        {"navy", "near", "neat"},
        {"odd", "oily", "old"},
        {"pale", "past", "pink"},
        {},
        {"rare", "rash", "raw"},
        {"sad", "safe", "same"},
        {"tall", "tame", "tan"},
        {"ugly", "used"},
        {"vain", "vast"},
        {"wan", "warm", "wary"},
        {},
        {"yearly", "yellow"},
        {"zany"},
    }};
    return table;
}

const WordTable& second_words() {
    static const WordTable table = {{
        {"addax", "adder", "agama"},
        {"baiji", "barb", "bass"},
        {"calf", "carp", "cat"},
        {"deer", "degu", "dodo"},
        {"eagle", "eel", "eeve"},
        {"fawn", "finch", "fish"},
        {"galah", "gar", "gaur"},
        {"hake", "hare", "hart"},
        {"ibex", "ibis", "indri"},
        {"jay", "joey"},
        {"kagu", "kid", "kite"},
        {"lamb", "lark", "leech"},
        {"macaw", "mamba", "manta"},
        {"nag", "naga", "nene"},
        {"okapi", "olm", "orca"},
        {"panda", "perch", "pig"},
        {},
        {"racer", "rail", "ram"},
        {"sable", "saiga", "seal"},
        {"tahr", "teal", "toad"},
        {"unau", "urial", "urson"},
        {"veery", "viper", "vole"},
        {"wasp", "wolf", "worm"},
        {},
        {"yak"},
        {"zebra", "zebu", "zeren"},
    }};
    return table;
}

// "yearly-yak" is exactly ten characters and therefore allowed.
constexpr size_t kMaxNameLength = 10;

}  // namespace

std::optional<std::span<const std::string_view>> node_name_words_for_letter(NameTable table,
                                                                            char letter) {
    // Any char outside lowercase a to z, uppercase letters included, gives nothing.
    if (letter < 'a' || letter > 'z') return std::nullopt;
    const WordTable& words = table == NameTable::First ? first_words() : second_words();
    // The span views the static table, so it stays valid for the whole process.
    return std::span<const std::string_view>(words[static_cast<size_t>(letter - 'a')]);
}

std::optional<std::pair<std::string_view, std::string_view>> collect_random_name_words(
    char letter) {
    std::string_view picked[2];
    const NameTable tables[2] = {NameTable::First, NameTable::Second};
    for (size_t i = 0; i < 2; ++i) {
        const auto words = node_name_words_for_letter(tables[i], letter);
        // An empty list ends the draw with nothing rather than indexing into it.
        if (!words || words->empty()) return std::nullopt;
        // The first table is drawn before the second, so both come from the calling thread's
        // random source in that order.
        picked[i] = (*words)[random_index(words->size())];
    }
    return std::pair{picked[0], picked[1]};
}

std::string random_node_name() {
    for (;;) {
        // Each of the 26 letters is equally likely; q or x (2 in 26) makes
        // collect_random_name_words fail, and the loop tries another letter.
        const char letter = static_cast<char>('a' + random_index(26));
        const auto words = collect_random_name_words(letter);
        if (!words) continue;
        std::string name = std::string(words->first) + "-" + std::string(words->second);
        // Names longer than ten characters are drawn again, starting from the letter.
        if (!name.empty() && name.size() <= kMaxNameLength) return name;
    }
}

}  // namespace vornu
