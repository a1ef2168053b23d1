// The regular files under a directory and their contents, to tell which files
// a run created, changed or removed.
#pragma once

#include <map>
#include <string>

namespace filetree {

// Path relative to `root` -> content, for every regular file below `root`.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::string& root);

}  // namespace filetree
