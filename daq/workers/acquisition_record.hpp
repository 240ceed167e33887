// The record a recording keeps in its acquisition's directory, record.json:
//   {"format": 1, "server": {"version", "host"},
//    "periods": [{"start", "end", "ended": "clean" | "running" | "interrupted", "connection",
//                 "data_format": {"model", "events", "answers"},
//                 "chunks": [{"number", "events"}], "counters": <as GET /server/stats>,
//                 "board_commands": [{"time", "client", "token", "kind", "packages",
//                                     "answers"}],
//                 "board_commands_omitted"}],
//    "periods_omitted"}
// One period per time the acquisition was the output. The storager thread begins a period when
// the recording starts, rewrites the whole file (atomically and durably) every few seconds and
// ends the period "clean" when the recording ends; a period still "running" when the
// acquisition is chosen again was cut short by a crash and becomes "interrupted". Used by one
// thread.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "acq/storage/acquisition.hpp"
#include "daq/workers/pipeline_stats.hpp"
#include "daq/workers/record_context.hpp"
#include "logging/log.hpp"

namespace daq::workers {

inline constexpr int kRecordFormat = 1;
// A record keeps this many periods, the latest; the earlier ones are only counted.
inline constexpr std::size_t kMaxRecordedPeriods = 100;
// How stale the record of a running recording may become.
inline constexpr std::chrono::seconds kRecordInterval{2};

class AcquisitionRecord {
  public:
    using Clock = std::chrono::steady_clock;

    // Begins a period in the record of `acquisition` and writes it. A record that cannot be
    // parsed is kept beside as record.json.damaged and a new one begins.
    AcquisitionRecord(acq::Acquisition acquisition, SharedRecordContext context,
                      const PipelineStats& stats, const logging::Span& span, Clock::time_point now);
    // Ends the period, if `finish` was not called.
    ~AcquisitionRecord();
    AcquisitionRecord(const AcquisitionRecord&) = delete;
    AcquisitionRecord& operator=(const AcquisitionRecord&) = delete;

    // Chunk `number` holds `events` events of this period (so far).
    void set_chunk_events(std::uint64_t number, std::uint64_t events);

    bool due(Clock::time_point now) const { return now - last_write_ >= kRecordInterval; }
    // Writes the record as it stands, the period still running.
    void write(Clock::time_point now);
    // Ends the period "clean" and writes the record for the last time.
    void finish();
    // Ends the period without writing: the acquisition's directory is gone.
    void abandon();

  private:
    void load();
    boost::json::object period(const char* ended) const;
    void store(const char* ended);

    acq::Acquisition acquisition_;
    SharedRecordContext context_;
    const PipelineStats& stats_;
    const logging::Span& span_;
    std::shared_ptr<CommandLog> commands_;
    PipelineCounts before_;
    std::string start_;
    boost::json::value connection_;
    boost::json::value data_format_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks_;  // number, events
    boost::json::object document_;  // the record with the periods before this one
    std::string failure_;           // the last write failure logged
    Clock::time_point last_write_;
    bool finished_ = false;
};

}  // namespace daq::workers
