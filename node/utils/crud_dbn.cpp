/*
 * Builds the four-field CrudRequest body and posts it through post_json_parse, so each call
 * repeats until the server answers 200 or the connection's stop_retrying ends it.
 */
#include "node/utils/crud_dbn.h"

#include <utility>

#include "node/utils/json_posts.h"

namespace vornu {

Json crud_request_json(CrudRequest request) {
    Json body = Json::object();
    body["collection"] = std::move(request.collection);
    body["mode"] = std::move(request.mode);
    body["docID"] = std::move(request.docID);
    body["obj"] = std::move(request.obj);
    return body;
}

Json crud_dbn(const ServerConnection& connection, const std::string& collection,
              const std::string& mode, const std::string& docID, Json obj) {
    Json body = crud_request_json({collection, mode, docID, std::move(obj)});
    // false leaves the attempt number out of each failure log line.
    return post_json_parse(connection, CRUD_DB_PATH, body, false);
}

}  // namespace vornu
