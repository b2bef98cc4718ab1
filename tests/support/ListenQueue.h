// What the kernel says of a TCP listener on a local port: the length of its
// queue of connections (the backlog it was given, capped by the system) and
// how many wait in it now. Asked through the socket-diagnostics netlink
// interface, as ss(8) does.
#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

namespace brelvik::test {

struct ListenQueue {
  uint32_t Backlog = 0;  // the queue's length
  uint32_t Waiting = 0;  // connections in it, not yet accepted
};

// The IPv4 listener on Port, or nothing when there is none or the kernel
// cannot be asked.
inline std::optional<ListenQueue> ListenQueueOf(uint16_t Port) {
  const int Fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (Fd < 0) return std::nullopt;
  struct {
    nlmsghdr Header;
    inet_diag_req_v2 Request;
  } Req{};
  Req.Header.nlmsg_len = sizeof Req;
  Req.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  Req.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  Req.Request.sdiag_family = AF_INET;
  Req.Request.sdiag_protocol = IPPROTO_TCP;
  Req.Request.idiag_states = 1u << TCP_LISTEN;
  std::optional<ListenQueue> Found;
  if (::send(Fd, &Req, sizeof Req, 0) == ssize_t(sizeof Req)) {
    alignas(nlmsghdr) char Buf[16384];
    for (bool Done = false; !Done;) {
      ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
      if (N <= 0) break;
      for (auto* H = reinterpret_cast<nlmsghdr*>(Buf); NLMSG_OK(H, uint32_t(N)); H = NLMSG_NEXT(H, N)) {
        if (H->nlmsg_type == NLMSG_DONE || H->nlmsg_type == NLMSG_ERROR) {
          Done = true;
          break;
        }
        const auto* M = static_cast<const inet_diag_msg*>(NLMSG_DATA(H));
        if (ntohs(M->id.idiag_sport) == Port) Found = ListenQueue{M->idiag_wqueue, M->idiag_rqueue};
      }
    }
  }
  ::close(Fd);
  return Found;
}

}  // namespace brelvik::test
