// Where --each writes each FILE's result: over the FILE itself, or into a folder
// given with -o under the FILE's name. A compressed FILE's result never goes over the
// compressed file: it takes the plain name the tool gives a lone compressed FILE's
// result.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorrin::cli {

// One target per FILE, in order, or nothing with *problem set to the usage error:
// a FILE of "-" (standard input has no name to write to), a FILE that is a pipe or a
// device without a folder (it cannot be rewritten), a folder that is not one, and two
// results that would land on one file (a FILE named twice, or two FILEs of one name
// written into the folder). plainName gives the name beside a compressed FILE where
// its result goes.
std::optional<std::vector<std::string>> CascadeTargets(
    const std::vector<std::string>& files, const std::optional<std::string>& folder,
    const std::function<std::string(const std::string&)>& plainName, std::string* problem);

}  // namespace quorrin::cli
