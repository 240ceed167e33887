/*
 * Sorts a route table by path once, then answers requests from it. The constructor files a route
 * under its exact path or, for a path ending in the wildcard, under a prefix. A request goes
 * through path lookup, method match and authorization before its handler runs, and an earlier
 * failure ends it there.
 */
#include "daq/web_api/router.hpp"

#include <boost/beast/http/field.hpp>

#include "daq/web_api/responses.hpp"

namespace daq::web_api {

namespace {
constexpr std::string_view kWildcard = "/*rest";

void add(std::vector<std::pair<http::verb, const Route*>>& entries, std::string& allow,
         const Route& route) {
    entries.emplace_back(route.method, &route);
    if (!allow.empty())
        allow += ',';
    allow += std::string(http::to_string(route.method));
}
}  // namespace

// Entries point into routes_, so that vector must not change once the loop has begun.
Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {
    for (const auto& route : routes_) {
        if (route.path.ends_with(kWildcard)) {
            auto prefix = route.path.substr(0, route.path.size() - kWildcard.size() + 1);
            auto it = std::find_if(prefixes_.begin(), prefixes_.end(),
                                   [&](const auto& p) { return p.first == prefix; });
            if (it == prefixes_.end())
                it = prefixes_.insert(prefixes_.end(), {prefix, {}});
            add(it->second.entries, it->second.allow, route);
        } else {
            auto& methods = exact_[route.path];
            add(methods.entries, methods.allow, route);
        }
    }
}

const Router::Methods* Router::find(std::string_view path) const {
    if (auto it = exact_.find(std::string(path)); it != exact_.end())
        return &it->second;
    // The first matching prefix in table order wins, so longer ones must be listed earlier.
    // "/files/" alone does not match, as something must follow the slash.
    for (const auto& [prefix, methods] : prefixes_)
        if (path.starts_with(prefix) && path.size() > prefix.size())
            return &methods;
    return nullptr;
}

boost::asio::awaitable<Response> Router::handle(const Request& request, const ServerState& state,
                                                std::string_view client) const {
    auto target = split_target(std::string_view(request.target().data(), request.target().size()));
    const Methods* methods = find(target.path);
    if (!methods)
        co_return empty_response(http::status::not_found);
    for (const auto& [verb, route] : methods->entries) {
        if (verb != request.method())
            continue;
        RequestContext context{request, target.path, target.query, state, client};
        std::string token_name;
        if (state.access && route->role != auth::Role::open) {
            auto authorizing = state.access->authorize(request, route->role, client);
            auto identity = co_await std::move(authorizing);
            if (!identity)
                co_return std::move(identity.error());
            // Kept outside the block because the handler still needs the name through context.
            token_name = std::move(identity->name);
            context.token = token_name;
        }
        co_return co_await route->handler(context);
    }
    Response refused = empty_response(http::status::method_not_allowed);
    refused.set(http::field::allow, methods->allow);
    co_return refused;
}

}  // namespace daq::web_api
