// The library's headers compile together with the host's socket headers, in
// either order (this file: host headers first), and both APIs stay usable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "Framework.h"
#include "WSocket.h"
#include "WinApi.h"
#include "Winsock.h"

using namespace brelvik;

TEST(Coexistence, HostHeadersFirst) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);  // the host's
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(htons(80), (wsock32::htons)(80));
  EXPECT_EQ(ntohl(htonl(7)), 7u);
  u_long hostULong = 0;  // the host's BSD type is still reachable
  (void)hostULong;
  SOCKET s = INVALID_SOCKET;
  EXPECT_EQ(s, 0xFFFFFFFFu);
  EXPECT_EQ(FD_READ | FD_CLOSE, 0x21);
}
