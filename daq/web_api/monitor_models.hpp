// The models of the /monitor routes: the bins a histogram request asks for, and the JSON of the
// latest event and of the histograms.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <string>

#include "daq/monitor/monitor.hpp"
#include "daq/web_api/extract.hpp"
#include "daq/web_api/model_doc.hpp"

namespace daq::web_api {

// amplitude_bins, amplitude_min, amplitude_max, time_bins, time_min, time_max: all optional.
struct HistogramQuery {
    monitor::BinSettings bins;

    // Fails on a value that is not a number of its kind; the ranges are checked by the handler.
    static std::expected<HistogramQuery, std::string> from_query(const QueryParams& query);
    std::string debug() const;
    static const ModelDoc& doc();
};

// {"event", "cut_at", "pedestal_corrected", "data", "window_labels", "time"}
boost::json::value latest_event_json(const monitor::LatestEvent& event);
const ModelDoc& latest_event_doc();

// {"events", "since", "channels": [{"channel", "amplitude", "peak_time"}, ...]}
boost::json::value histograms_json(const monitor::HistogramsSnapshot& snapshot);
const ModelDoc& histograms_doc();

// {"since"}
boost::json::value histograms_reset_json(double since);
const ModelDoc& histograms_reset_doc();

}  // namespace daq::web_api
