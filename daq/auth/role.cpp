/*
 * Maps roles to their names and back through one table, leaving out `open` on the way back.
 */
#include "daq/auth/role.hpp"

#include <array>
#include <utility>

namespace daq::auth {

namespace {
// Rows must follow the enum's order, since role_name indexes by the role's value.
constexpr std::array<std::pair<Role, std::string_view>, 4> kNames{{
    {Role::open, "open"},
    {Role::read, "read"},
    {Role::operate, "operate"},
    {Role::admin, "admin"},
}};
}  // namespace

std::string_view role_name(Role role) {
    return kNames[static_cast<std::size_t>(role)].second;
}

std::optional<Role> parse_token_role(std::string_view name) {
    for (const auto& [role, text] : kNames)
        if (role != Role::open && text == name)
            return role;
    return std::nullopt;
}

}  // namespace daq::auth
