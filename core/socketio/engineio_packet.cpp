/*
 * Turns engine.io text into EnginePacket values and back, splits polling bodies into packets, and
 * reads the open packet's JSON into EngineOpen, keeping its defaults for fields that are missing
 * or out of range. decode_polling_payload passes every text part to decode_engine_packet and wraps
 * "b" parts as binary messages.
 */
#include "core/socketio/engineio_packet.h"

#include "core/json.h"

namespace vornu {

Result<EnginePacket> decode_engine_packet(std::string_view text) {
    if (text.empty()) return make_error("empty engine.io packet");
    const char kind = text.front();
    // Digits 0 to 6 match the enum's values, so '4' becomes message.
    if (kind < '0' || kind > '6') {
        return make_error("unknown engine.io packet type '" + std::string(1, kind) + "'");
    }
    EnginePacket packet;
    packet.type = static_cast<EnginePacketType>(kind - '0');
    packet.data.assign(text.substr(1));
    return packet;
}

Result<EnginePacket> decode_engine_packet(std::string&& text) {
    // Decoding only the type digit avoids copying the data, which is then moved in once the digit
    // is erased.
    auto packet = decode_engine_packet(std::string_view(text).substr(0, 1));
    if (!packet) return packet;
    text.erase(0, 1);
    packet->data = std::move(text);
    return packet;
}

Result<std::vector<EnginePacket>> decode_polling_payload(std::string_view body) {
    std::vector<EnginePacket> packets;
    std::size_t start = 0;
    // Because of <=, an empty body or a trailing separator leaves one last empty part, which fails
    // as an empty packet; "4a" and "4b" joined by the separator yield two messages.
    while (start <= body.size()) {
        std::size_t end = body.find(kRecordSeparator, start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view part = body.substr(start, end - start);
        if (!part.empty() && part.front() == 'b') {
            // Binary attachments are not used by the link; keep them undecoded
            // so the socket.io layer can count and skip them.
            packets.push_back(
                EnginePacket{EnginePacketType::message, std::string(part.substr(1)), true});
        } else {
            auto packet = decode_engine_packet(part);
            if (!packet) return make_error(packet.error());
            packets.push_back(std::move(*packet));
        }
        // After the last part, start passes body.size(), and the loop ends.
        start = end + 1;
    }
    return packets;
}

std::string encode_engine_packet(EnginePacketType type, std::string_view data) {
    // message (4) with the data "hi" encodes as "4hi".
    std::string text(1, static_cast<char>('0' + static_cast<int>(type)));
    text.append(data);
    return text;
}

Result<EngineOpen> parse_engine_open(std::string_view data) {
    const Json value = Json::parse(data, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return make_error("engine.io open packet is not a JSON object");
    }
    EngineOpen open;
    const auto sid = value.find("sid");
    if (sid == value.end() || !sid->is_string() || sid->get<std::string>().empty()) {
        return make_error("engine.io open packet has no sid");
    }
    open.sid = sid->get<std::string>();
    if (const auto upgrades = value.find("upgrades");
        upgrades != value.end() && upgrades->is_array()) {
        for (const auto& name : *upgrades) {
            if (name.is_string()) open.upgrades.push_back(name.get<std::string>());
        }
    }
    // Zero or absent timings would make the liveness check fire at once.
    auto millis = [&](const char* key, std::chrono::milliseconds& out) {
        const auto it = value.find(key);
        // Only unsigned values from 1 to 3600000 ms replace the defaults; negatives, fractions and
        // zero are ignored.
        if (it != value.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0 &&
            it->get<std::uint64_t>() <= 3600000) {
            out = std::chrono::milliseconds(it->get<std::uint64_t>());
        }
    };
    millis("pingInterval", open.ping_interval);
    millis("pingTimeout", open.ping_timeout);
    if (const auto max = value.find("maxPayload");
        max != value.end() && max->is_number_unsigned() && max->get<std::uint64_t>() > 0) {
        open.max_payload = static_cast<std::size_t>(max->get<std::uint64_t>());
    }
    return open;
}

}  // namespace vornu
