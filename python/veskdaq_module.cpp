// The Python module `veskdaq_rs`: the acquisition server. Thin bindings over daq::server.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include "daq/logging/log_handler.hpp"
#include "daq/server/server.hpp"
#include "daq/version.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using daq::server::Server;

namespace {

constexpr const char* kStartDoc =
    "Start the server\n\n"
    "Starts the server operations in the background. Blocks until the server is found\n"
    "responsive or `SERVER_BRINGUP_TIMEOUT` is reached, in which case it is stopped and an\n"
    "error is returned.";
constexpr const char* kStopDoc =
    "Stop the server\n\nThe server can be restarted by calling `start` again.";
constexpr const char* kIsRunningDoc =
    "Check if the server is running.\n\n"
    "If previously started, connects to the server to determine whether it is alive.";

void init_server(Server* self, std::pair<std::string, std::uint16_t> addr, std::string output) {
    auto address = Server::parse_address(addr.first, addr.second);
    if (!address)
        throw nb::value_error(address.error().c_str());
    new (self) Server(*address, std::filesystem::path(output));
}

void start(Server& server) {
    std::expected<void, daq::server::StartError> started;
    {
        nb::gil_scoped_release release;
        started = server.start();
    }
    if (started)
        return;
    PyObject* type = started.error().kind == daq::server::StartError::Kind::Logging
                         ? PyExc_OSError
                         : PyExc_TimeoutError;
    PyErr_SetString(type, started.error().display().c_str());
    throw nb::python_error();
}

std::pair<std::string, std::uint16_t> address(const Server& server) {
    const auto& endpoint = server.address();
    return {endpoint.address().to_string(), endpoint.port()};
}

std::string output_directory(const Server& server) {
    const std::string& path = server.output_directory().native();
    if (PyObject* checked =
            PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "strict")) {
        Py_DECREF(checked);
        return path;
    }
    PyErr_Clear();
    throw nb::value_error("path is not valid utf-8");
}

}  // namespace

NB_MODULE(veskdaq_rs, m) {
    m.doc() = "Acquisition server for waveform-digitiser boards.";
    m.attr("__version__") = daq::kVersion;

    nb::class_<Server>(m, "Server",
                       "The acquisition server: an HTTP service on `addr` that records into "
                       "`output`.")
        .def("__init__", &init_server, "addr"_a, "output"_a,
             nb::sig("def __init__(self, addr: tuple[str, int], output: str) -> None"))
        .def("start", &start, nb::sig("def start(self) -> None"), kStartDoc)
        .def("stop", &Server::stop, nb::call_guard<nb::gil_scoped_release>(),
             nb::sig("def stop(self) -> None"), kStopDoc)
        .def("is_running", &Server::is_running, nb::call_guard<nb::gil_scoped_release>(),
             nb::sig("def is_running(self) -> bool"), kIsRunningDoc)
        .def_prop_ro("address", &address, "Get the address of the server.")
        .def_prop_ro("output_directory", &output_directory,
                     "Get the output directory of the server.");

    // The console script's log level: "debug" (the default) or "info"; applies when logging is
    // installed, i.e. before the first start() of the process.
    m.def("_set_log_level", [](const std::string& level) {
        if (level != "debug" && level != "info")
            throw nb::value_error("level must be debug or info");
        logging::set_default_log_level_debug(level == "debug");
    });
}
