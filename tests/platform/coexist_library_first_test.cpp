// The library's headers first, then the host's socket headers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Framework.h"
#include "WSocket.h"
#include "WinApi.h"
#include "Winsock.h"

using namespace brelvik;

TEST(Coexistence, LibraryHeadersFirst) {
  fd_set set;
  FD_ZERO(&set);  // the host's select macros are untouched
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  FD_SET(fd, &set);
  EXPECT_TRUE(FD_ISSET(fd, &set));
  close(fd);
  sockaddr_in a{};
  a.sin_port = htons(110);
  EXPECT_EQ((wsock32::ntohs)(a.sin_port), 110);
  EXPECT_EQ(WSAMAKESELECTREPLY(FD_WRITE, 10054), LPARAM((10054u << 16) | 2));
}
