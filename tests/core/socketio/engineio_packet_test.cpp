/*
 * Tests two things. The first is decoding an engine.io polling body into typed packets. The second
 * is parsing the open packet's JSON, including the fallbacks used when timings or the payload
 * bound are zero or negative.
 */
#include "core/socketio/engineio_packet.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(EngineioPacket, PollingPayloadSplitsOnRecordSeparator) {
    struct Case {
        std::string body;
        std::vector<std::pair<EnginePacketType, std::string>> packets;  // empty: error
        std::vector<bool> binary = {};
    };
    // A body is packets joined by 0x1e. In each packet the first character gives the type and the
    // rest is the data. A leading b marks a binary packet, and its data is the text after the b.
    const Case cases[] = {
        {"2", {{EnginePacketType::ping, ""}}},
        {"42/node,[\"a\"]\x1e"
         "2probe\x1e"
         "6",
         {{EnginePacketType::message, "2/node,[\"a\"]"},
          {EnginePacketType::ping, "probe"},
          {EnginePacketType::noop, ""}}},
        // The separator inside a packet is always a boundary: JSON escapes it.
        {"4a\x1e"
         "bAQID",
         {{EnginePacketType::message, "a"}, {EnginePacketType::message, "AQID"}},
         {false, true}},
        {"9oops", {}},
        {"", {}},
        {"4a\x1e", {}},
    };
    // An empty expected list means the body must be refused. The refused bodies are an unknown
    // type digit, an empty body, and a trailing separator that leaves an empty last packet.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto decoded = decode_polling_payload(c.body);
        if (c.packets.empty()) {
            EXPECT_FALSE(decoded.ok());
            continue;
        }
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        ASSERT_EQ(decoded->size(), c.packets.size());
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            EXPECT_EQ((*decoded)[i].type, c.packets[i].first);
            EXPECT_EQ((*decoded)[i].data, c.packets[i].second);
            EXPECT_EQ((*decoded)[i].binary, !c.binary.empty() && c.binary[i]);
        }
    }
}

TEST(EngineioPacket, OpenPacketKeepsSaneTimingsOnly) {
    const auto full = parse_engine_open(
        R"({"sid":"abc","upgrades":["websocket"],"pingInterval":300,"pingTimeout":200,"maxPayload":5000})");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->sid, "abc");
    EXPECT_EQ(full->upgrades, std::vector<std::string>{"websocket"});
    EXPECT_EQ(full->ping_interval.count(), 300);
    EXPECT_EQ(full->ping_timeout.count(), 200);
    EXPECT_EQ(full->max_payload, 5000u);

    // Zero or absurd timings would end the link at once or never.
    const auto odd =
        parse_engine_open(R"({"sid":"x","pingInterval":0,"pingTimeout":-5,"maxPayload":0})");
    ASSERT_TRUE(odd.ok());
    EXPECT_EQ(odd->ping_interval.count(), 25000);
    EXPECT_EQ(odd->ping_timeout.count(), 20000);
    EXPECT_EQ(odd->max_payload, 1000000u);

    // Refused cases: empty text, an array instead of an object, an empty sid, a non-string sid,
    // and truncated JSON.
    for (const char* bad : {"", "[]", "{\"sid\":\"\"}", "{\"sid\":5}", "{\"sid\":\"a\""}) {
        EXPECT_FALSE(parse_engine_open(bad).ok()) << bad;
    }
}

}  // namespace
}  // namespace vornu
