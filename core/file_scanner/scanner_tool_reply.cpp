/*
 * Unwraps one tool member of the runner's reply in layers: the member must be present, ok must be
 * the literal true, value.result must equal the success status, and then data is taken.
 */
#include "core/file_scanner/scanner_tool_reply.h"

#include "core/file_scanner/file_object.h"

namespace vornu {
namespace {

const Json* member_of(const Json& object, std::string_view key) {
    // Any non-object, null included, counts as having no members, so every lookup below yields
    // missing instead of throwing.
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::string scanner_tool_error_text(const Json* error, std::string_view default_message) {
    if (error == nullptr) return std::string(default_message);
    if (error->is_string()) {
        const auto& text = error->get_ref<const std::string&>();
        return text.empty() ? std::string(default_message) : text;
    }
    // A number or object error is kept as its compact JSON; for example {"code":1} becomes the
    // text {"code":1}.
    return json_dump_compact(*error);
}

Result<Json> read_scanner_tool_reply(const Json& reply, std::string_view member,
                                     std::string_view default_message) {
    const Json* read = member_of(reply, member);
    if (read == nullptr) return make_error(std::string(default_message));
    const Json* ok = member_of(*read, "ok");
    if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) {
        return make_error(scanner_tool_error_text(member_of(*read, "error"), default_message));
    }
    const Json* value_in = member_of(*read, "value");
    const Json value = value_in == nullptr ? Json::object() : *value_in;
    const Json* result = member_of(value, "result");
    const std::string status =
        result != nullptr && result->is_string() ? result->get<std::string>() : "error";
    if (status != kToolStatusSuccess) {
        return make_error(scanner_tool_error_text(member_of(value, "error"), default_message));
    }
    const Json* data = member_of(value, "data");
    return data == nullptr ? Json::object() : *data;
}

}  // namespace vornu
