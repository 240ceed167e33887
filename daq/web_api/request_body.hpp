// The body of a request as the service reads it: the bytes as they arrive, kept in a string.
// Unlike beast's string_body it never reserves memory for the length a client announces (a
// client may claim any Content-Length and send nothing), and an allocation that fails becomes
// the error `body_allocation_failed()` instead of an exception thrown inside the read.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <new>
#include <stdexcept>

namespace daq::web_api {

inline boost::system::error_code body_allocation_failed() {
    return make_error_code(boost::system::errc::not_enough_memory);
}

struct RequestBody : boost::beast::http::string_body {
    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            const std::size_t size = boost::asio::buffer_size(buffers);
            const std::size_t old_size = body_.size();
            try {
                body_.resize(old_size + size);  // grows geometrically: appends stay cheap
            } catch (const std::bad_alloc&) {
                ec = body_allocation_failed();
                return 0;
            } catch (const std::length_error&) {
                ec = body_allocation_failed();
                return 0;
            }
            ec = {};
            return boost::asio::buffer_copy(boost::asio::buffer(body_.data() + old_size, size),
                                            buffers);
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

      private:
        value_type& body_;
    };
};

}  // namespace daq::web_api
