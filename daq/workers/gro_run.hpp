// A coalesced run of datagrams as a socket with UDP_GRO hands it over: the datagrams of one
// sender back to back in one message, each `segment` bytes long but the last, which may be
// shorter. A message the kernel did not coalesce carries no segment size and is one datagram.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace daq::workers::connection {

// Where one datagram lies in its run.
struct RunDatagram {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// Appends the datagrams of a run of `length` bytes cut at `segment` (0: not coalesced) to `out`.
// An empty message is one empty datagram, so that it is reported like any other.
inline void split_run(std::size_t length, std::size_t segment, std::vector<RunDatagram>& out) {
    if (segment == 0 || segment >= length) {
        out.push_back({0, length});
        return;
    }
    for (std::size_t at = 0; at < length; at += segment)
        out.push_back({at, std::min(segment, length - at)});
}

}  // namespace daq::workers::connection
