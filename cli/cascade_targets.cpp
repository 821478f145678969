#include "cascade_targets.h"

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
  // By where the writes would land, so that a.txt and ./a.txt are one file.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (targets[i] == targets[j] || platform::SameTarget(targets[i], targets[j])) {
        *problem = "--each would write the results of " + files[j] + " and " + files[i] +
                   " to one file: " + targets[i];
        return std::nullopt;
      }
    }
  }
  return targets;
}

}  // namespace quorrin::cli
