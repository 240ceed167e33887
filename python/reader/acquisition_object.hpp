// The state and operations behind the Python classes Acquisition and IterEvents.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "acq/parsing/dispatch.hpp"
#include "acq/storage/acquisition.hpp"
#include "acq/storage/event_cursor.hpp"

namespace reader {

namespace nb = nanobind;

// Why an event could not be delivered: it could not be read, or not be parsed.
using ReadFailure = std::variant<acq::AcquisitionError, acq::ParsingError>;

// Raises the Python exception of `failure`.
[[noreturn]] void raise_read_failure(const ReadFailure& failure);

// The message of that exception.
std::string read_failure_message(const ReadFailure& failure);

// An opened acquisition: the handle, its parameters and its metadata as a Python object.
// Immutable after construction; copies share the parser.
class AcquisitionObject {
  public:
    // Opens `root` and reads its metadata, raising the reader's exceptions on failure.
    static AcquisitionObject open(const std::filesystem::path& root);

    const acq::Acquisition& handle() const { return handle_; }
    const acq::Params& params() const { return params_; }

    // A cursor over the events that shares what copies of this object learned of where the
    // chunks start, so that reading event i costs the same wherever it lies.
    acq::EventCursor cursor() const { return acq::EventCursor(handle_.path(), chunk_starts_); }
    const nb::object& metadata() const { return metadata_; }

    std::uint64_t chunk_count() const;
    nb::object path() const;
    nb::object name() const;
    nb::object params_object() const;

    // The decoded auxiliary file of `kind`, or None when the acquisition has none.
    nb::object misc_data(acq::MiscDataKind kind) const;

    std::uint64_t len() const;
    nb::dict raw_event(std::uint64_t index) const;
    nb::dict parsed_event(std::uint64_t index) const;

    // The events among `count` from `first` on that do not read or parse, each as (number,
    // whether it was read so the parser refused it, the message its exception would carry).
    // Parses without the interpreter lock and keeps no event, so checking a whole acquisition
    // runs at the disk's rate in bounded memory.
    std::vector<std::tuple<std::uint64_t, bool, std::string>> parse_failures(
        std::uint64_t first, std::uint64_t count) const;

    // acq[index] for an int, acq[start:stop:step] for a slice.
    nb::object item(nb::handle index_or_slice) const;

    // Reads and parses event `index` through `cursor`. Touches no Python object, so it may run
    // without the interpreter lock.
    std::expected<acq::ParsedEvent, ReadFailure> read_parsed(acq::EventCursor& cursor,
                                                             std::uint64_t index) const;

    using Parser = std::expected<acq::EventParser, acq::ParsingError>;

    // The parser of the acquisition's family, or UnsupportedModel.
    const Parser& parser() const { return *parser_; }

  private:
    AcquisitionObject(acq::Acquisition handle, acq::Params params, nb::object metadata);

    nb::list slice(nb::handle slice, std::uint64_t count) const;

    acq::Acquisition handle_;
    acq::Params params_;
    nb::object metadata_;
    // The family and its settings, derived once; an unknown model fails on the first parse.
    std::shared_ptr<const Parser> parser_;
    std::shared_ptr<acq::ChunkStarts> chunk_starts_ = std::make_shared<acq::ChunkStarts>();
};

// The state of an IterEvents: the Acquisition object it walks, the next event number and a
// cursor that keeps the current chunk open. Threads that advance the same iterator get
// successive events.
class EventIterator {
  public:
    explicit EventIterator(nb::object acquisition);

    // The next parsed event, or an empty object past the last event and once an event cannot be
    // read or parsed; the latter also issues a RuntimeWarning naming the event and the reason
    // (a later call tries the same event again).
    nb::object next();

  private:
    nb::object acquisition_;
    // Guards the counter and the cursor, which are used without the interpreter lock.
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
    std::uint64_t counter_ = 0;
    acq::EventCursor cursor_;
};

}  // namespace reader
