/*
 * Builds and copies server connections. Parsing fills the ServerAddress part and keeps the
 * configured text and API key, URLs are assembled from the address parts, and the copy helpers
 * adjust the logger and the retry stop.
 */
#include "node/utils/server_connection.h"

#include <utility>

namespace vornu {

Result<ServerConnection> parse_server_url(std::string_view server_url, std::string_view api_key) {
    auto address = parse_server_address(server_url);
    if (!address) return make_error(address.error());
    ServerConnection connection;
    static_cast<ServerAddress&>(connection) = std::move(*address);
    connection.url = std::string(server_url);
    connection.apiKey = std::string(api_key);
    return connection;
}

// With basePath "/api" and path "//jobs", the leading slashes are stripped and one is put back, so
// the URL ends in "/api/jobs"; an empty path ends it with "/".
std::string build_request_url(const ServerConnection& connection, std::string_view path) {
    std::string url = connection.scheme + "://" + connection.host;
    if (connection.portGiven) url += ":" + std::to_string(connection.port);
    url += connection.basePath;
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    url += "/";
    url += path;
    return url;
}

ServerConnection clone_server_connection(const ServerConnection& connection) {
    ServerConnection copy = connection;
    if (connection.logger) copy.logger = clone_logger(*connection.logger);
    return copy;
}

void add_retry_stop(ServerConnection& connection, std::function<bool()> stop) {
    if (!stop) return;
    if (!connection.stop_retrying) {
        connection.stop_retrying = std::move(stop);
        return;
    }
    // The earlier stop is asked first, and the added one only when the earlier one answers false.
    connection.stop_retrying = [earlier = std::move(connection.stop_retrying),
                                added = std::move(stop)] { return earlier() || added(); };
}

ServerConnection insisting_connection(const ServerConnection& connection) {
    ServerConnection copy = connection;
    copy.stop_retrying = nullptr;
    return copy;
}

}  // namespace vornu
