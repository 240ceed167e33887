/*
 * Finds an embedded file by a linear scan for the exact path, given without the leading slash, and
 * returns null when none matches.
 */
#include "daq/web_assets/web_assets.hpp"

#include <algorithm>

namespace daq::web_assets {

const Asset* find(std::string_view path) {
    auto assets = all();
    auto it = std::find_if(assets.begin(), assets.end(),
                           [&](const Asset& asset) { return asset.path == path; });
    return it == assets.end() ? nullptr : &*it;
}

}  // namespace daq::web_assets
