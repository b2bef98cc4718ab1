// IPv6 in the socket component and the Winsock stand-in: the address texts
// and their parsing, family-neutral look-ups (blocking, asynchronous and
// through the test hosts file), TCP and UDP on ::1, the dual-stack listener,
// the family setting, and Connect's fallback over the addresses of a name.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Loopback.h"
#include "TestHostsFile.h"
#include "TestPump.h"
#include "TestingSeams.h"
#include "WSocket.h"

using namespace brelvik;

namespace {

// A call that returns normally gives a fixed text that no expected message equals, so a missing
// exception fails the comparison and shows in its output. Exceptions of other types are not caught
// here and fail the test as unexpected.
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const ESocketException& e) {
    return e.Message();
  }
  return "(no ESocketException)";
}

// Copies the list by index so that one EXPECT_EQ checks length, order and contents, and prints
// both sides when they differ.
std::vector<std::string> Strings(TStringList& L) {
  std::vector<std::string> v;
  for (int i = 0; i < L.Count(); ++i) v.push_back(L.Strings(i));
  return v;
}

// Compares addresses through their text, in the order given. The text is that of WSocketAddrText,
// so a scope id shows (fe80::1%1) and an IPv4-mapped record reads as plain IPv4.
std::vector<std::string> Texts(const std::vector<SOCKADDR_INET>& Addrs) {
  std::vector<std::string> v;
  for (const auto& a : Addrs) v.push_back(WSocketAddrText(a));
  return v;
}

// Names with addresses of both families, in file order.
const char* const kHosts =
    "127.0.0.1 localhost\n"
    "::1 both.test v6only.test\n"
    "127.0.0.1 both.test v4only.test\n"
    "2001:db8::7 both.test\n"
    "fe80::1%1 linklocal.test\n"
    "::ffff:127.0.0.9 mapped.test\n"
    "::1 loop6.test\n";

class Ipv6Test : public ::testing::Test {
 protected:
  // As a member of the base fixture it is constructed before and destroyed after the members of a
  // derived one, so the socket of Ipv6LookupTest goes while the hosts object still exists.
  test::TestHostsFile hosts{kHosts};
};

// ---------------------------------------------------------------- texts

TEST(Ipv6Texts, SplitHostPort) {
  // One colon separates a port, two or more make the whole text an IPv6 literal, and brackets are
  // needed to have both: [::1]:995 gives ::1 and 995, while 2001:db8::1 gives itself and an empty
  // port. a:b:c has two colons but is no literal, so it is refused, and so is a colon with nothing
  // after it.
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"::1", true, "::1", ""},
      {"[::1]", true, "::1", ""},
      {"[::1]:995", true, "::1", "995"},
      {"[2001:db8::1]:pop3s", true, "2001:db8::1", "pop3s"},
      {"2001:db8::1", true, "2001:db8::1", ""},
      {"mail.test:110", true, "mail.test", "110"},
      {"mail.test", true, "mail.test", ""},
      {"127.0.0.1:1100", true, "127.0.0.1", "1100"},
      {"[::1", false, "", ""},
      {"[::1]x", false, "", ""},
      {"[::1]:", false, "", ""},
      {"[]", false, "", ""},
      {"[mail.test]:110", false, "", ""},
      {"a:b:c", false, "", ""},
      {"mail.test:", false, "", ""},
      {":110", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string h, p;
    ASSERT_EQ(WSocketSplitHostPort(c.text, h, p), c.ok);
    // What a refused text leaves in h and p is not checked, so callers should look at the result
    // before using either.
    if (!c.ok) continue;
    EXPECT_EQ(h, c.host);
    EXPECT_EQ(p, c.port);
  }
}

TEST(Ipv6Texts, HostPortForMessagesBracketsIPv6Literals) {
  EXPECT_EQ(WSocketHostPortText("::1", "110"), "[::1]:110");
  // Brackets that are already there are not doubled, so a host can be passed in either spelling.
  EXPECT_EQ(WSocketHostPortText("[::1]", "110"), "[::1]:110");
  // Without a port the colon goes too, but the brackets stay.
  EXPECT_EQ(WSocketHostPortText("2001:db8::1", ""), "[2001:db8::1]");
  EXPECT_EQ(WSocketHostPortText("127.0.0.1", "110"), "127.0.0.1:110");
  EXPECT_EQ(WSocketHostPortText("mail.test", "pop3"), "mail.test:pop3");
}

TEST(Ipv6Texts, AddressTextsAreCanonical) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0:0:0:0:0:0:0:1", "::1"},
      {"[2001:DB8:0:0::1]", "2001:db8::1"},
      {"fe80::1%3", "fe80::1%3"},
      {"::ffff:127.0.0.9", "127.0.0.9"},  // an IPv4 client of a dual-stack socket
      {"::", "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_TRUE(WSocketIsIPv6Literal(c.in));
    EXPECT_EQ(Texts(WSocketResolveHostAddrs(c.in, sfAny)), std::vector<std::string>{c.out});
  }
  // Each text breaks one rule: no colon at all, a bracket without its partner, two "::" in one
  // address, a scope mark with no scope after it, a blank inside the brackets, a letter that is no
  // hex digit.
  for (const char* no : {"127.0.0.1", "mail.test", "[::1", "::1]", "1::2::3", "::1%", "[ ::1]", "::g"})
    EXPECT_FALSE(WSocketIsIPv6Literal(no)) << no;
}

TEST_F(Ipv6Test, ResolveHostAddrsFollowsTheFamilyAndTheFileOrder) {
  EXPECT_EQ(Texts(WSocketResolveHostAddrs("both.test", sfAny)),
            (std::vector<std::string>{"::1", "127.0.0.1", "2001:db8::7"}));
  // Filtering by family drops the other family's records and keeps the rest in file order.
  EXPECT_EQ(Texts(WSocketResolveHostAddrs("both.test", sfIPv6)), (std::vector<std::string>{"::1", "2001:db8::7"}));
  EXPECT_EQ(Texts(WSocketResolveHostAddrs("both.test", sfIPv4)), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(Texts(WSocketResolveHostAddrs("linklocal.test", sfAny)), std::vector<std::string>{"fe80::1%1"});
  // The IPv4 rules and messages stay those of WSocketResolveHost.
  EXPECT_EQ(Texts(WSocketResolveHostAddrs(" 127.1 ", sfAny)), std::vector<std::string>{"127.0.0.1"});
  // Four dotted numbers are judged as an address and not looked up as a name: 256 does not fit in
  // a byte, so the report says invalid address, where an unknown name gets "Cannot convert".
  EXPECT_EQ(MessageOf([] { WSocketResolveHostAddrs("256.1.1.1", sfAny); }),
            "WSocketResolveHost: '256.1.1.1' Invalid IP address.");
  EXPECT_EQ(MessageOf([] { WSocketResolveHostAddrs("missing.test", sfAny); }),
            "WSocketResolveHost: Cannot convert host address 'missing.test'");
  // A name that exists, but only in the other family, is reported exactly like a name that is not
  // there.
  EXPECT_EQ(MessageOf([] { WSocketResolveHostAddrs("v6only.test", sfIPv4); }),
            "WSocketResolveHost: Cannot convert host address 'v6only.test'");
  EXPECT_EQ(MessageOf([] { WSocketResolveHostAddrs("v4only.test", sfIPv6); }),
            "WSocketResolveHost: Cannot convert host address 'v4only.test'");
  EXPECT_EQ(MessageOf([] { WSocketResolveHostAddrs("1::2::3", sfAny); }),
            "WSocketResolveHost: '1::2::3' Invalid IP address.");
  // A valid literal of the wrong family has a message of its own, so it can be told from a
  // malformed one (1::2::3) and from an unknown name.
  EXPECT_EQ(MessageOf([] { WSocketResolveHostAddrs("::1", sfIPv4); }),
            "WSocketResolveHost: '::1' is not an IPv4 address.");
  EXPECT_EQ(MessageOf([] { WSocketResolveHostAddrs("127.0.0.1", sfIPv6); }),
            "WSocketResolveHost: '127.0.0.1' is not an IPv6 address.");
  EXPECT_EQ(MessageOf([] { WSocketResolveHostAddrs("", sfAny); }), "WSocketResolveHost: '' Invalid Hostname.");
}

// ---------------------------------------------------------------- the stand-in's entry points

TEST_F(Ipv6Test, GetAddrInfoGivesBothFamiliesPortsAndSocketTypes) {
  addrinfo hints{};
  // With the socket type given there is one record per address, three for both.test. Left at zero,
  // as further down, each address gives two.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(WSocket_getaddrinfo("both.test", "110", &hints, &res), 0);
  std::vector<std::string> got;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    EXPECT_EQ(ai->ai_socktype, SOCK_STREAM);
    EXPECT_EQ(ai->ai_addrlen, ai->ai_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    // Reading the port through sockaddr_in works for IPv6 records as well, because the port field
    // lies at the same offset in both structures.
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    EXPECT_EQ(WSocket_ntohs(sin->sin_port), 110);
    got.push_back(WSocketAddrText(ai->ai_addr, int32_t(ai->ai_addrlen)));
  }
  // The records can be released before the comparison because got holds strings of its own. The
  // checks in the loop are EXPECTs, which do not leave the function, so this call is reached even
  // after a mismatch.
  WSocket_freeaddrinfo(res);
  EXPECT_EQ(got, (std::vector<std::string>{"::1", "127.0.0.1", "2001:db8::7"}));

  // No socket type: a stream and a datagram record per address; a server's
  // null host is the wildcard of each family.
  hints = addrinfo{};
  // One family keeps the result to a single wildcard address, hence exactly two records: stream
  // first, then datagram. The service name pop3 becomes port 110.
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_PASSIVE | AI_CANONNAME;
  ASSERT_EQ(WSocket_getaddrinfo(nullptr, "pop3", &hints, &res), 0);
  // These two have to be ASSERTs: the lines below dereference both records.
  ASSERT_NE(res, nullptr);
  ASSERT_NE(res->ai_next, nullptr);
  EXPECT_EQ(res->ai_socktype, SOCK_STREAM);
  EXPECT_EQ(res->ai_next->ai_socktype, SOCK_DGRAM);
  EXPECT_EQ(res->ai_next->ai_next, nullptr);
  EXPECT_EQ(WSocketAddrText(res->ai_addr, int32_t(res->ai_addrlen)), "::");
  EXPECT_EQ(WSocket_ntohs(reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_port), 110);
  WSocket_freeaddrinfo(res);

  // Each code must come back twice, as the return value and as the last error. A name without
  // addresses in the wanted family counts as not found, and AI_NUMERICHOST refuses both.test
  // although the hosts file has it.
  struct Failure {
    const char* node;
    const char* service;
    int family;
    int flags;
    int code;
  } failures[] = {
      {"missing.test", nullptr, AF_UNSPEC, 0, WSAHOST_NOT_FOUND},
      {"v4only.test", nullptr, AF_INET6, 0, WSAHOST_NOT_FOUND},
      {"both.test", "no-such-service", AF_UNSPEC, 0, WSATYPE_NOT_FOUND},
      {"both.test", nullptr, AF_UNSPEC, AI_NUMERICHOST, WSAHOST_NOT_FOUND},
      {"both.test", nullptr, 12345, 0, WSAEAFNOSUPPORT},
      {nullptr, nullptr, AF_UNSPEC, 0, WSAHOST_NOT_FOUND},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(std::string(f.node ? f.node : "(null)") + " " + (f.service ? f.service : "(null)"));
    hints = addrinfo{};
    hints.ai_family = f.family;
    hints.ai_flags = f.flags;
    // Starts as a pointer that is not null, so the null check at the end proves that the failing
    // call itself wrote the result.
    res = reinterpret_cast<addrinfo*>(1);
    EXPECT_EQ(WSocket_getaddrinfo(f.node, f.service, &hints, &res), f.code);
    EXPECT_EQ(WSocket_WSAGetLastError(), f.code);
    EXPECT_EQ(res, nullptr);
  }
}

TEST_F(Ipv6Test, TextFormsNameInfoAndTheIPv4OnlyCalls) {
  in6_addr a6;
  ASSERT_EQ(WSocket_inet_pton(AF_INET6, "2001:db8::7", &a6), 1);
  // A malformed text gives 0, an unknown family -1 and an error code. Both calls get a6 as their
  // target, and the lines below still read 2001:db8::7 from it, so a failed parse must leave the
  // target as it was.
  EXPECT_EQ(WSocket_inet_pton(AF_INET6, "2001:db8::7::", &a6), 0);
  EXPECT_EQ(WSocket_inet_pton(99, "::1", &a6), -1);
  EXPECT_EQ(WSocket_WSAGetLastError(), WSAEAFNOSUPPORT);
  char buf[INET6_ADDRSTRLEN];
  EXPECT_STREQ(WSocket_inet_ntop(AF_INET6, &a6, buf, sizeof buf), "2001:db8::7");
  // The text has 11 characters and needs 12 bytes with its terminator, so a size of 4 is refused
  // instead of cut short.
  EXPECT_EQ(WSocket_inet_ntop(AF_INET6, &a6, buf, 4), nullptr);
  EXPECT_EQ(WSocket_WSAGetLastError(), WSAEFAULT);

  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = a6;
  sa.sin6_port = WSocket_htons(110);
  char host[256], serv[32];
  // With no flags both parts are translated: the address through its hosts line into both.test,
  // the port through the services into pop3. The numeric flags in the next call switch that off
  // for each part.
  ASSERT_EQ(WSocket_getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, serv, sizeof serv, 0),
            0);
  EXPECT_STREQ(host, "both.test");
  EXPECT_STREQ(serv, "pop3");
  ASSERT_EQ(WSocket_getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, serv, sizeof serv,
                                NI_NUMERICHOST | NI_NUMERICSERV),
            0);
  EXPECT_STREQ(host, "2001:db8::7");
  EXPECT_STREQ(serv, "110");
  // The length passed is that of an IPv4 record, too short for the family named inside it, so the
  // call fails before it could read past what the caller vouched for.
  EXPECT_EQ(
      WSocket_getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof(sockaddr_in), host, sizeof host, nullptr, 0, 0),
      WSAEFAULT);

  // The IPv4 calls of before see the IPv4 lines only; the reverse look-up
  // takes IPv6 addresses too, as Windows Sockets 2 does.
  hostent* he = WSocket_gethostbyname("both.test");
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->h_addrtype, AF_INET);
  // both.test has three addresses but one IPv4 line, so the list ends right after its first entry.
  ASSERT_NE(he->h_addr_list[0], nullptr);
  EXPECT_EQ(he->h_addr_list[1], nullptr);
  EXPECT_EQ(WSocket_gethostbyname("v6only.test"), nullptr);
  EXPECT_EQ(WSocket_WSAGetLastError(), WSAHOST_NOT_FOUND);
  // a6 still holds 2001:db8::7 from the top of the test; 16 is the size of an IPv6 address in
  // bytes.
  he = brelvik::wsock32::gethostbyaddr(reinterpret_cast<const char*>(&a6), 16, AF_INET6);
  ASSERT_NE(he, nullptr);
  EXPECT_STREQ(he->h_name, "both.test");
  EXPECT_EQ(he->h_addrtype, AF_INET6);
  EXPECT_EQ(he->h_length, 16);
}

// ---------------------------------------------------------------- TCP and UDP on ::1

struct Pair {
  // Three sockets for one connection: listener accepts, server adopts the accepted handle, client
  // connects. The handlers set in Listen capture this, so a Pair must stay where it is as long as
  // its sockets live.
  TWSocket server{nullptr};
  TWSocket listener{nullptr};
  TWSocket client{nullptr};
  std::string serverGot, clientGot;
  std::vector<uint16_t> connected;

  // Listens on Host (any free port) and accepts into server.
  bool Listen(const std::string& Host, TSocketFamily Family = sfAny) {
    // Has to come before Listen, because the family can be changed only while the socket is
    // closed.
    listener.SetSocketFamily(Family);
    listener.SetAddr(Host);
    listener.SetPort("0");
    // Accepts and adopts in the same event. There is just one server socket, so a second client on
    // this listener takes the place of the first in it.
    listener.OnSessionAvailable = [this](TObject*, uint16_t) { server.Dup(listener.Accept()); };
    server.OnDataAvailable = [this](TObject*, uint16_t) { serverGot += server.ReceiveStr(); };
    client.OnDataAvailable = [this](TObject*, uint16_t) { clientGot += client.ReceiveStr(); };
    // Records the error code of each outcome, so that {0} means connected exactly once and a
    // refusal shows as its Winsock code.
    client.OnSessionConnected = [this](TObject*, uint16_t E) { connected.push_back(E); };
    listener.Listen();
    return listener.State() == wsListening;
  }
  void Connect(const std::string& Host) {
    client.SetAddr(Host);
    // Port 0 let the system choose, so the real number is known only after Listen. Connect must
    // therefore be called after it.
    client.SetPort(listener.GetXPort());
    client.Connect();
  }
};

TEST(Ipv6Sockets, TcpOnLoopbackBothWaysWithIPv6Texts) {
  // Three spellings of one address; PeerAddr has to give ::1 for each of them.
  for (const char* clientAddr : {"::1", "[::1]", "0:0::1"}) {
    SCOPED_TRACE(clientAddr);
    Pair p;
    ASSERT_TRUE(p.Listen("::1"));
    EXPECT_NE(p.listener.GetXPort(), "error");
    p.Connect(clientAddr);
    // The client's connect and the server's accept arrive as separate events in no promised order,
    // so both are awaited before either end is examined.
    ASSERT_TRUE(test::PumpUntil([&] { return !p.connected.empty() && p.server.State() == wsConnected; }));
    ASSERT_EQ(p.connected, std::vector<uint16_t>{0});
    EXPECT_EQ(p.client.PeerAddr(), "::1");
    EXPECT_EQ(p.client.PeerPort(), p.listener.GetXPort());
    EXPECT_EQ(p.server.PeerAddr(), "::1");
    EXPECT_NE(p.server.GetXPort(), "error");
    EXPECT_EQ(p.server.GetXAddr(), "::1");
    EXPECT_EQ(p.listener.GetXAddr(), "::1");
    sockaddr_storage ss{};
    int32_t len = sizeof ss;
    ASSERT_EQ(p.client.GetPeerName(ss, len), 0);
    EXPECT_EQ(ss.ss_family, AF_INET6);
    sockaddr_in v4{};
    EXPECT_EQ(p.client.GetPeerName(v4, sizeof v4), SOCKET_ERROR);  // too small for the IPv6 record
    p.client.SendStr("hello over IPv6");
    p.server.SendStr("and back");
    // Waits for the lengths of the two texts, 15 and 8 characters, because a stream may deliver
    // them in pieces over several events.
    ASSERT_TRUE(test::PumpUntil([&] { return p.serverGot.size() == 15 && p.clientGot.size() == 8; }));
    EXPECT_EQ(p.serverGot, "hello over IPv6");
    EXPECT_EQ(p.clientGot, "and back");
  }
}

TEST(Ipv6Sockets, DualStackListenerServesIPv4ClientsUnlessIPv6Only) {
  {
    Pair p;
    ASSERT_TRUE(p.Listen("::"));
    p.Connect("127.0.0.1");
    ASSERT_TRUE(test::PumpUntil([&] { return !p.connected.empty() && p.server.State() == wsConnected; }));
    ASSERT_EQ(p.connected, std::vector<uint16_t>{0});
    // The IPv4 client is shown as such, not as ::ffff:127.0.0.1.
    EXPECT_EQ(p.server.PeerAddr(), "127.0.0.1");
    EXPECT_EQ(p.client.PeerAddr(), "127.0.0.1");
    EXPECT_EQ(p.server.GetXAddr(), "127.0.0.1");
    // The listener keeps the wildcard it was bound to, while the accepted socket reports the
    // address its client actually reached.
    EXPECT_EQ(p.listener.GetXAddr(), "::");
    p.client.SendStr("v4 to v6");
    ASSERT_TRUE(test::PumpUntil([&] { return p.serverGot == "v4 to v6"; }));
    // And an IPv6 client on the same listener.
    TWSocket c6(nullptr);
    std::vector<uint16_t> c6connected;
    c6.OnSessionConnected = [&](TObject*, uint16_t E) { c6connected.push_back(E); };
    c6.SetAddr("::1");
    c6.SetPort(p.listener.GetXPort());
    c6.Connect();
    ASSERT_TRUE(test::PumpUntil([&] { return !c6connected.empty(); }));
    EXPECT_EQ(c6connected, std::vector<uint16_t>{0});
  }
  {
    Pair p;
    // The same wildcard address with the family fixed to IPv6 no longer takes IPv4 clients. The
    // refusal reaches the client as an error code in OnSessionConnected, not as an exception from
    // Connect.
    ASSERT_TRUE(p.Listen("::", sfIPv6));
    p.Connect("127.0.0.1");
    ASSERT_TRUE(test::PumpUntil([&] { return !p.connected.empty(); }));
    EXPECT_EQ(p.connected, std::vector<uint16_t>{WSAECONNREFUSED});
  }
}

TEST(Ipv6Sockets, UdpBothWaysOnLoopback) {
  TWSocket receiver(nullptr), sender(nullptr);
  receiver.SetProto("udp");
  receiver.SetAddr("::1");
  receiver.SetPort("0");
  std::string echoedFrom;
  receiver.OnDataAvailable = [&](TObject*, uint16_t) {
    char buf[256];
    sockaddr_storage from{};
    int32_t fromLen = sizeof from;
    // fromLen goes in as the room available and comes back as the sender's address length. The
    // reply uses that same pair, so it returns to wherever the datagram came from.
    const int32_t n = receiver.ReceiveFrom(buf, sizeof buf, from, fromLen);
    if (n <= 0) return;
    echoedFrom = WSocketAddrText(reinterpret_cast<sockaddr*>(&from), fromLen);
    const std::string reply = "echo:" + std::string(buf, size_t(n));
    receiver.SendTo(from, fromLen, reply.data(), int32_t(reply.size()));
  };
  receiver.Listen();
  // A UDP socket has no listening state: Listen takes it straight to wsConnected.
  ASSERT_EQ(receiver.State(), wsConnected);

  std::string got;
  sender.SetProto("udp");
  sender.SetAddr("[::1]");
  sender.SetPort(receiver.GetXPort());
  sender.OnDataAvailable = [&](TObject*, uint16_t) {
    char buf[256];
    sockaddr_storage from{};
    int32_t fromLen = sizeof from;
    const int32_t n = sender.ReceiveFrom(buf, sizeof buf, from, fromLen);
    if (n > 0) got.assign(buf, size_t(n));
  };
  sender.Connect();
  // Connecting UDP needs no answer from the peer, so the state is checked without pumping first.
  ASSERT_EQ(sender.State(), wsConnected);
  sender.SendStr("datagram");
  ASSERT_TRUE(test::PumpUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got, "echo:datagram");
  EXPECT_EQ(echoedFrom, "::1");
}

// ---------------------------------------------------------------- the family setting

TEST_F(Ipv6Test, FamilySettingDecidesWhatConnectAccepts) {
  TWSocket s(nullptr);
  EXPECT_EQ(s.SocketFamily(), sfAny);
  s.SetSocketFamily(sfIPv4);
  s.SetAddr("::1");
  s.SetPort("110");
  EXPECT_EQ(MessageOf([&] { s.Connect(); }), "connect: WSocketResolveHost: '::1' is not an IPv4 address.");
  // A failed resolution leaves the socket closed, which is also what allows the change of family
  // on the next line.
  EXPECT_EQ(s.State(), wsClosed);
  s.SetSocketFamily(sfIPv6);
  s.SetAddr("127.0.0.1");
  s.SetPort("110");
  EXPECT_EQ(MessageOf([&] { s.Connect(); }), "connect: WSocketResolveHost: '127.0.0.1' is not an IPv6 address.");
  s.SetAddr("v4only.test");
  s.SetPort("110");
  EXPECT_EQ(MessageOf([&] { s.Connect(); }), "connect: WSocketResolveHost: Cannot convert host address 'v4only.test'");
  // Kept across closes, and changeable only while closed.
  EXPECT_EQ(s.SocketFamily(), sfIPv6);
  Pair p;
  ASSERT_TRUE(p.Listen("::1"));
  p.client.SetSocketFamily(sfIPv6);
  p.Connect("loop6.test");
  ASSERT_TRUE(test::PumpUntil([&] { return !p.connected.empty(); }));
  EXPECT_EQ(p.connected, std::vector<uint16_t>{0});
  // The socket is connected here, so the change is refused and sfIPv6 stays in force, also after
  // Close.
  EXPECT_EQ(MessageOf([&] { p.client.SetSocketFamily(sfAny); }), "Cannot change SocketFamily if not closed");
  EXPECT_EQ(p.client.SocketFamily(), sfIPv6);
  p.client.Close();
  EXPECT_EQ(p.client.SocketFamily(), sfIPv6);
}

// ---------------------------------------------------------------- fallback over the addresses of a name

TEST(Ipv6Fallback, RefusedIPv6AddressFallsBackToIPv4) {
  // The name's IPv6 address comes first and refuses (nothing listens on
  // [::1]:port); its IPv4 address accepts.
  test::LoopbackListener v4;
  // This test uses plain TEST and not the fixture, so this is the one hosts object alive during
  // it.
  test::TestHostsFile hosts("::1 fallback.test\n127.0.0.1 fallback.test\n");
  TWSocket s(nullptr);
  std::vector<std::pair<std::string, uint16_t>> attempts;
  std::vector<uint16_t> connected;
  std::vector<TSocketState> states;
  s.OnConnectAttemptFailed = [&](TObject*, const std::string& A, uint16_t E) { attempts.emplace_back(A, E); };
  s.OnSessionConnected = [&](TObject*, uint16_t E) { connected.push_back(E); };
  s.SetAddr("fallback.test");
  s.SetPort(std::to_string(v4.port));
  s.Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return !connected.empty(); }));
  ASSERT_EQ(connected, std::vector<uint16_t>{0});
  // The refused address goes to OnConnectAttemptFailed alone; OnSessionConnected hears just the
  // final outcome, once, with 0.
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].first, "::1");
  EXPECT_EQ(attempts[0].second, WSAECONNREFUSED);
  EXPECT_EQ(s.PeerAddr(), "127.0.0.1");
  const int peer = v4.AcceptOne();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::write(peer, "hi", 2), 2);
  std::string got;
  // Can be set after the peer has written, because notifications are delivered by the pump and it
  // has not run since.
  s.OnDataAvailable = [&](TObject*, uint16_t) { got += s.ReceiveStr(); };
  EXPECT_TRUE(test::PumpUntil([&] { return got == "hi"; }));
  ::close(peer);
}

TEST(Ipv6Fallback, AllAddressesFailingReportTheLastErrorOnce) {
  const uint16_t port = test::UnusedLoopbackPort();
  test::TestHostsFile hosts("::1 nowhere.test\n127.0.0.1 nowhere.test\n127.0.0.2 nowhere.test\n");
  TWSocket s(nullptr);
  std::vector<std::string> attempts;
  std::vector<uint16_t> connected, closed;
  s.OnConnectAttemptFailed = [&](TObject*, const std::string& A, uint16_t) { attempts.push_back(A); };
  s.OnSessionConnected = [&](TObject*, uint16_t E) { connected.push_back(E); };
  s.OnSessionClosed = [&](TObject*, uint16_t E) { closed.push_back(E); };
  s.SetAddr("nowhere.test");
  s.SetPort(std::to_string(port));
  s.Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return s.State() == wsClosed; }));
  // Keeps pumping after the close so that a second report, if there were one, would be counted
  // below.
  test::PumpFor(50);
  EXPECT_EQ(attempts, (std::vector<std::string>{"::1", "127.0.0.1"}));
  EXPECT_EQ(connected, std::vector<uint16_t>{WSAECONNREFUSED});
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_EQ(testing_seams::OpenSocketCount(), 0);
}

TEST(Ipv6Fallback, HandlerThatAbortsStopsTheFallback) {
  const uint16_t port = test::UnusedLoopbackPort();
  test::TestHostsFile hosts("::1 nowhere.test\n127.0.0.1 nowhere.test\n");
  TWSocket s(nullptr);
  int attempts = 0;
  std::vector<uint16_t> connected;
  s.OnConnectAttemptFailed = [&](TObject*, const std::string&, uint16_t) {
    ++attempts;
    s.Abort();
  };
  s.OnSessionConnected = [&](TObject*, uint16_t E) { connected.push_back(E); };
  s.SetAddr("nowhere.test");
  s.SetPort(std::to_string(port));
  s.Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return s.State() == wsClosed; }));
  test::PumpFor(50);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(connected.empty());
  EXPECT_EQ(testing_seams::OpenSocketCount(), 0);
}

// ---------------------------------------------------------------- asynchronous look-ups

class LookupSocket : public TWSocket {
 public:
  using TWSocket::LookupRequest;
  using TWSocket::TWSocket;
};

class Ipv6LookupTest : public Ipv6Test {
 protected:
  LookupSocket s{nullptr};
  std::vector<uint16_t> done;
  void SetUp() override {
    s.OnDnsLookupDone = [this](TObject*, uint16_t E) { done.push_back(E); };
  }
  // The delay belongs to the whole program, not to the fixture, and would slow the look-ups of
  // later tests if it stayed.
  void TearDown() override { testing_seams::SetLookupDelay(0); }
};

TEST_F(Ipv6LookupTest, NamesGiveBothFamiliesLiteralsAnswerAtOnce) {
  struct Case {
    TSocketFamily family;
    const char* name;
    std::vector<std::string> list;
  } cases[] = {
      {sfAny, "both.test", {"::1", "127.0.0.1", "2001:db8::7"}},
      {sfIPv6, "both.test", {"::1", "2001:db8::7"}},
      {sfIPv4, "both.test", {"127.0.0.1"}},
      {sfAny, "v6only.test", {"::1"}},
      {sfAny, "mapped.test", {"127.0.0.9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " family " + std::to_string(c.family));
    // The one socket serves all cases, so the previous completion has to go or the wait below
    // would end at once.
    done.clear();
    s.SetSocketFamily(c.family);
    s.DnsLookup(c.name);
    ASSERT_TRUE(test::PumpUntil([&] { return !done.empty(); }));
    ASSERT_EQ(done, std::vector<uint16_t>{0});
    EXPECT_EQ(Strings(s.DnsResultList()), c.list);
    // DnsResult is the first entry of the list.
    EXPECT_EQ(s.DnsResult(), c.list.front());
  }
  s.SetSocketFamily(sfIPv4);
  done.clear();
  s.DnsLookup("v6only.test");
  ASSERT_TRUE(test::PumpUntil([&] { return !done.empty(); }));
  EXPECT_EQ(done, std::vector<uint16_t>{WSAHOST_NOT_FOUND});
  EXPECT_EQ(s.DnsResult(), "");

  s.SetSocketFamily(sfAny);
  for (const char* literal : {"::1", "[0::1]"}) {
    done.clear();
    s.DnsLookup(literal);
    ASSERT_EQ(done, std::vector<uint16_t>{0});  // before DnsLookup returned
    EXPECT_EQ(s.DnsResult(), "::1");
    // A literal fills DnsResult but leaves the list empty, unlike a name with a single address.
    EXPECT_EQ(s.DnsResultList().Count(), 0);
  }
  // Taken as it stands, like a dotted address: with blanks or control bytes
  // around it, it is a name (which no hosts line has).
  done.clear();
  s.DnsLookup(" ::1");
  // Nothing is reported during the call, which shows that the text went the way of a name and not
  // that of a literal.
  EXPECT_TRUE(done.empty());
  ASSERT_TRUE(test::PumpUntil([&] { return !done.empty(); }));
  EXPECT_EQ(done, std::vector<uint16_t>{WSAHOST_NOT_FOUND});
}

TEST_F(Ipv6LookupTest, CancelledFamilyNeutralLookupStaysSilent) {
  // Long enough for the look-up to be still running when it is cancelled or replaced below.
  testing_seams::SetLookupDelay(300);
  s.DnsLookup("both.test");
  // Kept now, because it is needed after the cancellation to imitate a late answer.
  const HANDLE cancelled = s.LookupRequest();
  ASSERT_NE(cancelled, 0u);
  s.CancelDnsLookup();
  ASSERT_EQ(done, std::vector<uint16_t>{WSAEINTR});
  // Outlasts the 300 ms delay, so an answer from the cancelled look-up would have arrived by now.
  test::PumpFor(500);
  // Imitates a completion message that was already queued when the look-up was cancelled. It names
  // the old request and must be ignored, so done keeps its one entry, WSAEINTR.
  PostMessageA(s.Handle(), WM_ASYNCGETHOSTBYNAME, WPARAM(cancelled), 0);
  test::PumpFor(50);
  EXPECT_EQ(done.size(), 1u);
  EXPECT_EQ(s.DnsResult(), "");

  // A replaced one is silent too; the new one reports once.
  done.clear();
  s.DnsLookup("both.test");
  s.DnsLookup("v6only.test");
  ASSERT_TRUE(test::PumpUntil([&] { return !done.empty(); }));
  // Leaves time for the replaced look-up to finish too; done must still hold a single entry.
  test::PumpFor(400);
  EXPECT_EQ(done, std::vector<uint16_t>{0});
  EXPECT_EQ(s.DnsResult(), "::1");

  // Freed while one runs: the buffer goes with the object, nothing is
  // written to it afterwards.
  auto* gone = new TWSocket(nullptr);
  gone->DnsLookup("both.test");
  delete gone;
  // The look-up would end about 300 ms after its start, so this keeps the process running past the
  // moment at which its answer would be written.
  test::PumpFor(400);
}

TEST_F(Ipv6LookupTest, ReverseLookupOfAnIPv6Address) {
  s.ReverseDnsLookup("2001:db8::7");
  ASSERT_TRUE(test::PumpUntil([&] { return !done.empty(); }));
  ASSERT_EQ(done, std::vector<uint16_t>{0});
  EXPECT_EQ(s.DnsResult(), "both.test");
  done.clear();
  // Brackets are accepted here as well. The address is on no hosts line, so the failure comes as
  // an event.
  s.ReverseDnsLookup("[2001:db8::99]");
  ASSERT_TRUE(test::PumpUntil([&] { return !done.empty(); }));
  EXPECT_EQ(done, std::vector<uint16_t>{WSAHOST_NOT_FOUND});
}

TEST_F(Ipv6LookupTest, LookedUpIPv6AddressConnects) {
  // The POP3 client's road: DnsLookup, then DnsResult as Addr.
  Pair p;
  ASSERT_TRUE(p.Listen("::1"));
  s.DnsLookup("v6only.test");
  ASSERT_TRUE(test::PumpUntil([&] { return !done.empty(); }));
  // The result is handed on as text, ::1, and Connect has to accept it in that form.
  p.Connect(s.DnsResult());
  ASSERT_TRUE(test::PumpUntil([&] { return !p.connected.empty(); }));
  EXPECT_EQ(p.connected, std::vector<uint16_t>{0});
}

}  // namespace
