/*
 * Tests is_automation_dummy_file, which finds the automation placeholder: a "/" and any one
 * character before "vornu/automation-", at least two non-empty parts joined by "-", and ".txt"
 * ending the string. The cases show that the match is case-sensitive and uses "\" as no separator.
 * The match may begin after a line feed, but a line feed after ".txt" fails it. A second test runs
 * the first use from eight threads at once and expects each of them to answer true.
 */
#include "core/file_scanner/file_scanner_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vornu {
namespace {

TEST(IsAutomationDummyFile, MatchesOnlyTheAutomationPlaceholder) {
    const struct {
        std::string path;
        bool dummy;
    } cases[] = {
        {"/media/.vornu/automation-a1-b2.txt", true},
        {"/media/xvornu/automation-a-b.txt", true},  // "." is any character
        {"/.vornu/automation-a-b-c.txt", true},
        {"relative/.vornu/automation-1-2.txt", true},
        {"/media/.vornu/automation-ab.txt", false},
        {"/media/.vornu/automation--b.txt", false},
        {"/media/.vornu/automation-a-.txt", false},
        {"/media/.vornu/automation-a-b.txt.bak", false},
        {"/media/.vornu/automation-a-b.txt\n", false},
        {"/media/.VORNU/automation-a-b.txt", false},
        {"/media/.vornu/Automation-a-b.txt", false},
        {"/media/.vornu/automation-a-b.TXT", false},
        {"/media/.vornu/automation-a-bxtxt", false},
        {"C:\\media\\.vornu\\automation-a-b.txt", false},
        {"/media/\nvornu/automation-a-b.txt", false},
        {"/x\n/media/.vornu/automation-a-b.txt", true},
        {"/media/.vornu/automation-a\n-b.txt", false},  // "." never matches a line feed
        {"/media/.vornu/automation-\xc3\xa9-\xc3\xa9.txt", true},
        {".vornu/automation-a-b.txt", false},
        {"", false},
    };
    // The path is printed with each failure, so the failing case can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(is_automation_dummy_file(c.path), c.dummy) << c.path;
    }
}

// Each thread writes only its own slot, so no lock is needed. The -1 start value shows up if a
// thread never wrote its answer.
TEST(IsAutomationDummyFile, ConcurrentFirstUseAgrees) {
    std::vector<std::thread> threads;
    std::vector<int> answers(8, -1);
    for (size_t i = 0; i < answers.size(); ++i) {
        threads.emplace_back([&answers, i] {
            answers[i] = is_automation_dummy_file("/a/.vornu/automation-x-y.txt");
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(answers, std::vector<int>(8, 1));
}

}  // namespace
}  // namespace vornu
