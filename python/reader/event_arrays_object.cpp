/*
 * Reads a range of events into numpy arrays for Python. read_arrays() converts its arguments under
 * the interpreter lock, then releases the lock while events are counted, parsed and stored. No
 * Python exception may be raised in that stretch, so it reports trouble as a Failure value, which
 * raise_failure() translates once the lock is held again. On success to_python() passes the memory
 * block to a capsule shared by the arrays.
 */
#include "reader/event_arrays_object.hpp"

#include <nanobind/ndarray.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "acq/arrays/event_arrays.hpp"
#include "acq/calibration/stored_pedestals.hpp"
#include "reader/arguments.hpp"
#include "reader/errors.hpp"

namespace reader {
namespace {

// A numpy array over `values`, kept alive by `owner`, the capsule that frees the block.
template <typename T>
nb::object numpy_array(const T* values, std::initializer_list<std::size_t> shape,
                       nb::handle owner) {
    // The const is cast away so that the arrays are writable in Python.
    return nb::ndarray<nb::numpy, T>(const_cast<T*>(values), shape, owner).cast();
}

// numpy comes with the extra "arrays"; without it, the ImportError says how to install it.
void require_numpy() {
    // Only an ImportError is reworded, with the original chained as its cause; other errors raised
    // while numpy loads pass through unchanged.
    try {
        nb::module_::import_("numpy");
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ImportError))
            throw;
        nb::raise_from(error, PyExc_ImportError,
                       "Acquisition.read_arrays needs numpy: pip install 'veskdaq[arrays]'");
    }
}

// An absent shape stays empty, which leaves the choice to the reading code. A given one is taken
// by position: (2, 5, 1) means 2 channels, 5 samples and 1 window.
std::optional<acq::ArrayShape> shape_argument(const std::optional<nb::tuple>& shape) {
    if (!shape)
        return std::nullopt;
    if (shape->size() != 3)
        argument_type_error("shape", "expected (channels, samples, windows)");
    acq::ArrayShape result;
    std::size_t* fields[] = {&result.channels, &result.samples, &result.windows};
    for (std::size_t k = 0; k < 3; ++k) {
        nb::handle value = (*shape)[k];
        if (!PyLong_Check(value.ptr()))
            argument_type_error("shape", "expected (channels, samples, windows) as ints");
        // Read as signed so that -1 is reported as negative; converted straight to size_t it would
        // become a huge length.
        std::int64_t number = nb::cast<std::int64_t>(value);
        if (number < 0)
            raise(PyExc_ValueError, "argument 'shape': lengths must not be negative");
        *fields[k] = static_cast<std::size_t>(number);
    }
    return result;
}

// Everything that can stop read_arrays before it reads an event.
using Failure = std::variant<std::monostate, acq::AcquisitionError, acq::ParsingError,
                             std::string /*pedestals*/, acq::ArraysTooLarge>;

// Must not be called with an empty Failure: the last std::get would then throw
// std::bad_variant_access.
[[noreturn]] void raise_failure(const Failure& failure) {
    if (const auto* error = std::get_if<acq::AcquisitionError>(&failure))
        raise_acquisition_error(*error);
    if (const auto* error = std::get_if<acq::ParsingError>(&failure))
        raise_parsing_error(*error);
    if (const auto* reason = std::get_if<std::string>(&failure))
        raise(PyExc_ValueError, "Cannot correct pedestals: " + *reason);
    const auto& large = std::get<acq::ArraysTooLarge>(failure);
    // SIZE_MAX is not printed as a byte count; the message then says only that the arrays are too
    // large.
    raise(PyExc_MemoryError, large.bytes == SIZE_MAX
                                 ? std::string("the arrays of the requested events are too large")
                                 : "the arrays of the requested events need " +
                                       std::to_string(large.bytes) + " bytes");
}

EventArraysObject to_python(acq::EventArrays& arrays) {
    const acq::ArrayShape& shape = arrays.shape();
    const std::size_t n = arrays.count();
    // From here the capsule owns the block and frees it when the last array over it is gone, so
    // keeping even one small array keeps the whole block in memory.
    nb::capsule owner(arrays.release_memory(), [](void* block) noexcept { std::free(block); });
    EventArraysObject result;
    result.events = numpy_array(arrays.events(), {n}, owner);
    result.data = numpy_array(arrays.data(), {n, shape.channels, shape.samples}, owner);
    result.time = numpy_array(arrays.time(), {n, shape.channels, shape.samples}, owner);
    result.window_labels =
        numpy_array(arrays.window_labels(), {n, shape.channels, shape.windows}, owner);
    result.timing = arrays.has_timing()
                        ? numpy_array(arrays.timing(), {n, shape.channels, shape.windows}, owner)
                        : nb::none();
    // The texts are passed with explicit lengths, so they need no terminating NUL.
    for (const acq::SkippedEvent& skipped : arrays.skipped())
        result.skipped.append(nb::make_tuple(
            skipped.number, nb::str(skipped.reason_name().data(), skipped.reason_name().size()),
            nb::str(skipped.detail.data(), skipped.detail.size())));
    return result;
}

}  // namespace

// The order is that of the struct's fields, because from_state() fills them by position. Changing
// it breaks existing pickles.
nb::tuple EventArraysObject::state() const {
    return nb::make_tuple(events, data, window_labels, time, timing, skipped);
}

EventArraysObject EventArraysObject::from_state(const nb::tuple& state) {
    if (state.size() != 6)
        raise(PyExc_ValueError, "not the state of an EventArrays");
    return {state[0], state[1], state[2], state[3], state[4], nb::list(state[5])};
}

EventArraysObject read_arrays(const AcquisitionObject& acquisition, nb::handle start_value,
                              nb::handle stop_value, bool pedestals,
                              std::optional<nb::tuple> shape) {
    require_numpy();
    // The bounds are converted here because touching Python objects needs the lock that is
    // released below.
    const std::uint64_t start = bound_argument(start_value.ptr(), "start");
    const std::optional<std::uint64_t> stop =
        stop_value.is_none() ? std::nullopt
                             : std::optional(bound_argument(stop_value.ptr(), "stop"));
    acq::ArrayRequest request;
    request.shape = shape_argument(shape);
    Failure failure;
    // Declared outside the unlocked block because to_python() needs the result after the lock is
    // back.
    std::expected<acq::EventArrays, acq::ArraysTooLarge> arrays;
    {
        nb::gil_scoped_release unlocked;
        // Called on the spot, so that each early return leaves just this lambda and the lock is
        // retaken before anything is raised.
        failure = [&]() -> Failure {
            auto count = acquisition.handle().len();
            if (!count)
                return count.error();
            // Slice rules: the range is clamped to the events there are.
            request.stop = stop ? std::min(*stop, *count) : *count;
            // Clamped to the stop and not to the count, so start <= stop holds. With 10 events, 8
            // and 20 give [8, 10), while 7 and 3 give the empty range [3, 3).
            request.start = std::min(start, request.stop);
            const auto& parser = acquisition.parser();
            if (!parser)
                return parser.error();
            acq::Corrections corrections(acquisition.params());
            if (pedestals) {
                // There are two levels: the outer result fails when the pedestals cannot be had,
                // the inner one is empty when the file holds None. Both stop the call, whereas
                // export_csv carries on uncorrected.
                auto table = acq::stored_pedestals(acquisition.handle());
                if (!table)
                    return table.error().reason;
                if (!*table)
                    return std::string("the pedestals calibration holds None");
                corrections = std::move(corrections).with_pedestals(std::move(*table));
            }
            acq::EventCursor cursor = acquisition.cursor();
            arrays = acq::read_event_arrays(cursor, *parser, corrections, request);
            if (!arrays)
                return arrays.error();
            // An empty Failure means success, and it is returned only once `arrays` holds a value,
            // so the dereference at the end is valid.
            return {};
        }();
    }
    if (!std::holds_alternative<std::monostate>(failure))
        raise_failure(failure);
    return to_python(*arrays);
}

}  // namespace reader
