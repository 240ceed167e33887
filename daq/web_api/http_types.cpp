/*
 * Cuts a target at its first '?' into views of the caller's own text.
 */
#include "daq/web_api/http_types.hpp"

namespace daq::web_api {

Target split_target(std::string_view target) {
    auto mark = target.find('?');
    if (mark == std::string_view::npos)
        return {target, {}};
    return {target.substr(0, mark), target.substr(mark + 1)};
}

}  // namespace daq::web_api
