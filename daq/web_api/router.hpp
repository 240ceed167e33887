// Dispatches requests by path and method. An unknown path gets 404 with an empty body; a known
// path with another method gets 405 (with an Allow header). Built once per service from the
// route table and shared read-only by every connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daq/web_api/route.hpp"

namespace daq::web_api {

class Router {
  public:
    explicit Router(std::vector<Route> routes);

    boost::asio::awaitable<Response> handle(const Request& request, const ServerState& state,
                                            std::string_view client = {}) const;

    const std::vector<Route>& routes() const { return routes_; }

  private:
    struct Methods {
        std::vector<std::pair<http::verb, const Route*>> entries;
        std::string allow;  // "GET,PUT"
    };
    const Methods* find(std::string_view path) const;

    std::vector<Route> routes_;
    std::unordered_map<std::string, Methods> exact_;
    std::vector<std::pair<std::string, Methods>> prefixes_;
};

}  // namespace daq::web_api
