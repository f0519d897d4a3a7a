#include "core/socketio/socketio_packet.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(SocketioPacket, DecodesWhatTheServerSends) {
    struct Case {
        std::string text;
        SocketPacketType type;
        std::string nsp;
        std::size_t attachments;
        std::optional<std::uint64_t> id;
        std::string data;  // JSON text, "null" for none
    };
    const Case cases[] = {
        {"0/node,{\"sid\":\"s1\"}", SocketPacketType::connect, "/node", 0, {}, R"({"sid":"s1"})"},
        {"0", SocketPacketType::connect, "/", 0, {}, "null"},
        {"1/node,", SocketPacketType::disconnect, "/node", 0, {}, "null"},
        {"2/node,[\"ev\",1,{\"a\":[2]}]",
         SocketPacketType::event,
         "/node",
         0,
         {},
         R"(["ev",1,{"a":[2]}])"},
        {"2/node,17[\"ev\"]", SocketPacketType::event, "/node", 0, 17, R"(["ev"])"},
        {"2[\"root\"]", SocketPacketType::event, "/", 0, {}, R"(["root"])"},
        {"3/node,4[]", SocketPacketType::ack, "/node", 0, 4, "[]"},
        {"4/node,{\"message\":\"no\",\"data\":{\"serverError\":\"authFailed\"}}",
         SocketPacketType::connect_error,
         "/node",
         0,
         {},
         R"({"message":"no","data":{"serverError":"authFailed"}})"},
        {"52-/node,[\"bin\",{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1}]",
         SocketPacketType::binary_event,
         "/node",
         2,
         {},
         R"(["bin",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto packet = decode_socket_packet(c.text);
        ASSERT_TRUE(packet.ok()) << packet.error();
        EXPECT_EQ(packet->type, c.type);
        EXPECT_EQ(packet->nsp, c.nsp);
        EXPECT_EQ(packet->attachments, c.attachments);
        EXPECT_EQ(packet->id, c.id);
        EXPECT_EQ(packet->data, Json::parse(c.data));
    }
}

TEST(SocketioPacket, RefusesMalformedPackets) {
    const std::string deep =
        "2[\"ev\"," + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth + 1, ']');
    // Brackets inside strings do not count as nesting.
    const std::string deep_in_string = "2[\"ev\",\"" + std::string(5000, '[') + "\"]";
    ASSERT_TRUE(decode_socket_packet(deep_in_string).ok());
    for (const std::string& bad :
         {std::string(""), std::string("7"), std::string("x"), std::string("2/node,[\"ev\""),
          std::string("2/node,[]"), std::string("2/node,[1]"), std::string("2/node,{\"a\":1}"),
          std::string("0/node,[1]"), std::string("3/node,1{}"), std::string("4/node,5"),
          std::string("5/node,[\"ev\"]"), std::string("5-[\"ev\"]"), std::string("51x-[\"ev\"]"),
          std::string("2/node,99999999999999999999999[\"ev\"]"), deep,
          std::string("2[\"ev\",\"\xff\"]")}) {
        EXPECT_FALSE(decode_socket_packet(bad).ok()) << bad;
    }
}

TEST(SocketioPacket, EncodesEmitsAndNamespacePackets) {
    EXPECT_EQ(encode_socket_packet(SocketPacketType::connect, "/node", nullptr), "0/node,");
    EXPECT_EQ(encode_socket_packet(SocketPacketType::disconnect, "/node", nullptr), "1/node,");
    EXPECT_EQ(
        encode_socket_packet(SocketPacketType::event, "/node", Json::array({"/r-response", 200})),
        "2/node,[\"/r-response\",200]");
    EXPECT_EQ(encode_socket_packet(SocketPacketType::event, "/", Json::array({"e"})), "2[\"e\"]");
    // Invalid UTF-8 from a log tail is replaced, not thrown on.
    EXPECT_EQ(encode_socket_packet(SocketPacketType::event, "/", Json::array({"e", "a\xff"})),
              "2[\"e\",\"a\xEF\xBF\xBD\"]");
}

}  // namespace
}  // namespace vornu
