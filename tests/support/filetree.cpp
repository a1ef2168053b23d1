#include "support/filetree.hpp"

#include <filesystem>

#include "support/testenv.hpp"

namespace fs = std::filesystem;

namespace filetree {

Tree snapshot(const std::string& root)
{
    Tree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        // A link in a loop is no regular file (nor an error).
        if (std::error_code le; it->is_regular_file(le)) t[fs::relative(it->path(), root).string()] = testenv::read_file(it->path().string());
    return t;
}

}  // namespace filetree
