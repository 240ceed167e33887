// The files the service's pages are made of (the API page with the OpenAPI viewer, the debug
// page with jQuery, Chart.js and its icon), embedded into the library at build time:
// assets.txt lists them, packages.txt pins the packages the third-party files come from.
// Nothing is read from disk or the network at run time, so the pages work without internet.
#pragma once

#include <span>
#include <string_view>

namespace daq::web_assets {

struct Asset {
    std::string_view path;  // served at "/" + path
    std::string_view content_type;
    std::string_view bytes;
};

// Every embedded file, in the order of assets.txt.
std::span<const Asset> all();

// The file served at "/" + `path`, or null.
const Asset* find(std::string_view path);

}  // namespace daq::web_assets
