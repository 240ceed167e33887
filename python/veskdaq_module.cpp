// The Python module `veskdaq_rs`: the acquisition server. Thin bindings over daq::server.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "daq/logging/log_handler.hpp"
#include "daq/metrics/alarm_webhook.hpp"
#include "daq/server/server.hpp"
#include "daq/version.hpp"
#include "daq/web_api/service_limits.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using daq::server::Server;

namespace {

// The defaults named here are written by hand and appear again in the nb::sig text of __init__ as
// plain numbers: 1 GiB is 1073741824 there and 64 MiB is 67108864. A changed default must be
// updated in both texts as well as in its constant.
constexpr const char* kInitDoc =
    "Make a server listening on `addr` (an IP literal and a port; port 0 takes a free one, which\n"
    "`address` gives after `start()`) that records into `output`.\n\n"
    "Keyword arguments bound what a client may do: `max_body_size` is the largest request\n"
    "body in bytes (1 GiB by default; a larger one is refused with 413), `request_timeout` the\n"
    "seconds a client may take to send a request's header, or let a body upload or a\n"
    "response stall (10 by default; a late request is answered 408), and `idle_timeout` the\n"
    "seconds an idle keep-alive connection stays open (60 by default).\n\n"
    "`max_bytes_in_flight` bounds the memory of a recording: the board bytes held between the\n"
    "board and the chunk files (1 GiB by default). What would exceed it is dropped as it\n"
    "arrives and counted in GET /server/stats, so that a board faster than the disk costs\n"
    "events, never unbounded memory.\n\n"
    "`max_event_size` is the largest event in bytes, stop word included (64 MiB by default).\n"
    "A board's bytes that run past it without an event stop word are its garbage: they are\n"
    "dropped up to and including the next event stop word (with the one event that stop word\n"
    "ends), counted as `oversized` in GET /server/stats and logged, so that the events after\n"
    "them are stored whole.\n\n"
    "`durability` says when what is recorded is made durable on the disk: \"periodic\" (the\n"
    "default) syncs the chunk data, then its index, then the acquisition's record at least\n"
    "every second and whenever a chunk is finalised or the output changes, so a power cut\n"
    "loses at most the last second and never leaves an index entry naming bytes that did not\n"
    "reach the disk; \"never\" leaves write-back to the kernel (up to about 30 s by default).\n\n"
    "`direct_io` says how event data reaches the chunk files: \"auto\" (the default) writes it\n"
    "with direct I/O, past the page cache, where the file system takes it (others, tmpfs for\n"
    "one, get the page cache and one log line); \"off\" always goes through the page cache.\n"
    "The files are the same either way.\n\n"
    "`tls_cert` and `tls_key`, given together, are the paths of a PEM certificate chain and its\n"
    "private key: the service then speaks TLS only (1.2 or later), HTTP/2 or HTTP/1.1 as the\n"
    "client chooses by ALPN. A pair that cannot be used raises ValueError; `reload_tls()` reads\n"
    "the files again for later connections.\n\n"
    "`token_file` names a file of tokens (made with `veskdaq-token add`): every request then\n"
    "needs `Authorization: Bearer <secret>` of a token whose role allows the route. Without\n"
    "one, every client may do everything, so `start()` refuses an address other than loopback\n"
    "unless `no_auth` is True (which logs a warning at every start).\n\n"
    "`alarms` sets the alarm rules of GET /server/alarms, a dict with any of the keys\n"
    "\"dropped_seconds\" (events_dropped clears after this long without drops, 10),\n"
    "\"event_rate_min\" and \"event_rate_seconds\" (event_rate_low: fewer events per second\n"
    "than 1 for 30 s while an output is selected; 0 events/s turns it off),\n"
    "\"disk_free_min\" (disk_free_low: fewer free bytes than 1 GiB on the output's file\n"
    "system; 0 turns it off), \"webhook\" (an http:// URL that gets one JSON POST per change)\n"
    "and \"webhook_timeout\" (seconds per post, 5)."
    "\n\n"
    "`monitor` turns live monitoring on (the default) or off: while a data format is set, the\n"
    "server copies at most `monitor_rate` events a second (10 by default, up to 1000) of those\n"
    "it cuts, parses them off the recording path and serves the latest one and peak histograms\n"
    "at GET /monitor/event and GET /monitor/histograms.\n\n"
    "`udp_gro` (on by default) has the kernel hand over a UDP board's datagrams in coalesced\n"
    "runs, which halves the CPU the receive path costs; what is stored is the same. The kernel\n"
    "then drops a run as a whole when its buffer is full and reports one drop for it, so\n"
    "`dropped.datagrams_by_kernel` counts dropped runs; off, it counts single datagrams.";
// The unresponsive case reaches Python as TimeoutError. That class and PermissionError both derive
// from OSError, so `except OSError` catches each kind of failure that start() below translates.
constexpr const char* kStartDoc =
    "Start the server\n\n"
    "Starts the server operations in the background. Blocks until the server is found\n"
    "responsive or 1 second has passed, in which case it is stopped and an\n"
    "error is returned. Raises OSError when the address cannot be bound (the port is taken)\n"
    "or the token file cannot be used, and PermissionError for an address other than\n"
    "loopback without a token file or `no_auth=True`.";
constexpr const char* kStopDoc =
    "Stop the server\n\nThe server can be restarted by calling `start` again.";
constexpr const char* kIsRunningDoc =
    "Check if the server is running.\n\n"
    "If previously started, connects to the server to determine whether it is alive.";

// The timeout is checked by seconds_argument, so zero and negative values raise ValueError and do
// not act as a poll.
constexpr const char* kWaitForShutdownDoc =
    "Wait until the server has been shut down.\n\n"
    "Returns True once a client's `PUT /server/shutdown` or an interrupt signal has stopped the\n"
    "server's workers (or the server is not running), False when `timeout` seconds passed\n"
    "first; without a timeout it waits until then. Ctrl-C interrupts the wait.";

constexpr const char* kReloadTlsDoc =
    "Read the TLS certificate and key files again.\n\n"
    "Connections made from now on use the new pair; those open keep theirs. Raises ValueError\n"
    "when the server does not use TLS or the new pair cannot be used (the old one stays).";

// The Python defaults of max_body_size, request_timeout and idle_timeout are taken from this
// object when the class is registered, so they follow the C++ defaults by themselves.
constexpr daq::web_api::ServiceLimits kDefaultLimits;

// The alarm settings of a dict with the keys of kInitDoc; a ValueError for anything else.
daq::metrics::AlarmSettings alarm_settings(const std::optional<nb::dict>& given) {
    // Starts from the built-in rules; a key that the dict leaves out keeps its default, and no
    // dict at all gives the defaults unchanged.
    daq::metrics::AlarmSettings settings;
    if (!given)
        return settings;
    for (auto [key, value] : *given) {
        const std::string name = nb::cast<std::string>(key);
        // Values are converted to the type of their field: seconds and rates to double, free bytes
        // to an unsigned 64-bit integer. Only the webhook accepts None, which becomes the empty
        // string and so skips the URL check below. An unknown key is refused, so a misspelt rule
        // does not go unnoticed.
        if (name == "dropped_seconds")
            settings.dropped_seconds = nb::cast<double>(value);
        else if (name == "event_rate_min")
            settings.event_rate_min = nb::cast<double>(value);
        else if (name == "event_rate_seconds")
            settings.event_rate_seconds = nb::cast<double>(value);
        else if (name == "disk_free_min")
            settings.disk_free_min_bytes = nb::cast<std::uint64_t>(value);
        else if (name == "webhook")
            settings.webhook = value.is_none() ? "" : nb::cast<std::string>(value);
        else if (name == "webhook_timeout")
            settings.webhook_timeout_seconds = nb::cast<double>(value);
        else
            throw nb::value_error(
                (std::string("unknown alarm setting ") + nb::repr(key).c_str()).c_str());
    }
    // The check comes after the loop so that the settings are judged as a whole, whatever order
    // the dict lists them in.
    if (auto invalid = settings.invalid())
        throw nb::value_error(invalid->c_str());
    // The URL is parsed here only to report a bad one while the server is being made. The parsed
    // result is dropped, and the settings keep the text.
    if (!settings.webhook.empty())
        if (auto url = daq::metrics::parse_webhook_url(settings.webhook); !url)
            throw nb::value_error(url.error().c_str());
    return settings;
}

// Seconds from Python as a duration; positive and finite, or a ValueError naming `what`.
std::chrono::steady_clock::duration seconds_argument(double seconds, const char* what) {
    // The negated comparison also refuses NaN, for which every ordering test is false. The upper
    // limit refuses infinity and keeps the conversion in range: with nanosecond ticks, 1e9 seconds
    // is 1e18 ticks, below the 64-bit limit of about 9.2e18.
    if (!(seconds > 0) || seconds > 1e9)
        throw nb::value_error(
            (std::string(what) + " must be a positive number of seconds").c_str());
    // The fractional seconds are scaled to the clock's whole ticks, so 2.5 becomes 2500000000 on a
    // clock that counts nanoseconds.
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

// The inverse of seconds_argument, used to show the C++ default timeouts as Python floats.
double to_seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Checks and converts the arguments before the Server is built, so that a bad one raises
// ValueError with nothing to undo. Only the TLS pair is tried afterwards, because that takes a
// finished Server. The parameter order must match the argument list in the class binding.
void init_server(Server* self, std::pair<std::string, std::uint16_t> addr, std::string output,
                 std::uint64_t max_body_size, double request_timeout, double idle_timeout,
                 std::uint64_t max_bytes_in_flight, std::size_t max_event_size,
                 std::string durability, std::string direct_io, std::optional<std::string> tls_cert,
                 std::optional<std::string> tls_key, std::optional<std::string> token_file,
                 bool no_auth, std::optional<nb::dict> alarms, bool monitor, double monitor_rate,
                 bool udp_gro) {
    auto address = Server::parse_address(addr.first, addr.second);
    if (!address)
        throw nb::value_error(address.error().c_str());
    // A negative int does not get this far, since nanobind refuses to convert it to an unsigned
    // type. Zero does, and so it is tested here and for the two limits that follow.
    if (max_body_size == 0)
        throw nb::value_error("max_body_size must be positive");
    if (max_bytes_in_flight == 0)
        throw nb::value_error("max_bytes_in_flight must be positive");
    if (max_event_size == 0)
        throw nb::value_error("max_event_size must be positive");
    // The text is translated to a policy value here, so a misspelling fails when the server is
    // made and not once a recording runs.
    auto policy = daq::workers::storager::parse_durability(durability);
    if (!policy)
        throw nb::value_error("durability must be \"periodic\" or \"never\"");
    auto direct = daq::workers::storager::parse_direct_io(direct_io);
    if (!direct)
        throw nb::value_error("direct_io must be \"auto\" or \"off\"");
    // Written as a negated range so that NaN is refused too. The 1000 in the message is plain text
    // and has to follow kMaxSampleRate.
    if (!(monitor_rate > 0 && monitor_rate <= daq::monitor::kMaxSampleRate))
        throw nb::value_error(
            "monitor_rate must be a number of events a second above 0, at most 1000");
    // The members are filled by position, so this order must stay that of ServiceLimits. The two
    // timeouts have the same type, and the compiler would not notice if they were swapped.
    daq::web_api::ServiceLimits limits{max_body_size,
                                       seconds_argument(request_timeout, "request_timeout"),
                                       seconds_argument(idle_timeout, "idle_timeout")};
    // Fields that are not assigned below keep the defaults of WorkersSettings.
    daq::workers::WorkersSettings workers;
    workers.max_bytes_in_flight = max_bytes_in_flight;
    workers.max_event_size = max_event_size;
    workers.storager.durability = *policy;
    workers.storager.direct_io = *direct;
    // The two has_value() results differ exactly when one path is given without the other. With
    // neither, the TLS step at the end is skipped.
    if (tls_cert.has_value() != tls_key.has_value())
        throw nb::value_error("tls_cert and tls_key are given together");
    daq::server::AccessSettings access;
    // Without a token file the field keeps its default. Whether that is acceptable for the address
    // is decided at start(), which reports it as the Unprotected error.
    if (token_file)
        access.token_file = std::filesystem::path(*token_file);
    access.no_auth = no_auth;
    // This can still throw ValueError, so it has to come before the construction below.
    auto alarm_rules = alarm_settings(alarms);
    workers.monitor.enabled = monitor;
    workers.monitor.samples_per_second = monitor_rate;
    workers.udp.coalesce = udp_gro;
    // Builds the Server in the memory that nanobind allocated. From this line on the object
    // exists, and a failure has to destroy it explicitly.
    new (self) Server(*address, std::filesystem::path(output), limits, daq::server::usable_cores(),
                      std::move(workers), std::move(access), std::move(alarm_rules));
    if (tls_cert) {
        auto used = self->use_tls({*tls_cert, *tls_key});
        if (!used) {
            // nanobind runs the destructor only for an instance whose __init__ succeeded. Without
            // this call, whatever the constructor acquired would leak when the exception leaves.
            // The message is read from the local `used`, which does not depend on the destroyed
            // object.
            self->~Server();
            throw nb::value_error(used.error().c_str());
        }
    }
}

void reload_tls(Server& server) {
    std::expected<void, std::string> reloaded;
    {
        // Other Python threads keep running while the certificate files are read. The result is
        // stored outside this scope and looked at once the lock is held again.
        nb::gil_scoped_release release;
        reloaded = server.reload_tls();
    }
    if (!reloaded)
        throw nb::value_error(reloaded.error().c_str());
}

void start(Server& server) {
    std::expected<void, daq::server::StartError> started;
    {
        // Starting can block for up to about a second while the server is probed, so the lock is
        // released for that time. The code that sets Python errors below needs it back, hence the
        // inner braces.
        nb::gil_scoped_release release;
        started = server.start();
    }
    if (started)
        return;
    const daq::server::StartError& error = started.error();
    // Every case must set a Python error, because nb::python_error at the end expects one to be
    // pending. A new StartError kind therefore needs its own case here.
    switch (error.kind) {
        case daq::server::StartError::Kind::Bind: {
            // OSError(errno, text): Python picks the subclass (PermissionError, ...) by errno.
            nb::object os_error = nb::borrow(PyExc_OSError);
            // Calling OSError with two arguments lets Python choose the class: an errno of EACCES
            // gives PermissionError, while EADDRINUSE stays a plain OSError. The errno attribute
            // is filled as well, so callers can tell the causes apart.
            nb::object raised = os_error(error.bind_error.value(), error.display());
            // The error is set under the class that Python picked for the instance. SetObject
            // takes its own references, so `raised` and `os_error` can clean up as usual.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
            break;
        }
        // These two are raised with the text alone, so unlike in the bind case the exception's
        // errno attribute is None.
        case daq::server::StartError::Kind::Logging:
        case daq::server::StartError::Kind::TokenFile:
            PyErr_SetString(PyExc_OSError, error.display().c_str());
            break;
        case daq::server::StartError::Kind::Unprotected:
            PyErr_SetString(PyExc_PermissionError, error.display().c_str());
            break;
        case daq::server::StartError::Kind::Unresponsive:
            PyErr_SetString(PyExc_TimeoutError, error.display().c_str());
            break;
    }
    throw nb::python_error();
}

// Waits in short slices with the interpreter lock released, so that Ctrl-C (Python's signal
// handler runs on this thread) can end the wait.
bool wait_for_shutdown(const Server& server, std::optional<double> timeout) {
    // The length of a slice limits how late Ctrl-C is noticed: about 50 ms at worst. Shorter
    // slices would react sooner at the price of more wake-ups.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    // Without a timeout the deadline is the largest time point the clock can express, so the loop
    // needs no separate case for waiting without end.
    const auto deadline =
        timeout ? std::chrono::steady_clock::now() + seconds_argument(*timeout, "timeout")
                : std::chrono::steady_clock::time_point::max();
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        bool stopped;
        {
            nb::gil_scoped_release release;
            // Waits for a full slice or for what is left, whichever is shorter: a timeout of 0.12
            // s gives waits of about 50, 50 and 20 ms. The inner max turns a deadline that has
            // just passed into a wait of zero. The type is spelled out because std::min and
            // std::max need both arguments to have the same one.
            stopped = server.wait_for_shutdown(std::min<std::chrono::steady_clock::duration>(
                kSlice, std::max<std::chrono::steady_clock::duration>(left, {})));
        }
        // Tested before signals and the deadline, so a shutdown that falls in the last slice
        // returns True and not False.
        if (stopped)
            return true;
        // Python only notes a signal when it arrives; its handler runs in this call, which needs
        // the lock. A nonzero result means the handler raised, usually KeyboardInterrupt, and that
        // error is passed on.
        if (PyErr_CheckSignals() != 0)
            throw nb::python_error();
        // The deadline is tested after a slice, so even a very short timeout looks at the server's
        // state once.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

// The pair arrives in Python as a (host, port) tuple, the same form that the `addr` argument
// takes.
std::pair<std::string, std::uint16_t> address(const Server& server) {
    const auto endpoint = server.address();
    return {endpoint.address().to_string(), endpoint.port()};
}

std::string output_directory(const Server& server) {
    const std::string& path = server.output_directory().native();
    // A POSIX path may hold any bytes, while a Python str needs valid text. The strict decode is
    // only a test: its result is dropped, and nanobind makes the returned str from `path`. A name
    // containing the byte 0xFF, for instance, takes the error branch.
    if (PyObject* checked =
            PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "strict")) {
        Py_DECREF(checked);
        return path;
    }
    // The failed decode has left a UnicodeDecodeError pending. It is cleared so that the
    // ValueError below is the one error the caller sees.
    PyErr_Clear();
    throw nb::value_error("path is not valid utf-8");
}

}  // namespace

NB_MODULE(veskdaq_rs, m) {
    m.doc() = "Acquisition server for waveform-digitiser boards.";
    // The length is passed explicitly, so the version text need not end in a null byte.
    m.attr("__version__") = nb::str(daq::kVersion.data(), daq::kVersion.size());

    // The argument names of __init__ are matched to init_server's parameters by position, so both
    // lists must keep one order. stop and is_running give up the interpreter lock through a call
    // guard for the whole call, whereas start, reload_tls and wait_for_shutdown release it
    // themselves around the blocking part and hold it again when they report errors.
    nb::class_<Server>(m, "Server",
                       "The acquisition server: an HTTP service on `addr` that records into "
                       "`output`.")
        .def("__init__", &init_server, "addr"_a, "output"_a, nb::kw_only(),
             "max_body_size"_a = kDefaultLimits.max_body_size,
             "request_timeout"_a = to_seconds(kDefaultLimits.request_timeout),
             "idle_timeout"_a = to_seconds(kDefaultLimits.idle_timeout),
             "max_bytes_in_flight"_a = daq::workers::kDefaultMaxBytesInFlight,
             "max_event_size"_a = daq::workers::packager::kDefaultMaxEventSize,
             "durability"_a = "periodic", "direct_io"_a = "auto", "tls_cert"_a = nb::none(),
             "tls_key"_a = nb::none(), "token_file"_a = nb::none(), "no_auth"_a = false,
             "alarms"_a = nb::none(), "monitor"_a = true, "monitor_rate"_a = 10.0,
             "udp_gro"_a = true,
             // The signature repeats the defaults of ServiceLimits and of the workers.
             nb::sig("def __init__(self, addr: tuple[str, int], output: str, *, "
                     "max_body_size: int = 1073741824, request_timeout: float = 10.0, "
                     "idle_timeout: float = 60.0, max_bytes_in_flight: int = 1073741824, "
                     "max_event_size: int = 67108864, durability: str = 'periodic', "
                     "direct_io: str = 'auto', tls_cert: str | None = None, "
                     "tls_key: str | None = None, token_file: str | None = None, "
                     "no_auth: bool = False, "
                     "alarms: dict[str, float | int | str | None] | None = None, "
                     "monitor: bool = True, monitor_rate: float = 10.0, "
                     "udp_gro: bool = True) -> None"),
             kInitDoc)
        .def("start", &start, nb::sig("def start(self) -> None"), kStartDoc)
        .def("stop", &Server::stop, nb::call_guard<nb::gil_scoped_release>(),
             nb::sig("def stop(self) -> None"), kStopDoc)
        .def("is_running", &Server::is_running, nb::call_guard<nb::gil_scoped_release>(),
             nb::sig("def is_running(self) -> bool"), kIsRunningDoc)
        .def("wait_for_shutdown", &wait_for_shutdown, "timeout"_a = nb::none(),
             nb::sig("def wait_for_shutdown(self, timeout: float | None = None) -> bool"),
             kWaitForShutdownDoc)
        .def("reload_tls", &reload_tls, nb::sig("def reload_tls(self) -> None"), kReloadTlsDoc)
        .def_prop_ro("address", &address,
                     "Get the address of the server: with port 0 asked, the port chosen at the "
                     "last start.")
        .def_prop_ro("output_directory", &output_directory,
                     "Get the output directory of the server.");

    // The console script's log level: "debug" or "info", and whether console lines carry colour
    // codes (a Server used from Python logs at debug, in colour). Both apply when logging is
    // installed, i.e. before the first start() of the process.
    m.def("_set_log_level", [](const std::string& level) {
        // The comparison is exact, so "DEBUG" is refused as well. Without this test, any unknown
        // word would count as "info" in the next statement.
        if (level != "debug" && level != "info")
            throw nb::value_error("level must be debug or info");
        logging::set_default_log_level_debug(level == "debug");
    });
    m.def("_set_console_colour", &logging::set_default_console_colour, "colour"_a);
}
