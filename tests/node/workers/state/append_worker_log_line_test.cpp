// Worker lines in the job report: "Worker[{id}]:" and the message, no blank.
#include "node/workers/state/append_worker_log_line.h"

#include <gtest/gtest.h>

#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"

namespace vornu {
namespace {

TEST(WorkerLogLine, PrefixWithoutBlankAndOnlyOnce) {
    // The prefix is joined to the message with no space between them.
    EXPECT_EQ(worker_log_line_text("w1", "[Step W10] Worker processing end"),
              "Worker[w1]:[Step W10] Worker processing end");
    // An empty message still gives the bare prefix.
    EXPECT_EQ(worker_log_line_text("w1", ""), "Worker[w1]:");

    test::EnvGuard env;
    // The nodeName from vornuConfig becomes the "Node[n1]:" prefix in front of the worker prefix
    // in the posted text.
    env.set("vornuConfig", R"({"nodeName":"n1"})");
    test::FakeServerSession server;
    server.set_reply("POST", "*", {{"status", 200}});
    const ServerConnection connection = *parse_server_url(server.base_url(), "k");
    append_worker_log_line(connection, "w1", Json{{"jobId", "j"}}, "Download complete");
    // The request body is a JSON text. Its data carries the full line and the job object
    // unchanged.
    const Json body = Json::parse(server.wait_for_requests(1)[0]["body"].get<std::string>());
    EXPECT_EQ(body["data"]["text"], "Node[n1]:Worker[w1]:Download complete");
    EXPECT_EQ(body["data"]["job"], (Json{{"jobId", "j"}}));
}

}  // namespace
}  // namespace vornu
