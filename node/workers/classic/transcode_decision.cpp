/*
 * Gives a shared static null record whenever a context pointer is unset.
 */
#include "node/workers/classic/transcode_decision.h"

namespace vornu {

const Json& context_record(const Json* record) {
    static const Json null_record;
    return record ? *record : null_record;
}

}  // namespace vornu
