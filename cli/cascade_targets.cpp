#include "cascade_targets.h"

#include <algorithm>
#include <utility>

#include "compressed_input.h"
#include "file_list.h"
#include "platform.h"

namespace quorrin::cli {
namespace {

std::string NameOf(const std::string& path) {
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

// folder/name, with one separator between them however the folder was written.
std::string InFolder(std::string folder, const std::string& name) {
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == kPathSeparator)) {
    folder.pop_back();
  }
  if (folder.back() != '/' && folder.back() != kPathSeparator) folder += kPathSeparator;
  return folder + name;
}

}  // namespace

std::optional<std::vector<std::string>> CascadeTargets(
    const std::vector<std::string>& files, const std::optional<std::string>& folder,
    const std::function<std::string(const std::string&)>& plainName, std::string* problem) {
  if (folder && platform::KindOf(*folder) != platform::PathKind::kFolder) {
    *problem = "with --each, -o names the folder the results go to, and " + *folder +
               " is no folder";
    return std::nullopt;
  }
  std::vector<std::string> targets;
  for (const std::string& file : files) {
    if (file == "-") {
      *problem = "--each needs files to write to, not '-'";
      return std::nullopt;
    }
    if (!folder && platform::KindOf(file) == platform::PathKind::kOther) {
      *problem = "--each cannot rewrite " + file +
                 ", which is not a regular file (-o DIR writes the results there)";
      return std::nullopt;
    }
    const std::string result = IsCompressedFile(file) ? plainName(file) : file;
    targets.push_back(folder ? InFolder(*folder, NameOf(result)) : result);
  }
  // By where the writes would land, so that a.txt and ./a.txt are one file: the keys
  // sorted, so that thousands of files are not compared in pairs. The pair named is
  // the one a comparison in order would meet first: the earliest file whose result
  // an earlier file's takes, with the first of those.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) keys.emplace_back(platform::TargetKey(targets[i]), i);
  std::sort(keys.begin(), keys.end());
  std::size_t first = 0, second = targets.size();
  for (std::size_t k = 1; k < keys.size(); ++k) {
    // The key's first two files in order: sorted by index within the key.
    if (keys[k].first == keys[k - 1].first && (k < 2 || keys[k - 2].first != keys[k].first) &&
        keys[k].second < second) {
      first = keys[k - 1].second;
      second = keys[k].second;
    }
  }
  if (second < targets.size()) {
    *problem = "--each would write the results of " + files[first] + " and " + files[second] +
               " to one file: " + targets[second];
    return std::nullopt;
  }
  return targets;
}

}  // namespace quorrin::cli
