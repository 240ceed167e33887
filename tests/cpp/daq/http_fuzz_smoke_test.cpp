/*
 * Drives two fuzz targets from ordinary gtest cases, one fed HTTP/1 request text and one fed
 * HTTP/2 frames. Each test builds a list of well-formed seed inputs, hands it with its target to
 * run_for_budget, and records how many runs that made. The HTTP/1 seeds are literal requests. The
 * HTTP/2 seeds are built in layers: header_block makes HPACK bytes, record wraps them as one
 * frame, and joined records make one connection. Neither test body checks an answer, so the seeds
 * serve only to start the mutations from deep inside the parsers.
 */
#include "tests/fuzz/http2_target.hpp"
#include "tests/fuzz/http_target.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/fuzz/driver.hpp"

namespace {

using vesk_fuzz::Bytes;

Bytes bytes(std::string_view text) {
    // The length comes from the view, not from a terminator, so the NUL bytes inside HTTP/2
    // records are kept.
    return Bytes(text.begin(), text.end());
}

// Requests of every shape the service reads, to mutate from: each route's query model, JSON and
// YAML bodies, chunked and 100-continue uploads, pipelining, and an HTTP/1.0 request.
std::vector<Bytes> seeds() {
    // In the raw string \n stays a backslash and an n, which JSON decoding turns into the line
    // break that separates the two YAML keys.
    const std::string metadata =
        R"({"metadata": "params: {model: kelvicv3, channels: 8, windows: 4, samples: 32}\nregisters: {gain: 3, list: [1, 2]}"})";
    // Anchors and aliases, for the mutator to grow into cycles and expansion bombs.
    const std::string aliases =
        R"({"metadata": "params: &p {model: kelvicv3, channels: 8, windows: 4, samples: 32}
registers: {a: &l [*p, *p], b: [*l, *l]}"})";
    const std::string packages = R"({"packages": ["AD05FFFF", "0102"]})";
    const std::string json = "Content-Type: application/json\r\n";
    // The head must end in CRLF after its last header, because Content-Length is appended
    // directly. The length is taken from the body, so the two agree until a mutation changes one.
    auto with_body = [](std::string head, const std::string& body) {
        return bytes(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    return {
        bytes("GET /acq/list HTTP/1.1\r\nHost: x\r\n\r\n"),
        with_body("POST /acq?name=run1 HTTP/1.1\r\nHost: x\r\n" + json, metadata),
        with_body("POST /acq?name=run2 HTTP/1.1\r\nHost: x\r\n" + json, aliases),
        bytes("PUT /acq/misc-data?acquisition=run1&type=readout_metadata HTTP/1.1\r\nHost: x\r\n"
              "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n"),
        bytes("GET /acq/show?name=run1&len=true&metadata=true HTTP/1.1\r\nHost: x\r\n\r\n"
              "GET /acq/show-all?len=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
        bytes("GET /acq/event?acquisition=run1&index=0 HTTP/1.1\r\n\r\n"),
        bytes("PUT /acq/output?name=run1 HTTP/1.1\r\nHost: x\r\n\r\n"
              "GET /acq/output HTTP/1.1\r\nHost: x\r\n\r\nPUT /acq/output HTTP/1.1\r\n\r\n"),
        bytes("PUT /acq/move?source_name=run1&dest_name=day%2Frun2 HTTP/1.1\r\nHost: x\r\n\r\n"),
        bytes("DELETE /acq?name=day/run2 HTTP/1.1\r\nHost: x\r\n\r\n"),
        bytes("PUT /server/data-format?model=kelvicv3&events=facefeed&answers=cafe HTTP/1.1\r\n"
              "Host: x\r\n\r\n"),
        with_body("GET /board/raw HTTP/1.1\r\nHost: x\r\n" + json, packages),
        bytes("PUT /connection/udp?board=127.0.0.1:4660&receiver=%5B::1%5D:4661 HTTP/1.1\r\n\r\n"),
        bytes("PUT /connection/serial?port=/dev/null&baud_rate=9600&rts_cts=true&timeout_ms=5 "
              "HTTP/1.1\r\n\r\n"),
        bytes("PUT /connection/d2xx?serial_number=A1&read_timeout_ms=1&write_timeout_ms=2 "
              "HTTP/1.1\r\n\r\n"),
        bytes("PUT /acq/misc-data?acquisition=run1&type=pedestals_calibration HTTP/1.1\r\n"
              "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nabc"),
        bytes("GET /openapi.json HTTP/1.0\r\n\r\n"),
    };
}

TEST(HttpFuzzSmoke, ServiceSurvivesRandomAndMutatedRequests) {
    vesk_fuzz::HttpTarget target;
    auto runs = vesk_fuzz::run_for_budget(target, seeds());
    RecordProperty("runs", static_cast<int>(runs));
}

// One frame of the HTTP/2 target's input: the index of its type in kFrameTypes (plus 16 per
// repetition), flags, stream and payload.
std::string record(int kind, int flags, int stream, std::string_view payload) {
    // The payload size is a single byte, so a payload may hold at most 255 bytes; longer header
    // blocks or bodies must be split over several records.
    std::string out{static_cast<char>(kind), static_cast<char>(flags), static_cast<char>(stream),
                    static_cast<char>(payload.size())};
    return out.append(payload);
}

// The order matters: each value is an index into kFrameTypes, not the frame's type code on the
// wire (DATA is 0 there but 2 here).
enum Kind {
    kHeaders,
    kContinuation,
    kData,
    kSettings,
    kWindowUpdate,
    kRstStream,
    kPing,
    kPriority,
    kGoaway
};
constexpr int kEndStream = 0x1, kEndHeaders = 0x4;

// Header blocks in HPACK: GET or POST, scheme, a literal path, authority.
std::string header_block(bool post, std::string_view path) {
    // 0x83 and 0x82 are the static table's POST and GET, 0x86 is scheme http, and 0x44 starts a
    // literal :path. The length byte has 7 usable bits, so a path must stay under 127 bytes.
    std::string block{post ? '\x83' : '\x82', '\x86', '\x44', static_cast<char>(path.size())};
    return block.append(path).append("\x41\x01x");
}

// Connections that exercise each frame type the service reads: requests with and without
// bodies, split header blocks, a closed window, resets, and an HPACK table entry referenced
// over and over (a decoded-size bomb spread over CONTINUATION frames).
std::vector<Bytes> http2_seeds() {
    const std::string get = header_block(false, "/acq/list");
    // 0x5f names content-type and 0x10 is the value's length, 16. The literal is split after it
    // because the "a" of "application" would otherwise be read as another hex digit of the escape.
    const std::string post = header_block(true, "/acq?name=run3") +
                             "\x5f\x10"
                             "application/json";
    const std::string metadata =
        R"({"metadata": "params: {model: kelvicv3, channels: 8, windows: 4, samples: 32}"})";
    // The value length 160 exceeds the 7-bit prefix, so it takes two bytes: 0x7f for 127, then
    // 0x21 for the remaining 33.
    const std::string big_field = "\x40\x05x-big\x7f\x21" + std::string(160, 'b');
    const std::string references(200, '\xbe');
    // Payloads containing NULs are given explicit lengths, or std::string would stop at the first
    // one. The SETTINGS payload sets identifier 4, the initial window size, to 0, so the answer's
    // body must wait for the WINDOW_UPDATE frames, which grant 4096 bytes each to the stream and
    // the connection.
    const std::vector<std::string> connections{
        record(kHeaders, kEndStream | kEndHeaders, 1, get),
        record(kHeaders, kEndHeaders, 1, post) + record(kData, 0, 1, metadata.substr(0, 40)) +
            record(kData, kEndStream, 1, metadata.substr(40)),
        record(kHeaders, kEndStream, 1, get.substr(0, 5)) +
            record(kContinuation, kEndHeaders, 1, get.substr(5)),
        record(kSettings, 0, 0, std::string("\0\x04\0\0\0\0", 6)) +
            record(kHeaders, kEndStream | kEndHeaders, 1, header_block(false, "/openapi.json")) +
            record(kWindowUpdate, 0, 1, std::string("\0\0\x10\0", 4)) +
            record(kWindowUpdate, 0, 0, std::string("\0\0\x10\0", 4)),
        record(kHeaders, kEndStream | kEndHeaders, 1, get) +
            record(kRstStream, 0, 1, std::string("\0\0\0\x08", 4)) +
            record(kHeaders, kEndStream | kEndHeaders, 3, get) +
            record(kRstStream, 0, 3, std::string("\0\0\0\x08", 4)),
        record(kHeaders, kEndStream | kEndHeaders, 1, get + big_field) +
            record(kHeaders, kEndStream, 3, get + references) +
            record(kContinuation + 16 * 15, 0, 3, references) +
            record(kContinuation, kEndHeaders, 3, references),
        record(kPing, 0, 0, std::string(8, '\x01')) +
            record(kPriority, 0, 1, std::string("\0\0\0\0\x10", 5)) +
            record(kGoaway, 0, 0, std::string(8, '\0')),
    };
    std::vector<Bytes> seeds;
    for (const auto& connection : connections)
        seeds.push_back(bytes(connection));
    return seeds;
}

TEST(HttpFuzzSmoke, ServiceSurvivesRandomAndMutatedHttp2Frames) {
    vesk_fuzz::Http2Target target;
    auto runs = vesk_fuzz::run_for_budget(target, http2_seeds());
    RecordProperty("runs", static_cast<int>(runs));
}

}  // namespace
