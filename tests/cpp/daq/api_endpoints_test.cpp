#include "daq/web_api/serve.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "daq/server/runtime.hpp"
#include "daq/util/task.hpp"
#include "support/full_disk.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// In this raw string the \n stays as two characters, a JSON escape. Parsing the body turns it into
// a line break, so the YAML inside has params and registers on separate lines.
constexpr const char* kMetadataBody =
    R"({"metadata": "params: {model: kelvicv3, channels: 8, windows: 4, samples: 32}\nregisters: {}"})";

// A live service with every endpoint, serving an output directory of its own, and a client.
class ApiEndpoints : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("api_endpoints_" +
                 std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(base_);
        root_ = base_ / "root";
        fs::create_directories(root_);
        fs::create_directories(base_ / "outside" / "victim");
        std::ofstream(base_ / "outside" / "victim" / "metadata.yml") << "params: {}\n";
        // Bound before the service starts: the client's connect waits in the backlog, so no
        // retry loop is needed.
        prepare_root();
        auto listener = daq::web_api::bind_listener(runtime_.context(),
                                                    {asio::ip::make_address("127.0.0.1"), 0});
        ASSERT_TRUE(listener);
        address_ = listener->local_endpoint();
        service_ = daq::util::spawn_task(
            runtime_.executor(),
            daq::web_api::serve_forever(std::move(*listener), make_state(), {}), "service");
        socket_.connect(address_);
        ASSERT_TRUE(socket_.is_open());
    }
    void TearDown() override {
        socket_.close();
        service_.abort();
        EXPECT_TRUE(service_.wait_for(5s));
        release_root();
        fs::remove_all(base_);
    }

    // Hooks of the fixtures below: the output directory before the service holds it, and after.
    virtual void prepare_root() {}
    virtual void release_root() {}
    virtual daq::web_api::ServerState make_state() {
        return daq::web_api::make_server_state(root_);
    }

    static http::request<http::string_body> request(http::verb method, std::string target,
                                                    std::string body = {}, bool json = true) {
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1");
        if (json && !body.empty())
            request.set(http::field::content_type, "application/json");
        request.body() = std::move(body);
        request.prepare_payload();
        return request;
    }

    http::response<http::string_body> call(http::verb method, std::string target,
                                           std::string body = {}, bool json = true) {
        http::write(socket_, request(method, std::move(target), std::move(body), json));
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket_, buffer, response);
        return response;
    }

    // Connects the server over UDP to `board`, receiving on `receiver_port`, and sets a
    // kelvicv3 data format with the event stop word facefeed and the answer stop word cafe.
    bool connect_board(const udp::socket& board, std::uint16_t receiver_port) {
        return call(http::verb::put, "/connection/udp?board=127.0.0.1:" +
                                         std::to_string(board.local_endpoint().port()) +
                                         "&receiver=127.0.0.1:" + std::to_string(receiver_port))
                       .body() == "null" &&
               call(http::verb::put,
                    "/server/data-format?model=kelvicv3&events=facefeed&answers=cafe")
                       .body() == "null";
    }

    // The error id of an error answer, or -1.
    static int error_id(const http::response<http::string_body>& response) {
        // The body must be valid JSON, or parse throws. A plain null parses but is no object, so a
        // success gives -1.
        auto body = boost::json::parse(response.body());
        const auto* object = body.if_object();
        return object && object->contains("error_id")
                   ? static_cast<int>(object->at("error_id").as_int64())
                   : -1;
    }

    fs::path base_;
    fs::path root_;
    daq::server::Runtime runtime_{2};
    // Never run, since the client and the board socket use blocking calls only. It is declared
    // before socket_ because the socket is built on it and must be destroyed first.
    asio::io_context client_io_;
    tcp::endpoint address_;
    tcp::socket socket_{client_io_};
    daq::util::TaskHandle service_;
};

TEST_F(ApiEndpoints, AcquisitionLifecycle) {
    ASSERT_EQ(call(http::verb::post, "/acq?name=run1", kMetadataBody).body(), "null");
    // The name is already taken by the line before, so the second creation is refused.
    EXPECT_EQ(error_id(call(http::verb::post, "/acq?name=run1", kMetadataBody)), 7);
    auto shown = call(http::verb::get,
                      "/acq/show?name=run1&path=true&metadata=true&len=true&chunk_count=true&"
                      "total_size=true");
    ASSERT_EQ(shown.result(), http::status::ok);
    auto details = boost::json::parse(shown.body()).as_object();
    EXPECT_EQ(details.at("path").as_string(), (root_ / "run1").string());
    EXPECT_EQ(details.at("len").as_int64(), 0);
    // The new acquisition holds no events, so even index 0 is past its end.
    EXPECT_EQ(error_id(call(http::verb::get, "/acq/event?acquisition=run1&index=0")), 10);

    // The length is given because the data starts with a zero byte, which would end a C string at
    // once: three escaped bytes, a space and four letters make 8. The zero and 0xff bytes check
    // that the data comes back as raw bytes.
    const std::string payload("\x00\x01\xff misc", 8);
    EXPECT_EQ(call(http::verb::put, "/acq/misc-data?acquisition=run1&type=timing_calibration",
                   payload, false)
                  .body(),
              "null");
    EXPECT_EQ(
        call(http::verb::get, "/acq/misc-data?acquisition=run1&type=timing_calibration").body(),
        payload);
    EXPECT_EQ(call(http::verb::put, "/acq/move?source_name=run1&dest_name=run2").body(), "null");
    // Fields that were not asked for appear as null. The single key run2 also shows that the move
    // left nothing listed under run1.
    EXPECT_EQ(
        call(http::verb::get, "/acq/show-all?len=true").body(),
        R"({"run2":{"path":null,"metadata":null,"len":0,"chunk_count":null,"total_size":null}})");
    EXPECT_EQ(call(http::verb::put, "/acq/output?name=run2").body(), "null");
    EXPECT_EQ(call(http::verb::get, "/acq/output").body(), R"({"name":"run2"})");
    // Deleting the acquisition that is the current output must also clear the output name, as the
    // next request checks.
    EXPECT_EQ(call(http::verb::delete_, "/acq?name=run2").body(), "null");
    EXPECT_EQ(call(http::verb::get, "/acq/output").body(), R"({"name":null})");
    EXPECT_EQ(call(http::verb::get, "/acq/list").body(), R"({"acquisitions":[]})");
}

TEST_F(ApiEndpoints, NamesLeadingOutTouchNothing) {
    // %2F decodes to a slash, so these names stand for a parent path, an absolute path and a path
    // that climbs out after entering a. Creation is refused with 8, showing and deleting with 9.
    for (const std::string name : {"..%2Foutside%2Fvictim", "%2Ftmp", "a%2F..%2F..%2Foutside"}) {
        EXPECT_EQ(error_id(call(http::verb::post, "/acq?name=" + name, kMetadataBody)), 8);
        EXPECT_EQ(error_id(call(http::verb::get, "/acq/show?name=" + name)), 9);
        EXPECT_EQ(error_id(call(http::verb::delete_, "/acq?name=" + name)), 9) << name;
    }
    EXPECT_TRUE(fs::exists(base_ / "outside" / "victim" / "metadata.yml"));
}

TEST_F(ApiEndpoints, ServerAndBoardEndpointsWithoutABoard) {
    EXPECT_EQ(error_id(call(http::verb::put, "/server/data-format?model=m&events=abc&answers=")),
              1);
    EXPECT_EQ(error_id(call(http::verb::put, "/connection/clear")), 4);
    // An empty list needs no board and succeeds, while reading one package without a connection
    // gives error 4, the same as clearing a connection that does not exist.
    EXPECT_EQ(call(http::verb::put, "/board/raw", R"({"packages":[]})").body(), "null");
    EXPECT_EQ(error_id(call(http::verb::get, "/board/raw", R"({"packages":["ad000000"]})")), 4);
    EXPECT_EQ(call(http::verb::get, "/connection/info").body(),
              R"({"connected":false,"connection_type":null,"connection_info":null})");
    auto info = call(http::verb::get, "/server/debug-info");
    ASSERT_EQ(info.result(), http::status::ok);
    EXPECT_TRUE(boost::json::parse(info.body()).as_object().contains("system"));
}

// Register reads over UDP: the board peer answers each stamped command with its register and
// id. The packages come as the JSON body or, for a browser's GET, as repeated query keys; the
// answers are the same.
TEST_F(ApiEndpoints, RegisterReadsOverUdpCarryTheStampedIds) {
    udp::socket board(client_io_, {asio::ip::make_address("127.0.0.1"), 0});
    udp::socket probe(client_io_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto receiver = probe.local_endpoint();
    probe.close();
    ASSERT_TRUE(connect_board(board, receiver.port()));
    timeval limit{2, 0};  // the peer gives up rather than hang the test
    setsockopt(board.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct Case {
        std::string target;
        std::string body;
        std::vector<std::uint8_t> registers;
    };
    const std::vector<Case> cases = {
        {"/board/raw", R"({"packages":["AD05FFFF"]})", {0x05}},
        {"/board/raw?packages=AD05FFFF", "", {0x05}},
        {"/board/raw?packages=AD05FFFF&packages=ad06ffff", "", {0x05, 0x06}},
        {"/board/raw?other=1", R"({"packages":["AD06FFFF"]})", {0x06}},
    };
    for (const auto& c : cases) {
        // Each command seen, as the board got it; each answered with its register and id.
        std::vector<std::vector<std::uint8_t>> commands;
        std::thread peer([&] {
            for (std::size_t i = 0; i < c.registers.size(); ++i) {
                std::array<std::uint8_t, 16> received{};
                udp::endpoint from;
                boost::system::error_code ec;
                std::size_t size = board.receive_from(asio::buffer(received), from, 0, ec);
                if (ec || size < 4)
                    return;
                const std::vector<std::uint8_t> command(received.begin(), received.begin() + size);
                commands.push_back(command);
                std::vector<std::uint8_t> datagram(16, 0);  // header
                for (std::uint8_t byte : {0xad, int(command[1]), 0x12, 0x34, int(command[2]),
                                          int(command[3]), 0xca, 0xfe})
                    datagram.push_back(byte);
                board.send_to(asio::buffer(datagram), from);
            }
        });
        auto read = call(http::verb::get, c.target, c.body);
        peer.join();
        ASSERT_EQ(commands.size(), c.registers.size()) << c.target;
        // Answers in command order, whichever order the board saw the commands in.
        std::string expected = R"({"packages":[)";
        for (std::size_t i = 0; i < c.registers.size(); ++i) {
            auto sent = std::find_if(commands.begin(), commands.end(), [&](const auto& command) {
                return command[1] == c.registers[i];
            });
            ASSERT_NE(sent, commands.end());
            ASSERT_EQ(sent->size(), 4u);
            char answer[32];
            std::snprintf(answer, sizeof answer, "%s\"ad%02x1234%02x%02xcafe\"", i ? "," : "",
                          c.registers[i], (*sent)[2], (*sent)[3]);
            EXPECT_NE(((*sent)[2] << 8) | (*sent)[3], 0xffff) << "the id is stamped";
            expected += answer;
        }
        EXPECT_EQ(read.body(), expected + "]}") << c.target;
    }
}

// The record of a recording names the connection and data format it was made with and the
// register writes sent meanwhile, with the client that sent them; /acq/show answers it.
TEST_F(ApiEndpoints, TheRecordOfARecordingIsShown) {
    udp::socket board(client_io_, {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(connect_board(board, 0));
    ASSERT_EQ(call(http::verb::post, "/acq?name=run", kMetadataBody).body(), "null");
    EXPECT_EQ(call(http::verb::get, "/acq/show?name=run&record=true").body(),
              R"({"path":null,"metadata":null,"len":null,"chunk_count":null,"total_size":null,)"
              R"("record":null})");
    ASSERT_EQ(call(http::verb::put, "/acq/output?name=run").body(), "null");
    ASSERT_EQ(call(http::verb::put, "/board/raw", R"({"packages":["AE07BEEF"]})").body(), "null");
    ASSERT_EQ(call(http::verb::put, "/acq/output").body(), "null");

    auto shown = boost::json::parse(call(http::verb::get, "/acq/show?name=run&record=true").body());
    const auto& periods = shown.at("record").at("periods").as_array();
    ASSERT_EQ(periods.size(), 1u);
    const auto& period = periods.at(0).as_object();
    EXPECT_EQ(period.at("ended"), "clean");
    EXPECT_EQ(period.at("data_format"),
              boost::json::parse(R"({"model":"kelvicv3","events":"facefeed","answers":"cafe"})"));
    EXPECT_EQ(period.at("connection").at("connected"), true);
    const auto& commands = period.at("board_commands").as_array();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands.at(0).at("kind"), "write");
    EXPECT_EQ(commands.at(0).at("packages"), boost::json::parse(R"(["AE07BEEF"])"));
    EXPECT_EQ(commands.at(0).at("client").as_string(),
              fmt::format("127.0.0.1:{}", socket_.local_endpoint().port()));
    // Without the flag the answer stays as it was.
    EXPECT_FALSE(boost::json::parse(call(http::verb::get, "/acq/show?name=run").body())
                     .as_object()
                     .contains("record"));
}

// The query form of a register read is refused as the body form is: bad hex is an invalid
// argument, and packages in both places are not guessed between.
TEST_F(ApiEndpoints, RegisterReadsInTheQueryAreCheckedLikeTheBody) {
    EXPECT_EQ(error_id(call(http::verb::get, "/board/raw?packages=AD05FFFF")), 4);  // no board
    EXPECT_EQ(error_id(call(http::verb::get, "/board/raw?packages=AD0")), 1);
    EXPECT_EQ(error_id(call(http::verb::get, "/board/raw?packages=zz")), 1);
    auto both = call(http::verb::get, "/board/raw?packages=AD05FFFF", R"({"packages":[]})");
    EXPECT_EQ(both.result(), http::status::bad_request);
    EXPECT_EQ(both.body(),
              "Failed to deserialize query string: data given in both the query and the body");
    // Without packages in the query, a missing body is refused as before.
    EXPECT_EQ(call(http::verb::get, "/board/raw").result(), http::status::unsupported_media_type);
}

// The same service with the CPU sampling of the debug information far longer than any test.
// The monitoring routes: the history's bounds, every alarm rule, and the metrics as text; the
// monitor samples once a second from the service's start.
TEST_F(ApiEndpoints, HistoryAlarmsAndMetricsAnswer) {
    for (const char* seconds : {"0", "3601"})
        EXPECT_EQ(
            error_id(call(http::verb::get, std::string("/server/history?seconds=") + seconds)), 1);
    EXPECT_EQ(call(http::verb::get, "/server/history?seconds=x").result(),
              http::status::bad_request);
    auto alarms = boost::json::parse(call(http::verb::get, "/server/alarms").body());
    std::vector<std::string> names;
    for (const auto& alarm : alarms.at("alarms").as_array())
        names.emplace_back(alarm.at("name").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"events_dropped", "event_rate_low", "disk_free_low",
                                               "board_disconnected"}));
    auto metrics = call(http::verb::get, "/metrics");
    EXPECT_EQ(metrics[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics.body().find("\nveskdaq_events_cut_total 0\n"), std::string::npos);
    EXPECT_NE(metrics.body().find("veskdaq_alarm_raised{name=\"events_dropped\"} 0"),
              std::string::npos);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t samples = 0;
    while (samples == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        auto history = boost::json::parse(call(http::verb::get, "/server/history").body());
        samples = history.at("samples").as_array().size();
    }
    EXPECT_GE(samples, 1u);
}

class ApiEndpointsSamplingSlowly : public ApiEndpoints {
  protected:
    daq::web_api::ServerState make_state() override {
        auto state = ApiEndpoints::make_state();
        state.cpu_sampling = 120s;
        return state;
    }
};

// Debug-information polls wait for their CPU sample without holding a thread of the blocking
// pool, which the acquisition endpoints share: with more polls waiting than the pool has
// threads, the acquisition list is answered while every poll still waits.
TEST_F(ApiEndpointsSamplingSlowly, DebugInfoPollsLeaveTheBlockingPoolFree) {
    constexpr int kPolls = 40;  // the pool has 16 threads
    std::vector<tcp::socket> polls;
    for (int i = 0; i < kPolls; ++i) {
        auto& poll = polls.emplace_back(client_io_);
        poll.connect(address_);
        // Pipelined behind a request answered at once: once that answer is in, the connection
        // is serving the poll.
        http::write(poll, request(http::verb::get, "/the/route/does/not/matter"));
        http::write(poll, request(http::verb::get, "/server/debug-info"));
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> not_found;
        http::read(poll, buffer, not_found);
        ASSERT_EQ(not_found.result(), http::status::not_found);
        ASSERT_EQ(buffer.size(), 0u);
    }
    // A pool held by the polls would answer only after their sampling: the answers are awaited
    // for a sixth of it.
    auto answers = std::async(std::launch::async, [&] {
        return std::pair(call(http::verb::get, "/acq/list").body(),
                         call(http::verb::get, "/acq/show-all").body());
    });
    if (answers.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the acquisition endpoints waited for the debug information";
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);  // ends the waiting read
        answers.wait();
        return;
    }
    auto [listed, shown] = answers.get();
    EXPECT_EQ(listed, R"({"acquisitions":[]})");
    EXPECT_EQ(shown, "{}");
    for (auto& poll : polls)
        EXPECT_EQ(poll.available(), 0u);
}

// The same service with its output directory on a small file system of its own that a test can
// fill (file_size_limit.hpp's limit where it cannot mount one).
class ApiEndpointsOnASmallDisk : public ApiEndpoints {
  protected:
    void prepare_root() override { disk_.emplace(root_); }
    void release_root() override { disk_.reset(); }

    std::optional<testing_support::FullDisk> disk_;
};

// Storage failures whose cause is known: the answer says what the client can do about it, and
// one log line names the operating system's cause.
TEST_F(ApiEndpointsOnASmallDisk, StorageFailuresAreAnsweredAndLoggedWithTheirCause) {
    ASSERT_EQ(call(http::verb::post, "/acq?name=run1", kMetadataBody).body(), "null");
    ASSERT_EQ(call(http::verb::post, "/acq?name=fifo", kMetadataBody).body(), "null");
    fs::create_symlink(base_ / "outside" / "victim" / "metadata.yml",
                       root_ / "run1" / "timing_calibration");
    fs::create_symlink("adc2mv_calibration", root_ / "run1" / "adc2mv_calibration");
    fs::remove(root_ / "fifo" / "metadata.yml");
    ASSERT_EQ(::mkfifo((root_ / "fifo" / "metadata.yml").c_str(), 0600), 0);
    const std::string full = strerrorname_np(disk_->full_error());

    struct Case {
        const char* what;
        bool disk_full;
        http::verb method;
        std::string target;
        std::string body;
        http::status status;
        int error_id;
        logging::Level level;
        std::string cause;  // named in the log line
    };
    const std::vector<Case> cases = {
        {"misc data through a link leading out", false, http::verb::get,
         "/acq/misc-data?acquisition=run1&type=timing_calibration", "", http::status::bad_request,
         1, logging::Level::Warn, "EXDEV"},
        {"misc data through a link loop", false, http::verb::get,
         "/acq/misc-data?acquisition=run1&type=adc2mv_calibration", "", http::status::bad_request,
         1, logging::Level::Warn, "ELOOP"},
        {"show-all over a FIFO metadata.yml", false, http::verb::get, "/acq/show-all?metadata=true",
         "", http::status::internal_server_error, 0, logging::Level::Error, "EINVAL"},
        {"create on a full disk", true, http::verb::post, "/acq?name=run2", kMetadataBody,
         http::status::internal_server_error, 0, logging::Level::Error, full},
        {"misc data upload on a full disk", true, http::verb::put,
         "/acq/misc-data?acquisition=run1&type=pedestals_calibration",
         std::string(std::size_t{2} << 20, 'p'), http::status::internal_server_error, 0,
         logging::Level::Error, full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto log = testing_support::LogCapture::install();
        if (c.disk_full)
            disk_->fill();
        auto answer = call(c.method, c.target, c.body, c.method == http::verb::post);
        disk_->empty();
        log->uninstall();
        EXPECT_EQ(answer.result(), c.status);
        EXPECT_EQ(error_id(answer), c.error_id);
        auto events = log->events();
        EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                                [&](const auto& event) {
                                    return event.level == c.level &&
                                           event.message.find(c.cause) != std::string::npos;
                                }))
            << "no log line names " << c.cause;
    }
    // Nothing half-made is left behind.
    EXPECT_FALSE(fs::exists(root_ / "run2"));
    EXPECT_FALSE(fs::exists(root_ / "run1" / "pedestals_calibration"));
}

}  // namespace

// The live monitor says what it lacks: nothing sampled yet, then events sampled that the output's
// metadata names no parser for. Its bins are checked like any argument.
TEST_F(ApiEndpoints, MonitorAnswersWhatItLacks) {
    auto event = call(http::verb::get, "/monitor/event");
    EXPECT_EQ(event.result(), http::status::not_found);
    EXPECT_EQ(event.body(), R"({"error_id":15,"message":"no event has been sampled yet"})");
    auto histograms = boost::json::parse(call(http::verb::get, "/monitor/histograms").body());
    EXPECT_EQ(histograms.at("events"), 0);
    EXPECT_TRUE(histograms.at("channels").as_array().empty());
    for (const char* bad : {"amplitude_bins=0", "time_bins=10001",
                            "amplitude_min=5&amplitude_max=1", "time_min=inf"}) {
        auto refused = call(http::verb::get, std::string("/monitor/histograms?") + bad);
        EXPECT_EQ(refused.result(), http::status::bad_request) << bad;
        EXPECT_EQ(error_id(refused), 1) << bad;
    }
    auto garbled = call(http::verb::get, "/monitor/histograms?amplitude_max=high");
    EXPECT_EQ(garbled.result(), http::status::bad_request);
    EXPECT_EQ(garbled.body(), "Failed to deserialize query string: amplitude_max: invalid number");
    auto reset = boost::json::parse(call(http::verb::put, "/monitor/histograms/reset").body());
    EXPECT_GE(reset.at("since").as_double(),
              boost::json::parse(call(http::verb::get, "/monitor/histograms").body())
                      .at("since")
                      .as_double() -
                  1e-3);

    udp::socket board(client_io_, {asio::ip::make_address("127.0.0.1"), 0});
    udp::socket probe(client_io_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto receiver = probe.local_endpoint();
    probe.close();
    ASSERT_TRUE(connect_board(board, receiver.port()));
    ASSERT_EQ(
        call(
            http::verb::post, "/acq?name=run",
            R"({"metadata": "params: {model: nomodel, channels: 8, windows: 4, samples: 32}\nregisters: {}"})")
            .body(),
        "null");
    ASSERT_EQ(call(http::verb::put, "/acq/output?name=run").body(), "null");
    std::vector<std::uint8_t> datagram(16, 0);  // header
    datagram.insert(datagram.end(), 40, 0x11);
    datagram.insert(datagram.end(), {0xfa, 0xce, 0xfe, 0xed});
    int id = -1;
    for (int attempt = 0; attempt < 250 && id != 16; ++attempt) {
        board.send_to(asio::buffer(datagram), receiver);
        std::this_thread::sleep_for(20ms);
        id = error_id(call(http::verb::get, "/monitor/event"));
    }
    EXPECT_EQ(id, 16);
    EXPECT_EQ(
        call(http::verb::get, "/monitor/event").body(),
        R"({"error_id":16,"message":"no output acquisition with metadata to parse the sampled events with"})");
    ASSERT_EQ(call(http::verb::put, "/acq/output").body(), "null");
}

// With monitoring off nothing is sampled, and each monitor route says so.
class ApiEndpointsWithoutMonitor : public ApiEndpoints {
  protected:
    daq::web_api::ServerState make_state() override {
        daq::workers::WorkersSettings settings;
        settings.monitor.enabled = false;
        return daq::web_api::make_server_state(root_, settings);
    }
};

TEST_F(ApiEndpointsWithoutMonitor, MonitorRoutesSayMonitoringIsOff) {
    for (auto [method, target] : {std::pair{http::verb::get, "/monitor/event"},
                                  std::pair{http::verb::get, "/monitor/histograms"},
                                  std::pair{http::verb::put, "/monitor/histograms/reset"}}) {
        auto answer = call(method, target);
        EXPECT_EQ(answer.result(), http::status::not_found) << target;
        EXPECT_EQ(answer.body(), R"({"error_id":14,"message":"live monitoring is turned off"})");
    }
}
