#include "node/workers/path_translator.h"

#include "node/utils/json_posts.h"

namespace vornu {

Json request_with_path_translation(const ServerConnection& connection, const NodeConfig& config,
                                   std::string_view path, Json body, bool skip_translation) {
    // Pass-through until path translation lands: the body goes out and the
    // reply comes back untranslated whatever `skip_translation` says.
    (void)config;
    (void)skip_translation;
    return post_json_parse(connection, path, body, false);
}

}  // namespace vornu
