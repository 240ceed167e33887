/*
 * Inflates gzip data into a growing vector whose size is capped by the caller. Inflater owns the
 * zlib state and releases it on every way out of gunzip(). Each round of the loop makes room,
 * inflates, trims, refills the input and only then acts on the status, because a member may end
 * exactly where a piece of input does.
 */
#include "acq/calibration/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace acq {
namespace {

// Window bits for zlib: the largest window, gzip wrapper only.
constexpr int kGzipWindowBits = 15 + 16;
constexpr std::size_t kStep = 64 * 1024;

class Inflater {
  public:
    Inflater() { ok_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK; }
    ~Inflater() {
        // inflateEnd is due only if the initialisation succeeded.
        if (ok_)
            inflateEnd(&stream_);
    }
    // A copy would release the same zlib state twice.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool ok() const { return ok_; }
    z_stream& stream() { return stream_; }

  private:
    z_stream stream_{};
    bool ok_ = false;
};

DecodingError gzip_error(std::string what) {
    return DecodingError(DecodingError::Kind::Gzip, std::move(what));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DecodingError> gunzip(std::span<const std::uint8_t> input,
                                                               std::size_t max_output) {
    Inflater inflater;
    if (!inflater.ok())
        return std::unexpected(gzip_error("cannot start decompression"));
    z_stream& z = inflater.stream();
    z.next_in = const_cast<Bytef*>(input.data());  // zlib does not write through next_in
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT32_MAX));
    std::size_t fed = z.avail_in;

    std::vector<std::uint8_t> out;
    for (;;) {
        if (out.size() == max_output)
            return std::unexpected(gzip_error("larger than allowed once decompressed"));
        // With a limit of 100000 bytes, a full first round gets 65536 and the next 34464.
        std::size_t room = std::min(kStep, max_output - out.size());
        std::size_t before = out.size();
        out.resize(before + room);
        z.next_out = out.data() + before;
        z.avail_out = static_cast<uInt>(room);
        int status = inflate(&z, Z_NO_FLUSH);
        // Cuts off the room zlib left unused, so out.size() counts real output only.
        out.resize(before + room - z.avail_out);
        // Feed the rest of very large inputs in pieces zlib's 32-bit counters can hold.
        if (z.avail_in == 0 && fed < input.size()) {
            std::size_t piece = std::min<std::size_t>(input.size() - fed, UINT32_MAX);
            z.next_in = const_cast<Bytef*>(input.data() + fed);
            z.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        if (status == Z_STREAM_END) {
            if (z.avail_in == 0)
                return out;
            // Another member follows.
            if (inflateReset(&z) != Z_OK)
                return std::unexpected(gzip_error("cannot restart"));
            continue;
        }
        // The refill above found nothing more to feed, so the stream stops before its end marker.
        if (status == Z_BUF_ERROR && z.avail_in == 0)
            return std::unexpected(gzip_error("truncated stream"));
        // Z_BUF_ERROR with input left only means that more output room is needed, which the next
        // round gives.
        if (status != Z_OK && status != Z_BUF_ERROR)
            return std::unexpected(gzip_error(z.msg ? z.msg : "damaged stream"));
    }
}

}  // namespace acq
