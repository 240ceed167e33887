// What a token may do. Each role includes the ones below it: `admin` may do everything
// `operate` may, which may do everything `read` may. `open` is what a route needs that every
// client may reach without a token (the pages' own files).
#pragma once

#include <optional>
#include <string_view>

namespace daq::auth {

enum class Role { open, read, operate, admin };

// "open", "read", "operate", "admin".
std::string_view role_name(Role role);

// The role a token file or a command line names: "read", "operate" or "admin" ("open" is no
// token's role).
std::optional<Role> parse_token_role(std::string_view name);

// Whether a token of role `held` may use a route that needs `needed`.
constexpr bool allows(Role held, Role needed) {
    return held >= needed;
}

}  // namespace daq::auth
