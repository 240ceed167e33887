#include "acq/storage/acquisition_names.hpp"

#include <algorithm>
#include <system_error>

#include "common/utf8.hpp"

namespace acq {

namespace fs = std::filesystem;

namespace {

// The name as a relative path without "." components or a trailing separator.
fs::path normal_relative(std::string_view name) {
    fs::path path = fs::path(name).lexically_normal();
    if (!path.has_filename() && path.has_parent_path())
        path = path.parent_path();
    return path;
}

// True when `path` lies below `root` (and is not root itself); both canonical.
bool strictly_inside(const fs::path& path, const fs::path& root) {
    auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end() && path_it != path.end();
}

fs::path canonical_root(const fs::path& root) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(root, ec);
    return ec ? fs::absolute(root, ec).lexically_normal() : resolved;
}

}  // namespace

fs::path relative_name(std::string_view name) {
    return normal_relative(name);
}

bool is_unsafe_name(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos || !common::is_utf8(name))
        return true;
    fs::path path(name);
    if (path.has_root_path())
        return true;
    for (const auto& component : path)
        if (component == "..")
            return true;
    fs::path normal = normal_relative(name);
    return normal.empty() || normal == ".";
}

std::expected<fs::path, NameRefusal> resolve_acquisition_name(const fs::path& root,
                                                              std::string_view name) {
    if (is_unsafe_name(name))
        return std::unexpected(NameRefusal::Unsafe);
    const fs::path relative = normal_relative(name);
    const fs::path base = canonical_root(root);
    // Follow the name component by component; symbolic links are resolved where they stand.
    // Once a component does not exist, the rest cannot lead anywhere (no ".." remains).
    fs::path current = base;
    for (const auto& component : relative) {
        current /= component;
        std::error_code ec;
        auto status = fs::symlink_status(current, ec);
        if (ec || !fs::exists(status))
            return root / relative;
        if (!fs::is_symlink(status))
            continue;
        fs::path target = fs::canonical(current, ec);
        if (ec || (target != base && !strictly_inside(target, base)))
            return std::unexpected(NameRefusal::LeadsOut);
        current = target;
    }
    // Every component exists; the whole name must not come back to the root itself.
    if (current == base)
        return std::unexpected(NameRefusal::LeadsOut);
    return root / relative;
}

std::expected<fs::path, NameRefusal> resolve_existing(const fs::path& root, std::string_view name) {
    if (is_unsafe_name(name))
        return std::unexpected(NameRefusal::Unsafe);
    std::error_code ec;
    fs::path resolved = fs::canonical(root / normal_relative(name), ec);
    if (ec)
        return std::unexpected(NameRefusal::Unresolved);
    if (!strictly_inside(resolved, canonical_root(root)))
        return std::unexpected(NameRefusal::LeadsOut);
    return resolved;
}

}  // namespace acq
