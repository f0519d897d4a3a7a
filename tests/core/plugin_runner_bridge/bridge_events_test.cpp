/*
 * Tests the splitter that watches runner stdout as it arrives: lines carrying the
 * `__VORNU_BRIDGE_EVENT__` marker are parsed as JSON and passed to a callback, while other bytes
 * go to a `RunnerStdoutAccumulator`. `finish_runner_stdout` then turns that accumulator into an
 * output tail and an optional reply. The `Split` helper wires the two together.
 */
#include "core/plugin_runner_bridge/bridge_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornu {
namespace {

struct Split {
    RunnerStdoutAccumulator accumulator;
    std::vector<Json> events;
    // Declared after `accumulator` and `events` because members are built in declaration order, so
    // both exist before the splitter takes a reference to them.
    BridgeEventSplitter splitter{accumulator, [this](const Json& e) { events.push_back(e); }};

    // The splitter is finished before the accumulator is moved out, so a last line without a line
    // feed is still handled.
    RunnerStdout finish() {
        splitter.finish();
        return finish_runner_stdout(std::move(accumulator));
    }
};

TEST(BridgeEventsTest, EventsAcrossChunksReachTheHandler) {
    Split split;
    const std::string line = "log __VORNU_BRIDGE_EVENT__ {\"type\":\"progress\",\"p\":1}\n";
    // One byte per append shows that the marker and its JSON are put back together across chunk
    // boundaries.
    for (char c : line)
        split.splitter.append(std::string(1, c));
    split.splitter.append("__VORNU_BRIDGE_EVENT__ [1,2]");  // the last line has no line feed
    const RunnerStdout out = split.finish();
    ASSERT_EQ(split.events.size(), 2u);
    EXPECT_EQ(split.events[0]["p"], 1);
    EXPECT_EQ(split.events[1], Json::parse("[1,2]"));
    // Only the text before the marker, "log ", stays as output; the marker, the JSON and the line
    // feed are taken out.
    EXPECT_EQ(out.tail, "log ");
}

TEST(BridgeEventsTest, OverLongLinesAreFlushedKeepingTheirEnd) {
    Split split;
    // One byte over `EVENT_LINE_MAX` with no marker, so the line is flushed as ordinary output
    // rather than held.
    split.splitter.append(std::string(EVENT_LINE_MAX + 1, 'a'));
    split.splitter.append("\n");
    const RunnerStdout out = split.finish();
    // Every byte went on as ordinary output; the tail keeps the last of them.
    EXPECT_EQ(out.tail, std::string(RUNNER_OUTPUT_TAIL_MAX - 1, 'a') + "\n");

    // With a marker the line may grow further before it is cut.
    Split marked;
    const std::string head = "__VORNU_BRIDGE_EVENT__ \"";
    marked.splitter.append(head + std::string(EVENT_LINE_MAX * 2, 'b') + "\"\n");
    marked.finish();
    ASSERT_EQ(marked.events.size(), 1u);
    EXPECT_EQ(marked.events[0].get<std::string>().size(), EVENT_LINE_MAX * 2);
}

TEST(BridgeEventsTest, ReplyOnItsOwnLineStillFound) {
    Split split;
    split.splitter.append("x\n{\"ok\":true,\"value\":3}\n");
    const RunnerStdout out = split.finish();
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(*out.reply, "{\"ok\":true,\"value\":3}");
}

}  // namespace
}  // namespace vornu
