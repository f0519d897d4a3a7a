// Socket.io protocol 5 packets, carried as engine.io message packets.
//
// Text form: type digit, for binary packets the attachment count and '-',
// the namespace and ',' unless it is "/", an optional ack id, then JSON data.
// Decoding checks what the link relies on (event data is an array starting
// with its name, connect errors are objects) and bounds the JSON nesting, so
// hostile input becomes an error instead of a deep recursion later. Pure
// functions on caller-owned values, usable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace vornu {

enum class SocketPacketType {
    connect = 0,
    disconnect,
    event,
    ack,
    connect_error,
    binary_event,
    binary_ack
};

struct SocketPacket {
    SocketPacketType type = SocketPacketType::event;
    std::string nsp = "/";
    std::size_t attachments = 0;
    std::optional<std::uint64_t> id;
    // Null when the packet carries no data.
    Json data;
};

// Deeper JSON than this is refused: nothing the link exchanges comes close.
inline constexpr std::size_t kMaxJsonDepth = 256;

Result<SocketPacket> decode_socket_packet(std::string_view text);
// `data` is left out when null.
std::string encode_socket_packet(SocketPacketType type, std::string_view nsp, const Json& data);

}  // namespace vornu
