/*
 * Keeps one recording's period in the acquisition's JSON record. Construction loads the earlier
 * periods into `document_`, repairs and trims them, and writes the file with the new period marked
 * "running". Later writes build that period afresh from the chunk list, the pipeline counters and
 * the command log, and append it to a copy of `document_`. `finish` closes the period in the
 * shared context and writes it as "clean"; the destructor does the same unless the period has
 * already been ended.
 */
#include "daq/workers/acquisition_record.hpp"

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <climits>

#include "daq/version.hpp"
#include "daq/workers/pipeline_stats_json.hpp"
#include "logging/debug_form.hpp"

namespace daq::workers {

using logging::Level;

namespace {

constexpr const char* kDamagedRecordName = "record.json.damaged";

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is withheld from the call and stays zero, so the name is terminated even if it
    // was cut to fit.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

boost::json::object server_json() {
    return {{"version", std::string(kVersion)}, {"host", host_name()}};
}

// Marks the periods left running by a server that stopped without ending them; how many.
std::size_t mark_interrupted(boost::json::array& periods) {
    std::size_t marked = 0;
    for (auto& period : periods) {
        auto* object = period.if_object();
        if (!object)
            continue;
        auto* ended = object->if_contains("ended");
        if (ended && ended->is_string() && ended->get_string() == "running") {
            *ended = "interrupted";
            ++marked;
        }
    }
    return marked;
}

}  // namespace

// `stats` and `span` are kept by reference and must outlive the record. The initialisers rely on
// the members' declaration order: `context_` has to be set before `commands_`, and `commands_`
// before `before_`, the baseline later subtracted from the counters.
AcquisitionRecord::AcquisitionRecord(acq::Acquisition acquisition, SharedRecordContext context,
                                     const PipelineStats& stats, const logging::Span& span,
                                     Clock::time_point now)
    : acquisition_(std::move(acquisition)),
      context_(std::move(context)),
      stats_(stats),
      span_(span),
      commands_(context_->current_period()),
      before_(commands_->counts_at_start().value_or(stats.snapshot())),
      start_(utc_now_text()),
      connection_(context_->connection()),
      data_format_(context_->data_format()),
      last_write_(now) {
    // `load` must come first: `store` expects `document_` to hold a "periods" array.
    load();
    store("running");
}

AcquisitionRecord::~AcquisitionRecord() {
    finish();
}

void AcquisitionRecord::load() {
    const std::string name = logging::debug_quote(acquisition_.name());
    auto text = acquisition_.record_str();
    boost::json::value parsed;
    std::string problem;
    // Three outcomes: a read error is a problem, a text is parsed and checked, and no text at all
    // leaves `parsed` null, which begins a new record without a warning.
    if (!text) {
        problem = text.error().cause();
    } else if (*text) {
        boost::system::error_code error;
        parsed = boost::json::parse(**text, error);
        if (error)
            problem = error.message();
        else if (!parsed.is_object() || !parsed.as_object().contains("periods") ||
                 !parsed.as_object().at("periods").is_array())
            problem = "not a record";
    }
    if (!problem.empty()) {
        log_in(span_, Level::Warn,
               "The record of {} could not be read ({}): it is kept as {} and a new record begins",
               name, problem, kDamagedRecordName);
        if (auto directory = acquisition_.directory())
            (void)directory->rename(acq::kRecordFileName, kDamagedRecordName, true);
        // The text may be valid JSON yet not a record, such as an object without "periods";
        // clearing it keeps that object out of `document_`.
        parsed = nullptr;
    }
    if (parsed.is_object())
        document_ = std::move(parsed.as_object());
    document_["format"] = kRecordFormat;
    document_["server"] = server_json();
    if (!document_.contains("periods"))
        document_["periods"] = boost::json::array();
    auto& periods = document_["periods"].as_array();
    if (const std::size_t marked = mark_interrupted(periods); marked > 0)
        log_in(span_, Level::Warn,
               "The last recording into {} was interrupted (the server stopped without ending "
               "it): its record period is marked \"interrupted\"",
               name);
    // Room for the new period within the bound.
    if (periods.size() >= kMaxRecordedPeriods) {
        // One place is freed beyond the excess, for the period `store` appends: with 100 periods 1
        // is dropped, with 130 it is 31, and either way 99 remain.
        const std::size_t drop = periods.size() - kMaxRecordedPeriods + 1;
        periods.erase(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(drop));
        const auto* omitted = document_.if_contains("periods_omitted");
        // The parser yields a signed integer for numbers that fit one and an unsigned one above
        // that, so both are accepted; a missing or other value counts as 0.
        const std::uint64_t before = omitted && omitted->is_uint64()  ? omitted->get_uint64()
                                     : omitted && omitted->is_int64() ? omitted->get_int64()
                                                                      : 0;
        document_["periods_omitted"] = before + drop;
    }
}

// `events` replaces the chunk's earlier count, it is not added: (3, 10), (3, 25), (4, 7) leaves 25
// for chunk 3 and 7 for chunk 4. Just the last entry is compared, so the calls for one chunk have
// to come together.
void AcquisitionRecord::set_chunk_events(std::uint64_t number, std::uint64_t events) {
    if (chunks_.empty() || chunks_.back().first != number)
        chunks_.emplace_back(number, events);
    else
        chunks_.back().second = events;
}

boost::json::object AcquisitionRecord::period(const char* ended) const {
    boost::json::object period;
    period["start"] = start_;
    // Set for a running period too, so after a crash the file still tells when it was last
    // written.
    period["end"] = utc_now_text();
    period["ended"] = ended;
    period["connection"] = connection_;
    period["data_format"] = data_format_;
    boost::json::array chunks;
    for (const auto& [number, events] : chunks_)
        chunks.push_back(boost::json::object{{"number", number}, {"events", events}});
    period["chunks"] = std::move(chunks);
    period["counters"] = pipeline_stats_json(stats_.snapshot().since(before_), stats_);
    auto [commands, omitted] = commands_->snapshot();
    period["board_commands"] = std::move(commands);
    period["board_commands_omitted"] = omitted;
    return period;
}

// The document with this period last, written in place of the old one.
void AcquisitionRecord::store(const char* ended) {
    // A connection or data format chosen during the period is the one it recorded with.
    if (auto connection = context_->connection(); !connection.is_null())
        connection_ = std::move(connection);
    if (auto format = context_->data_format(); !format.is_null())
        data_format_ = std::move(format);
    // Appending to a copy keeps the current period out of `document_`; otherwise every rewrite
    // would add it once more.
    boost::json::object document = document_;
    document["periods"].as_array().push_back(period(ended));
    auto written = acquisition_.set_record(boost::json::serialize(document));
    if (written) {
        if (!failure_.empty())
            log_in(span_, Level::Warn, "The record of {} is written again",
                   logging::debug_quote(acquisition_.name()));
        failure_.clear();
        return;
    }
    // A cause that repeats is logged once, until it changes or a write succeeds and clears
    // `failure_`.
    if (std::string cause = written.error().cause(); cause != failure_) {
        log_in(span_, Level::Error, "Failed to write the record of {}: {}",
               logging::debug_quote(acquisition_.name()), cause);
        failure_ = std::move(cause);
    }
}

void AcquisitionRecord::write(Clock::time_point now) {
    // Taken before the outcome is known, so a failed write is retried after the usual interval,
    // not at the next check of `due`.
    last_write_ = now;
    store("running");
}

void AcquisitionRecord::finish() {
    if (finished_)
        return;
    // This also sets `finished_`, so the destructor does not write again. `commands_` still holds
    // the log, which the last write reads.
    abandon();
    store("clean");
}

void AcquisitionRecord::abandon() {
    finished_ = true;
    context_->end_period(commands_);
}

}  // namespace daq::workers
