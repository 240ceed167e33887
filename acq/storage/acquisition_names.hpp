// Acquisition names from clients, resolved under the output directory. A name is a relative
// path of one or more components ("run3", "day1/run3") in well-formed UTF-8; it is refused when
// it is empty, not UTF-8, absolute, has a ".." component, names the output directory itself
// (".", "a/."), or leads (following symbolic links) out of the output directory. Nothing outside
// the output directory is touched while checking. The check gives early, clear refusals; the
// files themselves are reached beneath the held output directory (acquisition_root.hpp), which
// keeps them inside it even when the tree changes after the check.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace acq {

enum class [[nodiscard]] NameRefusal{
    Unsafe,      // empty, not UTF-8, absolute, a ".." component, or the output directory itself
    LeadsOut,    // resolves outside the output directory (a symbolic link on the way)
    Unresolved,  // the file system could not be asked (only reported by `resolve_existing`)
};

// root/name for a name that passes the textual rules and whose existing part resolves inside
// root; the path keeps the name's own components (symbolic links inside root are kept), so
// callers see the acquisition under the name they were given.
std::expected<std::filesystem::path, NameRefusal> resolve_acquisition_name(
    const std::filesystem::path& root, std::string_view name);

// The canonical path of an existing root/name; Unresolved when it does not exist or cannot be
// resolved, LeadsOut when it lies outside root or is root itself.
std::expected<std::filesystem::path, NameRefusal> resolve_existing(
    const std::filesystem::path& root, std::string_view name);

// True when the text alone refuses the name (empty, not UTF-8, absolute, "..", the root
// itself).
bool is_unsafe_name(std::string_view name);

// A name that passes the textual rules as a relative path below the root, without "."
// components or a trailing separator ("./day1/run3/" gives "day1/run3").
std::filesystem::path relative_name(std::string_view name);

}  // namespace acq
