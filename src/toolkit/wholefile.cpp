#include "toolkit/wholefile.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "toolkit/stopsignal.hpp"

namespace textio {

namespace fs = std::filesystem;

Resolved resolve_links(const std::string& name)
{
    constexpr int max_links = 40;
    std::error_code e;
    const fs::path abs = fs::absolute(fs::path(name), e);
    if (e) return {fs::path(name).lexically_normal().string(), false};
    // The components still to walk, last one first.
    std::vector<fs::path> rest;
    auto push = [&rest](const fs::path& p) {
        const fs::path r = p.relative_path();
        std::vector<fs::path> c(r.begin(), r.end());
        rest.insert(rest.end(), c.rbegin(), c.rend());
    };
    push(abs);
    fs::path done = abs.root_path();
    int links = 0;
    while (!rest.empty()) {
        const fs::path c = rest.back();
        rest.pop_back();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            done = done.parent_path();
            continue;
        }
        const fs::path next = done / c;
        if (!fs::is_symlink(fs::symlink_status(next, e))) {
            done = next;
            continue;
        }
        const fs::path target = fs::read_symlink(next, e);
        if (e) {
            done = next;
            continue;
        }
        if (++links > max_links) return {abs.lexically_normal().string(), true};
        // The target replaces the link; a relative one starts at the link's directory.
        push(target);
        if (target.is_absolute()) done = target.root_path();
    }
    return {done.string(), false};
}

WholeFile::WholeFile(const std::string& path) : path_(trim(path))
{
    const Resolved r = resolve_links(path_);
    target_ = r.loop || r.path.empty() ? path_ : r.path;
    const fs::path t(target_);
    part_ = (t.parent_path() / ("." + t.filename().string() + ".part")).string();
    try {
        f_ = std::make_unique<OutFile>(part_, OutFile::create);
    } catch (const RunError& err) {
        // The message names the file the caller asked for.
        std::string m = err.what();
        for (std::size_t p; (p = m.find(part_)) != std::string::npos;) m.replace(p, part_.size(), path_);
        throw RunError(err.status, m);
    }
    // Named in a stop report as the field file, not as its temporary.
    stopsignal::closed(f_.get());
    stopsignal::opened(this, stopsignal::Output::field, path_);
    // Removed by a second signal that ends the program at once.
    stopsignal::set_temporary(part_);
}

WholeFile::~WholeFile()
{
    stopsignal::closed(this);
    if (!f_) return;
    f_.reset();
    std::error_code e;
    fs::remove(part_, e);
    stopsignal::clear_temporary();
}

void WholeFile::commit()
{
    f_->flush();
    f_.reset();
    std::error_code e;
    fs::rename(part_, target_, e);
    stopsignal::clear_temporary();
    if (e) {
        fs::remove(part_, e);
        input_error(path_, 0, "cannot be written (the renaming of its completed temporary failed)");
    }
    stopsignal::closed(this);
}

}  // namespace textio
