/*
 * Runs the HTTP fuzz target for a limited budget as an ordinary unit test, starting from a set of
 * handwritten requests. The seeds are raw bytes as they would arrive on a connection, so framing,
 * headers and bodies can all be mutated. The test has no expectations of its own on the responses
 * and only records how many runs were made.
 */
#include "tests/fuzz/http_target.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/fuzz/driver.hpp"

namespace {

using vesk_fuzz::Bytes;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Requests of every shape the service reads, to mutate from: each route's query model, JSON and
// YAML bodies, chunked and 100-continue uploads, pipelining, and an HTTP/1.0 request.
std::vector<Bytes> seeds() {
    // In a raw literal the \n stays as two characters. JSON decoding turns it into the line break
    // that separates the two YAML keys.
    const std::string metadata =
        R"({"metadata": "params: {model: kelvicv3, channels: 8, windows: 4, samples: 32}\nregisters: {gain: 3, list: [1, 2]}"})";
    // Anchors and aliases, for the mutator to grow into cycles and expansion bombs.
    const std::string aliases =
        R"({"metadata": "params: &p {model: kelvicv3, channels: 8, windows: 4, samples: 32}
registers: {a: &l [*p, *p], b: [*l, *l]}"})";
    const std::string packages = R"({"packages": ["AD05FFFF", "0102"]})";
    const std::string json = "Content-Type: application/json\r\n";
    // Adds a Content-Length that matches the body, then the blank line that ends the headers.
    // `head` must therefore end with a line break of its own, as the `json` header does.
    auto with_body = [](std::string head, const std::string& body) {
        return bytes(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    // Several entries hold more than one request, to exercise pipelining, and some leave out the
    // Host header. The chunked upload carries "hello" and "abc" in chunks of 5 and 3 bytes, the
    // second with a chunk extension, and ends with the zero chunk. A mutation can so upset a
    // length, a separator or a request boundary.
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
    // Kept in the test report, so a run that managed few iterations can be told from a thorough
    // one.
    RecordProperty("runs", static_cast<int>(runs));
}

}  // namespace
