// JSON values as the answers carry them: compact, with floating-point numbers written as people
// read them (`100.0`, `73.68421173095703`) rather than in exponent form (`1E2`).
#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace daq::web_api {

// The shortest text that reads back as the same double, with ".0" on whole numbers; a number
// that is not finite (which JSON cannot carry) is written as null.
std::string json_text(const boost::json::value& value);

}  // namespace daq::web_api
