/*
 * Turns socket.io text packets into SocketPacket values and back. Decoding walks one position
 * index through the text in a fixed order: type digit, attachment count for binary types, a
 * namespace starting with '/', a decimal ack id, then the JSON rest. The JSON passes a
 * bracket-depth pre-scan before it is parsed and a per-type shape check after. Encoding writes
 * only the type, a namespace other than the root, and the data; it never writes an ack id or an
 * attachment count.
 */
#include "core/socketio/socketio_packet.h"

#include <limits>

namespace vornu {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Nesting depth of the JSON text, counted outside strings.
bool nesting_within(std::string_view text, std::size_t limit) {
    // Brackets inside strings are not counted, so in `[{"a":"]"}]` the depth peaks at 2 and the
    // quoted "]" is skipped. Only the opening bound is enforced; unbalanced text is left for the
    // parser to refuse.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skipping the escaped character keeps a \" from ending the string early.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

Status check_data(const SocketPacket& packet) {
    switch (packet.type) {
        case SocketPacketType::connect:
            // Connect data may be absent (null) or an object.
            if (!packet.data.is_null() && !packet.data.is_object()) {
                return make_error("socket.io connect data is not an object");
            }
            break;
        case SocketPacketType::disconnect:
            break;
        case SocketPacketType::event:
        case SocketPacketType::binary_event:
            // The link reads the event name from the first array element, so an empty array or a
            // non-string name is refused here.
            if (!packet.data.is_array() || packet.data.empty() || !packet.data[0].is_string()) {
                return make_error("socket.io event without a name");
            }
            break;
        case SocketPacketType::ack:
        case SocketPacketType::binary_ack:
            if (!packet.data.is_array()) return make_error("socket.io ack data is not an array");
            break;
        case SocketPacketType::connect_error:
            // A plain string is accepted here as well as an object.
            if (!packet.data.is_object() && !packet.data.is_string()) {
                return make_error("socket.io connect_error data is not an object");
            }
            break;
    }
    return {};
}

}  // namespace

Result<SocketPacket> decode_socket_packet(std::string_view text) {
    if (text.empty()) return make_error("empty socket.io packet");
    // Only '0' to '6' map onto the seven enum values, so the cast below stays in range.
    if (text[0] < '0' || text[0] > '6') {
        return make_error("unknown socket.io packet type '" + std::string(1, text[0]) + "'");
    }
    SocketPacket packet;
    packet.type = static_cast<SocketPacketType>(text[0] - '0');
    std::size_t pos = 1;

    if (packet.type == SocketPacketType::binary_event ||
        packet.type == SocketPacketType::binary_ack) {
        const std::size_t dash = text.find('-', pos);
        // The count is one to six digits ended by '-': "51-[...]" gives 51 attachments. A dash
        // right after the type, or no dash at all, is refused. Six digits keep the value below a
        // million, so it cannot overflow.
        if (dash == pos || dash == std::string_view::npos || dash - pos > 6) {
            return make_error("socket.io binary packet without attachment count");
        }
        for (std::size_t i = pos; i < dash; ++i) {
            if (!is_digit(text[i])) return make_error("bad socket.io attachment count");
            packet.attachments = packet.attachments * 10 + static_cast<std::size_t>(text[i] - '0');
        }
        pos = dash + 1;
    }

    // The namespace runs to the first comma, or to the end when there is none: "2/chat,[\"a\"]"
    // gives "/chat" and resumes after the comma. Without a leading '/', nsp stays "/".
    if (pos < text.size() && text[pos] == '/') {
        const std::size_t comma = text.find(',', pos);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        packet.nsp.assign(text.substr(pos, end - pos));
        pos = comma == std::string_view::npos ? text.size() : comma + 1;
    }

    if (pos < text.size() && is_digit(text[pos])) {
        std::uint64_t id = 0;
        while (pos < text.size() && is_digit(text[pos])) {
            const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
            // Refuses before id * 10 + digit could pass the uint64 maximum, so the id never wraps.
            if (id > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                return make_error("socket.io ack id out of range");
            }
            id = id * 10 + digit;
            ++pos;
        }
        packet.id = id;
    }

    const std::string_view json = text.substr(pos);
    // An empty rest leaves data null, which check_data refuses for events and acks.
    if (!json.empty()) {
        if (!nesting_within(json, kMaxJsonDepth))
            return make_error("socket.io data nested too deep");
        // Parsing without exceptions marks bad JSON with a discarded value instead of throwing.
        packet.data = Json::parse(json, nullptr, false);
        if (packet.data.is_discarded()) return make_error("socket.io packet with invalid JSON");
    }
    if (auto checked = check_data(packet); !checked) return make_error(checked.error());
    return packet;
}

std::string encode_socket_packet(SocketPacketType type, std::string_view nsp, const Json& data) {
    std::string text(1, static_cast<char>('0' + static_cast<int>(type)));
    // An empty namespace and "/" are both left out: (event, "/chat", ["ping"]) encodes as
    // 2/chat,["ping"], and with "/" as 2["ping"].
    if (!nsp.empty() && nsp != "/") {
        text.append(nsp);
        text.push_back(',');
    }
    if (!data.is_null()) text.append(json_dump_compact(data));
    return text;
}

}  // namespace vornu
