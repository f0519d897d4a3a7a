/*
 * Decides whether a transcode item runs as a flow, and stands in for the flow turn, which ignores
 * all of its arguments and always fails with FLOW_EXECUTION_UNAVAILABLE.
 */
#include "node/workers/flow_job_entry.h"

namespace vornu {

bool is_flow_job(const Json& out_obj, const Json& library_settings) {
    if (out_obj.is_object()) {
        const auto genus = out_obj.find("workerGenus");
        // An explicit "flow" genus wins over the library setting; any other genus, or one that is
        // not a string, falls through to it.
        if (genus != out_obj.end() && genus->is_string() && genus->get<std::string>() == "flow")
            return true;
    }
    static const Json::json_pointer pointer("/decisionMaker/settingsFlows");
    if (library_settings.is_object() && library_settings.contains(pointer)) {
        const Json& value = library_settings.at(pointer);
        // A settingsFlows value that is not a boolean is ignored, and the result is false.
        if (value.is_boolean()) return value.get<bool>();
    }
    return false;
}

Result<FlowTurnOutcome> run_flow_plugins(const WorkerJobContext&, const Json&, const Json&,
                                         const Json&, uint32_t, const Json&, Json&) {
    // scan_cache is never touched, so the caller's copy stays as it was.
    return make_error(FLOW_EXECUTION_UNAVAILABLE);
}

}  // namespace vornu
