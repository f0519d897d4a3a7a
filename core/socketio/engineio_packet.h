// Engine.io protocol 4 packets: the framing under the socket.io link.
//
// A text packet is one type digit followed by its data; long-polling bodies
// carry several packets separated by the record separator 0x1E, binary ones
// as "b" plus base64. The open packet carries the session's id, timings and
// size bound. Pure functions on caller-owned values, usable from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vornu {

enum class EnginePacketType { open = 0, close, ping, pong, message, upgrade, noop };

struct EnginePacket {
    EnginePacketType type = EnginePacketType::noop;
    std::string data;
    // A binary message (a websocket binary frame or a "b" polling packet);
    // its data is left as received.
    bool binary = false;
};

// What the server tells in its open packet.
struct EngineOpen {
    std::string sid;
    std::vector<std::string> upgrades;
    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
    std::size_t max_payload = 1000000;
};

inline constexpr char kRecordSeparator = '\x1e';

Result<EnginePacket> decode_engine_packet(std::string_view text);
// The same, keeping the text's buffer as the packet's data.
Result<EnginePacket> decode_engine_packet(std::string&& text);
Result<std::vector<EnginePacket>> decode_polling_payload(std::string_view body);
std::string encode_engine_packet(EnginePacketType type, std::string_view data = {});
Result<EngineOpen> parse_engine_open(std::string_view data);

}  // namespace vornu
