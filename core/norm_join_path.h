// norm_join_path: the node's one way of building path texts.
//
// Joins segments with "/", turns "\" into "/", collapses repeated separators
// (a leading "//" stays), resolves "." and "..", keeps drive letters, UNC
// shares and device prefixes. Text only, never touches the file system; every
// path text the node stores, logs, hands to tools or sends to the server goes
// through it. Stateless, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornu {

std::string norm_join_path(const std::vector<std::string_view>& segments);

// Every "\" becomes "/", runs of "/" collapse to one; a run at the very start keeps two.
std::string normalize_separators(std::string_view text);

}  // namespace vornu
