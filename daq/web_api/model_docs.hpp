// Descriptions of the models the API answers with that live outside the web API (the connection
// records, the device list rows, the debug information) and of raw request bodies. The web API's
// own models describe themselves with their static `doc()`.
#pragma once

#include "daq/web_api/model_doc.hpp"

namespace daq::web_api {

const ModelDoc& connection_info_doc();
const ModelDoc& udp_connection_info_doc();
const ModelDoc& serial_connection_info_doc();
const ModelDoc& d2xx_connection_info_doc();
const ModelDoc& device_list_entry_doc();
// The answer of GET /server/debug-info (the host description inline).
const ModelDoc& system_info_doc();
// The raw bytes of a misc-data upload.
const ModelDoc& misc_data_bytes_doc();

}  // namespace daq::web_api
