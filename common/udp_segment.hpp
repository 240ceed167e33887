// Segmentation offload on a datagram socket (UDP_SEGMENT): one message that the kernel sends
// as datagrams of a given size, the last one possibly shorter; a receiver with UDP_GRO may get
// it back as one message.
#pragma once

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace common {

// Room for the control message that carries the datagram size, aligned as the kernel wants.
struct alignas(cmsghdr) UdpSegmentControl {
    char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

// Asks the kernel to send `message` as datagrams of `segment` bytes; `control` holds the
// request and must outlive the send.
inline void request_segmentation(msghdr& message, UdpSegmentControl& control,
                                 std::uint16_t segment) {
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segment);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
}

}  // namespace common
