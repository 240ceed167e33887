/*
 * Builds the Python dicts that represent one event, either parsed into lists per channel or as raw
 * bytes with its number. parsed_event_object nests the helpers: channel_lists makes the outer
 * list, number_list each inner one, and the number overload for the sample type makes each item. A
 * failed C API call in the helpers throws nb::python_error with the Python error that is pending.
 * The interpreter lock must be held.
 */
#include "reader/event_objects.hpp"

#include <vector>

namespace reader {
namespace {

// Interned keys, made once: dict insertion then only hashes a cached string.
struct Keys {
    PyObject* data = PyUnicode_InternFromString("data");
    PyObject* window_labels = PyUnicode_InternFromString("window_labels");
    PyObject* time = PyUnicode_InternFromString("time");
    PyObject* timing = PyUnicode_InternFromString("timing");
    PyObject* rawdata = PyUnicode_InternFromString("rawdata");
    PyObject* pkg_num = PyUnicode_InternFromString("pkg_num");
    PyObject* event_num = PyUnicode_InternFromString("event_num");
};

// Kept for the life of the process; the strings are never released.
const Keys& keys() {
    static const Keys* made = new Keys();
    return *made;
}

// Widening to double is exact, so the Python value shows the float's own rounding: 0.1f appears as
// 0.10000000149011612.
PyObject* number(float value) {
    return PyFloat_FromDouble(value);
}
PyObject* number(std::uint16_t value) {
    return PyLong_FromLong(value);
}
// Goes through unsigned long because long has 32 bits on some platforms, where 4294967295 would
// not fit.
PyObject* number(std::uint32_t value) {
    return PyLong_FromUnsignedLong(value);
}

// A list of Python numbers, built directly with the C API: this is the hot loop of reading
// events, one object per sample.
template <typename T>
nb::object number_list(const std::vector<T>& values) {
    nb::object list = nb::steal(PyList_New(std::ssize(values)));
    if (!list.is_valid())
        throw nb::python_error();
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = number(values[i]);
        // The slots not yet filled are null, which list deallocation tolerates, so `list` can be
        // dropped half built.
        if (!item)
            throw nb::python_error();
        // PyList_SET_ITEM steals the reference to `item`, so it is not released here. It also
        // skips the checks of PyList_SetItem, which is fine only for a new list with empty slots.
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// One list of numbers per channel.
template <typename T>
nb::object channel_lists(const std::vector<std::vector<T>>& channels) {
    nb::object outer = nb::steal(PyList_New(std::ssize(channels)));
    if (!outer.is_valid())
        throw nb::python_error();
    for (std::size_t c = 0; c < channels.size(); ++c)
        PyList_SET_ITEM(outer.ptr(), static_cast<Py_ssize_t>(c),
                        number_list(channels[c]).release().ptr());
    return outer;
}

// PyDict_SetItem takes its own references, so the shared key and the caller's value keep their
// owners.
void set_item(nb::dict& dict, PyObject* key, const nb::object& value) {
    if (PyDict_SetItem(dict.ptr(), key, value.ptr()) != 0)
        throw nb::python_error();
}

}  // namespace

nb::dict parsed_event_object(const acq::ParsedEvent& event) {
    const Keys& k = keys();
    const acq::ChannelLists& lists = acq::channel_lists(event);
    nb::dict result;
    set_item(result, k.data, channel_lists(lists.data));
    set_item(result, k.window_labels, channel_lists(lists.window_labels));
    set_item(result, k.time, channel_lists(lists.time));
    // Null for other event types; "timing" is then set to None, so the key is present in either
    // case.
    const auto* falun = std::get_if<acq::Falunv1Event>(&event);
    set_item(result, k.timing, falun ? channel_lists(falun->timing) : nb::none());
    return result;
}

nb::dict raw_event_object(std::span<const std::uint8_t> bytes, std::uint64_t index) {
    const Keys& k = keys();
    nb::dict result;
    set_item(result, k.rawdata,
             nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // One int object serves both keys, since the two numbers are the same here.
    nb::object number = nb::int_(index);
    set_item(result, k.pkg_num, number);
    set_item(result, k.event_num, number);
    return result;
}

}  // namespace reader
