/*
 * Tests the ring that keeps a run's latest CLI output lines. Lines are pushed under the ring's
 * lock, and the ring is trimmed to CLI_OUTPUT_RING_LINES. The test also covers how cli_output_text
 * joins the kept lines with a newline after each, and that it gives an empty text when the lock is
 * poisoned.
 */
#include "node/workers/tool_runs/cli_output_ring.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vornu {
namespace {

TEST(CliOutputRing, KeepsTheLast200PiecesInOrderEachWithANewline) {
    CliOutputRing ring;
    EXPECT_EQ(cli_output_text(ring), "");
    {
        auto lines = ring.lock();
        push_cli_output_line(*lines, "");
        push_cli_output_line(*lines, "a\r");
    }
    // The empty piece becomes a bare newline, and the carriage return of "a\r" is kept before the
    // added newline.
    EXPECT_EQ(cli_output_text(ring), "\na\r\n");
    {
        auto lines = ring.lock();
        for (int i = 0; i < 300; ++i)
            push_cli_output_line(*lines, std::to_string(i));
        EXPECT_EQ(lines->size(), CLI_OUTPUT_RING_LINES);
    }
    std::string expected;
    // 300 pushes with 200 kept drop "0" to "99", so the text starts at "100".
    for (int i = 100; i < 300; ++i)
        expected += std::to_string(i) + "\n";
    EXPECT_EQ(cli_output_text(ring), expected);
}

TEST(CliOutputRing, PoisonedRingGivesNoText) {
    CliOutputRing ring;
    try {
        auto lines = ring.lock();
        push_cli_output_line(*lines, "kept");
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // "kept" was pushed before the throw, yet a poisoned ring yields no text at all.
    EXPECT_EQ(cli_output_text(ring), "");
}

}  // namespace
}  // namespace vornu
