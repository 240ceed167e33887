// The acquisition-name rule is written once, in acq/storage/acquisition_names.hpp, for the HTTP
// layer and the storage worker alike; the HTTP layer knows it under these names.
#pragma once

#include "acq/storage/acquisition_names.hpp"

namespace daq::web_api {

using acq::is_unsafe_name;
using acq::NameRefusal;
using acq::resolve_acquisition_name;
using acq::resolve_existing;

}  // namespace daq::web_api
