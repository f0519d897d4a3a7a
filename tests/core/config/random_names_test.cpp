/*
 * Checks the node-name generator: two word tables keyed by initial letter and a generator that
 * joins one word from each with a hyphen. The helpers read the tables through
 * node_name_words_for_letter. The tests check table contents, check that collect_random_name_words
 * picks a pair for one letter, and check that 24000 draws of random_node_name cover every letter
 * and pair with an even spread.
 */
#include "core/config/random_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <vector>

namespace vornu {
namespace {

// Sums the list sizes for 'a' to 'z' and dereferences each result, so it relies on every lowercase
// letter giving a list, possibly empty, rather than nullopt.
size_t table_size(NameTable table) {
    size_t total = 0;
    for (char letter = 'a'; letter <= 'z'; ++letter)
        total += node_name_words_for_letter(table, letter)->size();
    return total;
}

// Finds the list for the word's first letter and searches it. A letter with no list gives false.
// The word must not be empty, because front() is taken.
bool in_table(NameTable table, std::string_view word) {
    const auto words = node_name_words_for_letter(table, word.front());
    return words && std::find(words->begin(), words->end(), word) != words->end();
}

TEST(RandomNames, TablesHoldTheirWordsByInitial) {
    EXPECT_EQ(table_size(NameTable::First), 65u);
    EXPECT_EQ(table_size(NameTable::Second), 69u);
    for (NameTable table : {NameTable::First, NameTable::Second}) {
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            const auto words = node_name_words_for_letter(table, letter);
            for (auto word : *words)
                EXPECT_EQ(word.front(), letter) << word;
        }
        // Letters with no words give an empty list, while characters outside 'a' to 'z' give
        // nullopt. '{' is the character just after 'z'.
        EXPECT_TRUE(node_name_words_for_letter(table, 'q')->empty());
        EXPECT_TRUE(node_name_words_for_letter(table, 'x')->empty());
        EXPECT_EQ(node_name_words_for_letter(table, 'A'), std::nullopt);
        EXPECT_EQ(node_name_words_for_letter(table, '{'), std::nullopt);
    }
    const auto j = node_name_words_for_letter(NameTable::First, 'j');
    EXPECT_EQ(std::vector<std::string_view>(j->begin(), j->end()),
              std::vector<std::string_view>{"jaded"});
    const auto y = node_name_words_for_letter(NameTable::Second, 'y');
    EXPECT_EQ(std::vector<std::string_view>(y->begin(), y->end()),
              std::vector<std::string_view>{"yak"});
}

TEST(RandomNames, CollectGivesNothingForLettersWithoutWords) {
    EXPECT_EQ(collect_random_name_words('q'), std::nullopt);
    EXPECT_EQ(collect_random_name_words('x'), std::nullopt);
    EXPECT_EQ(collect_random_name_words('7'), std::nullopt);
    const auto words = collect_random_name_words('j');
    ASSERT_TRUE(words);
    EXPECT_EQ(words->first, "jaded");
    // The first table has one j word, so the first word is fixed. The second word is drawn from
    // two j animals, so either may come back.
    EXPECT_TRUE(words->second == "jay" || words->second == "joey");
}

TEST(RandomNames, NamesAreAnAdjectiveAndAnAnimalWithOneInitial) {
    // The two groups capture the initials of the adjective and the animal, so match[1] and
    // match[2] can be compared.
    const std::regex shape("([a-z])[a-z]*-([a-z])[a-z]*");
    std::map<char, int> initials;
    std::set<std::string> seen;
    constexpr int kDraws = 24000;
    for (int i = 0; i < kDraws; ++i) {
        const std::string name = random_node_name();
        std::smatch match;
        ASSERT_TRUE(std::regex_match(name, match, shape)) << name;
        EXPECT_EQ(match[1], match[2]) << name;
        EXPECT_LE(name.size(), 10u) << name;
        const size_t hyphen = name.find('-');
        EXPECT_TRUE(in_table(NameTable::First, name.substr(0, hyphen))) << name;
        EXPECT_TRUE(in_table(NameTable::Second, name.substr(hyphen + 1))) << name;
        ++initials[name.front()];
        seen.insert(name);
    }
    // 24 letters with words, about 1000 draws each.
    EXPECT_EQ(initials.count('q'), 0u);
    EXPECT_EQ(initials.count('x'), 0u);
    // 24 is the 26 letters minus q and x, which have no words.
    EXPECT_EQ(initials.size(), 24u);
    // The bounds are 300 either side of the expected 1000 draws per letter, which is 24000 / 24.
    for (const auto& [letter, count] : initials) {
        EXPECT_GT(count, 700) << letter;
        EXPECT_LT(count, 1300) << letter;
    }
    // A set ignores repeated names, so its size counts the distinct adjective-animal pairs that
    // appeared.
    EXPECT_EQ(seen.size(), 190u);  // every possible pair, at least 100 expected draws each
}

}  // namespace
}  // namespace vornu
