// The pipeline's counters as GET /server/stats answers them and the acquisition's record
// stores them for each period.
#pragma once

#include <boost/json/object.hpp>

#include "daq/workers/pipeline_stats.hpp"

namespace daq::workers {

// {"received": {"datagrams", "bytes"}, "events_cut", "stored": {"events", "bytes"},
//  "dropped": {"stream_gaps", "datagrams_by_kernel", "datagrams_truncated", "bytes": {<reason>},
//  "events": {<reason>}}, "in_flight": {"bytes", "limit"}}
boost::json::object pipeline_stats_json(const PipelineCounts& counts, const PipelineStats& stats);

}  // namespace daq::workers
