/*
 * Opens an acquisition and hands its events to Python, singly, as slices, through an iterator or
 * as a list of failures. Parsed events take one path: a cursor supplies the bytes, read_parsed
 * turns them into an event or a ReadFailure, and the caller builds the Python object or raises.
 * Disk access and parsing run without the interpreter lock, so results are kept in plain C++
 * values and examined for raising only after the lock is held again. Copies of an acquisition
 * share the parser and the known chunk starts.
 */
#include "reader/acquisition_object.hpp"

#include <limits>
#include <string>

#include "reader/errors.hpp"
#include "reader/event_objects.hpp"
#include "reader/metadata_loader.hpp"
#include "reader/misc_data_decoder.hpp"

namespace reader {
namespace {

// A file-system text as Python decodes file names (undecodable bytes become surrogates).
nb::object fs_text(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(text.data(), std::ssize(text));
    if (!decoded)
        throw nb::python_error();
    return nb::steal(decoded);
}

// Unwraps a result or raises its error as a Python exception, so it must be called with the
// interpreter lock held, after the unlocked block has closed.
template <typename T>
T value_or_raise(std::expected<T, acq::AcquisitionError> result) {
    if (!result)
        raise_acquisition_error(result.error());
    return std::move(*result);
}

}  // namespace

// The variant has just two alternatives, so once the first test fails, std::get finds the parsing
// error.
void raise_read_failure(const ReadFailure& failure) {
    if (const auto* error = std::get_if<acq::AcquisitionError>(&failure))
        raise_acquisition_error(*error);
    raise_parsing_error(std::get<acq::ParsingError>(failure));
}

std::string read_failure_message(const ReadFailure& failure) {
    if (const auto* error = std::get_if<acq::AcquisitionError>(&failure))
        return acquisition_error_message(*error);
    return parsing_error_message(std::get<acq::ParsingError>(failure));
}

AcquisitionObject::AcquisitionObject(acq::Acquisition handle, acq::Params params,
                                     nb::object metadata)
    : handle_(std::move(handle)), params_(std::move(params)), metadata_(std::move(metadata)) {
    // Reads the member, since the `params` argument has been moved from by now. A failure is
    // stored, not raised: an acquisition of an unsupported model still opens and gives its
    // metadata and raw events, and read_parsed reports the error.
    parser_ = std::make_shared<const Parser>(acq::EventParser::for_params(params_));
}

AcquisitionObject AcquisitionObject::open(const std::filesystem::path& root) {
    // Declared out here to outlive the unlocked block; the Unknown error is just a starting value
    // that open() overwrites.
    std::expected<acq::Acquisition, acq::AcquisitionError> handle =
        std::unexpected(acq::AcquisitionError(acq::AcquisitionError::Kind::Unknown));
    std::expected<std::string, acq::AcquisitionError> text;
    {
        nb::gil_scoped_release unlocked;
        handle = acq::Acquisition::open(root);
        if (handle)
            text = handle->metadata_str();
    }
    // The handle is checked first: when opening fails, `text` was never assigned and still holds
    // its default, an empty string that looks like success.
    if (!handle)
        raise_acquisition_error(handle.error());
    if (!text)
        raise_acquisition_error(text.error());
    // Metadata that is not UTF-8 text cannot be read as text at all.
    nb::object decoded = nb::steal(PyUnicode_DecodeUTF8(text->data(), std::ssize(*text), nullptr));
    if (!decoded.is_valid()) {
        // The pending UnicodeDecodeError is dropped so that callers see the reader's own access
        // error instead.
        PyErr_Clear();
        raise_acquisition_error(acq::AcquisitionError(acq::AcquisitionError::Kind::AccessError,
                                                      "failed to read metadata"));
    }
    // The Python view of the metadata comes from PyYAML, as safe_load gives it.
    nb::object metadata = load_metadata_object(decoded);
    // The same text is parsed a second time, for the typed parameters. The Python view is loaded
    // before this, so a text that both parsers refuse fails with the loader's exception.
    auto parsed = acq::Metadata::from_yaml(*text);
    if (!parsed)
        raise_metadata_error(parsed.error());
    return AcquisitionObject(std::move(*handle), std::move(parsed->params), std::move(metadata));
}

std::uint64_t AcquisitionObject::chunk_count() const {
    nb::gil_scoped_release unlocked;
    return handle_.chunk_count();
}

nb::object AcquisitionObject::path() const {
    return fs_text(handle_.path().string());
}

nb::object AcquisitionObject::name() const {
    return fs_text(handle_.name());
}

nb::object AcquisitionObject::params_object() const {
    if (!PyDict_Check(metadata_.ptr()))
        raise(PyExc_TypeError, std::string("'") + Py_TYPE(metadata_.ptr())->tp_name +
                                   "' object cannot be converted to 'PyDict'");
    // Returns a borrowed reference, or null both for a missing key and for a failed lookup. Only
    // the latter sets an exception, so KeyError is set here for the former; nb::borrow below then
    // takes a reference of its own.
    PyObject* params = PyDict_GetItemWithError(metadata_.ptr(), nb::str("params").ptr());
    if (!params) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, nb::str("params").ptr());
        throw nb::python_error();
    }
    return nb::borrow(params);
}

nb::object AcquisitionObject::misc_data(acq::MiscDataKind kind) const {
    std::expected<acq::MiscData, acq::AcquisitionError> file;
    {
        nb::gil_scoped_release unlocked;
        file = handle_.misc_data(kind);
    }
    // A missing auxiliary file is an ordinary answer and gives None; other errors raise.
    if (!file && file.error() == acq::AcquisitionError::Kind::NoSuchMiscData)
        return nb::none();
    if (!file)
        raise_acquisition_error(file.error());
    return decode_misc_data(file->data);
}

std::uint64_t AcquisitionObject::len() const {
    std::expected<std::uint64_t, acq::AcquisitionError> count;
    {
        nb::gil_scoped_release unlocked;
        count = cursor().count();
    }
    return value_or_raise(std::move(count));
}

nb::dict AcquisitionObject::raw_event(std::uint64_t index) const {
    std::expected<std::vector<std::uint8_t>, acq::AcquisitionError> bytes;
    {
        nb::gil_scoped_release unlocked;
        bytes = cursor().get(index);
    }
    return raw_event_object(value_or_raise(std::move(bytes)), index);
}

std::expected<acq::ParsedEvent, ReadFailure> AcquisitionObject::read_parsed(
    acq::EventCursor& cursor, std::uint64_t index) const {
    // The bytes are read before the parser is consulted, so an index past the end gives
    // IndexOutOfBounds even when the model is unsupported.
    auto bytes = cursor.view(index);
    if (!bytes)
        return std::unexpected(bytes.error());
    if (!*parser_)
        return std::unexpected(parser_->error());
    auto event = (*parser_)->parse(*bytes);
    if (!event)
        return std::unexpected(event.error());
    return std::move(*event);
}

nb::dict AcquisitionObject::parsed_event(std::uint64_t index) const {
    std::expected<acq::ParsedEvent, ReadFailure> event;
    {
        nb::gil_scoped_release unlocked;
        auto events = cursor();
        event = read_parsed(events, index);
    }
    if (!event)
        raise_read_failure(event.error());
    return parsed_event_object(*event);
}

std::vector<std::tuple<std::uint64_t, bool, std::string>> AcquisitionObject::parse_failures(
    std::uint64_t first, std::uint64_t count) const {
    std::vector<std::tuple<std::uint64_t, bool, std::string>> failures;
    nb::gil_scoped_release unlocked;
    acq::EventCursor events = cursor();
    // Testing the distance from `first` avoids forming first + count: first = 10 and count = 3
    // visit 10, 11 and 12, and a count of 0 visits nothing. A failure is recorded and the loop
    // goes on, so an index past the last event is listed too, with the flag false.
    for (std::uint64_t index = first; index - first < count; ++index) {
        auto event = read_parsed(events, index);
        if (!event)
            failures.emplace_back(index, std::holds_alternative<acq::ParsingError>(event.error()),
                                  read_failure_message(event.error()));
    }
    return failures;
}

nb::object AcquisitionObject::item(nb::handle index_or_slice) const {
    // The length comes first, so an unreadable acquisition fails the same way for every index.
    std::uint64_t count = len();
    if (PySlice_Check(index_or_slice.ptr()))
        return slice(index_or_slice, count);
    if (!PyIndex_Check(index_or_slice.ptr()))
        raise(PyExc_TypeError, "index must be an int or a slice");
    nb::object index = nb::steal(PyNumber_Index(index_or_slice.ptr()));
    if (!index.is_valid())
        throw nb::python_error();
    // Negative numbers do not count from the end.
    nb::int_ zero(0);
    // Negative numbers are sorted out before the conversion, which would fail for them just as it
    // does for numbers that are too large.
    int negative = PyObject_RichCompareBool(index.ptr(), zero.ptr(), Py_LT);
    if (negative < 0)
        throw nb::python_error();
    if (negative)
        raise(PyExc_IndexError, "index out of bounds");
    unsigned long long number = PyLong_AsUnsignedLongLong(index.ptr());
    // The conversion signals failure with the largest unsigned value, which is also a valid
    // result, so the pending exception is what tells them apart.
    if (PyErr_Occurred()) {
        // Larger than any event number.
        PyErr_Clear();
        raise_acquisition_error(acq::AcquisitionError::Kind::IndexOutOfBounds);
    }
    // No comparison with `count` is needed here: a number at or beyond it fails in the read.
    return parsed_event(number);
}

nb::list AcquisitionObject::slice(nb::handle slice, std::uint64_t count) const {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) != 0)
        throw nb::python_error();
    // Capped so that the cast cannot turn a huge count into a negative length.
    auto length = static_cast<Py_ssize_t>(
        std::min<std::uint64_t>(count, std::numeric_limits<Py_ssize_t>::max()));
    // Fits the bounds to the length, and here negative bounds do count from the end: with 10
    // events, [-2:] becomes 8 to 10. For a positive step both results lie within 0 to length, so
    // the test below turns away negative steps. A step of 0 has already failed in PySlice_Unpack.
    PySlice_AdjustIndices(length, &start, &stop, step);
    if (start < 0 || stop < 0 || step < 0)
        raise(PyExc_IndexError, "index out of bounds");
    nb::list events;
    // One cursor serves the whole slice, so neighbouring events can be read from a chunk that is
    // already open.
    acq::EventCursor reader = cursor();
    for (Py_ssize_t index = start; index < stop; index += step) {
        std::expected<acq::ParsedEvent, ReadFailure> event;
        {
            // The lock is released for each event and retaken to build its Python object. The
            // first event that fails raises, and the list gathered so far is discarded.
            nb::gil_scoped_release unlocked;
            event = read_parsed(reader, static_cast<std::uint64_t>(index));
        }
        if (!event)
            raise_read_failure(event.error());
        events.append(parsed_event_object(*event));
        if (stop - index <= step)
            break;  // the next step would pass stop (and might overflow)
    }
    return events;
}

// The cursor is made from the member, which is declared before it and so initialised first.
// Holding the Python object keeps the acquisition alive as long as its iterator.
EventIterator::EventIterator(nb::object acquisition)
    : acquisition_(std::move(acquisition)),
      cursor_(nb::cast<const AcquisitionObject&>(acquisition_).cursor()) {}

nb::object EventIterator::next() {
    const auto& acquisition = nb::cast<const AcquisitionObject&>(acquisition_);
    std::expected<acq::ParsedEvent, ReadFailure> event;
    std::uint64_t number = 0;
    {
        // The lock is taken without the interpreter lock, so waiting for it blocks no one.
        nb::gil_scoped_release unlocked;
        // Declared after `unlocked`, so the mutex is released before the interpreter lock is
        // retaken; no thread waits for the interpreter while holding the mutex.
        std::lock_guard lock(*mutex_);
        // Copied because another thread may advance the counter before the warning below is
        // composed. The counter moves on success alone, so a failed event keeps its number.
        number = counter_;
        event = acquisition.read_parsed(cursor_, number);
        if (event)
            ++counter_;
    }
    if (!event) {
        // Past the last event is the normal end. Any other failure ends the iteration too (callers
        // rely on that), but it must not pass for the end: the events after it are not seen.
        const auto* error = std::get_if<acq::AcquisitionError>(&event.error());
        // A parsing error leaves `error` null and therefore warns, as does a read error other than
        // IndexOutOfBounds.
        if (!error || *error != acq::AcquisitionError::Kind::IndexOutOfBounds)
            warn(PyExc_RuntimeWarning, "iteration stopped at event " + std::to_string(number) +
                                           ": " + read_failure_message(event.error()));
        return nb::object();
    }
    return parsed_event_object(*event);
}

}  // namespace reader
