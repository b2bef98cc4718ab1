// Endpoint texts (Addr, Port, Proto, LocalPort), the views of the live
// endpoints, and the blocking resolution routines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TestHostsFile.h"
#include "TestPump.h"
#include "TestingSeams.h"
#include "WSocket.h"

namespace brelvik {
namespace {

// Reaches the flags behind the endpoint texts, and lets a test put the
// socket in a state without opening anything.
class EndpointProbe : public TCustomWSocket {
 public:
  using TCustomWSocket::TCustomWSocket;
  ~EndpointProbe() override { FState = wsClosed; }
  void ForceState(TSocketState s) { FState = s; }
  bool& HostGiven() { return Endpoint().FHostGiven; }
  bool& HostKnown() { return Endpoint().FHostKnown; }
  bool& PortGiven() { return Endpoint().FPortGiven; }
  bool& PortKnown() { return Endpoint().FPortKnown; }
  bool& ProtoGiven() { return Endpoint().FProtoGiven; }
  bool& ProtoKnown() { return Endpoint().FProtoKnown; }
  bool& LocalPortKnown() { return Endpoint().FLocalPortKnown; }
};

// Every test resolves names only from its own hosts file.
class ResolveTest : public ::testing::Test {
 protected:
  // When the hosts file cannot be set up this is a fatal failure and the test body is skipped, so
  // names are not looked up against other data.
  void SetUp() override { ASSERT_TRUE(hosts.Ok()); }
  test::TestHostsFile hosts{test::TestHostsFile::DefaultContent(test::HostName())};
};

// Runs f and gives back the text of its ESocketException. With no exception it returns a marker
// that matches none of the expected messages, so the comparison fails and shows why. Exceptions of
// other types pass through.
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const ESocketException& e) {
    return e.Message();
  }
  return "(no ESocketException)";
}

// ---------------------------------------------------------------- setters

struct TextProperty {
  const char* name;
  std::function<void(EndpointProbe&, const std::string&)> set;
  std::function<std::string(EndpointProbe&)> get;
  // Returns a reference into the probe, so p.given(s) = false changes the flag itself.
  std::function<bool&(EndpointProbe&)> given;
  std::function<bool&(EndpointProbe&)> known;
  const char* notClosedMessage;
};

// One row for each of the three texts that follow the same rules; LocalPort has different ones and
// its own test. The lambdas for the flags spell out -> bool& because a deduced return type would
// be a plain bool copy.
std::vector<TextProperty> TextProperties() {
  return {
      {"Addr", [](EndpointProbe& s, const std::string& v) { s.SetAddr(v); }, [](EndpointProbe& s) { return s.Addr(); },
       [](EndpointProbe& s) -> bool& { return s.HostGiven(); }, [](EndpointProbe& s) -> bool& { return s.HostKnown(); },
       "Cannot change Addr if not closed"},
      {"Port", [](EndpointProbe& s, const std::string& v) { s.SetPort(v); }, [](EndpointProbe& s) { return s.Port(); },
       [](EndpointProbe& s) -> bool& { return s.PortGiven(); }, [](EndpointProbe& s) -> bool& { return s.PortKnown(); },
       "Cannot change Port if not closed"},
      {"Proto", [](EndpointProbe& s, const std::string& v) { s.SetProto(v); },
       [](EndpointProbe& s) { return s.Proto(); }, [](EndpointProbe& s) -> bool& { return s.ProtoGiven(); },
       [](EndpointProbe& s) -> bool& { return s.ProtoKnown(); }, "Cannot change Proto if not closed"},
  };
}

TEST(EndpointSetters, ClosedSocketStoresTrimmedTextAndTracksGivenAndKnown) {
  for (const auto& p : TextProperties()) {
    SCOPED_TRACE(p.name);
    EndpointProbe s(nullptr);

    // Set by hand first, as otherwise the check that a new text clears it could pass without the
    // setter doing anything.
    p.known(s) = true;
    p.set(s, " \t v1 \r\n");
    EXPECT_EQ(p.get(s), "v1");
    EXPECT_TRUE(p.given(s));
    EXPECT_FALSE(p.known(s)) << "a new text must be resolved again";

    // Empty or blank texts unassign, leaving the known flag alone.
    for (const char* blank : {"", "   ", "\t"}) {
      p.set(s, "v2");
      // Set again on each round because storing "v2" has just cleared it. The blank text must then
      // leave it true.
      p.known(s) = true;
      p.set(s, blank);
      EXPECT_EQ(p.get(s), "");
      EXPECT_FALSE(p.given(s));
      EXPECT_TRUE(p.known(s));
    }

    // Once unassigned, setting the text it held assigns it again.
    p.set(s, "v3");
    // Recreates the situation after a close: the text is still stored but no longer counts as
    // assigned. On a closed socket, equal text must therefore not be treated as nothing to do.
    p.given(s) = false;
    p.known(s) = true;
    p.set(s, "v3");
    EXPECT_TRUE(p.given(s));
    EXPECT_FALSE(p.known(s));
  }
}

TEST(EndpointSetters, OpenSocketAcceptsOnlyTheStoredTextUnchanged) {
  for (const auto& p : TextProperties()) {
    for (TSocketState st : {wsOpened, wsBound, wsConnecting, wsConnected, wsListening}) {
      SCOPED_TRACE(std::string(p.name) + " in state " + std::to_string(int(st)));
      EndpointProbe s(nullptr);
      p.set(s, "v1");
      p.known(s) = true;
      // Comes after the text is stored, because in any of these states the setter would refuse it.
      s.ForceState(st);

      EXPECT_NO_THROW(p.set(s, "v1"));  // same bytes: nothing happens
      EXPECT_TRUE(p.known(s));

      // " v1" and "v1 " would trim to the stored text but are refused as well: the comparison uses
      // the text as passed in. An empty text cannot unassign while the socket is open either.
      for (const char* other : {" v1", "v1 ", "v2", ""}) {
        EXPECT_EQ(MessageOf([&] { p.set(s, other); }), p.notClosedMessage) << "'" << other << "'";
        EXPECT_EQ(p.get(s), "v1");
        EXPECT_TRUE(p.given(s));
        EXPECT_TRUE(p.known(s));
      }
      s.ForceState(wsClosed);
    }
  }
}

TEST(EndpointSetters, OpenSocketReportsThroughOnErrorWhenAssigned) {
  for (const auto& p : TextProperties()) {
    SCOPED_TRACE(p.name);
    EndpointProbe s(nullptr);
    int errors = 0;
    s.OnError = [&](TObject* sender) {
      EXPECT_EQ(sender, &s);
      ++errors;
    };
    p.set(s, "v1");
    s.ForceState(wsConnected);
    // The same refusal as without a handler, but reported by one OnError call in place of an
    // exception. The text stays, and LastError remains 0 since no socket call has failed.
    EXPECT_NO_THROW(p.set(s, "v2"));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(p.get(s), "v1");
    EXPECT_EQ(s.LastError(), 0);
    s.ForceState(wsClosed);
  }
}

TEST(EndpointSetters, ProtoStartsGivenAsTcp) {
  EndpointProbe s(nullptr);
  EXPECT_EQ(s.Proto(), "tcp");
  EXPECT_TRUE(s.ProtoGiven());
  s.ForceState(wsConnected);
  // The default counts as a stored text, so passing "tcp" on an open socket is accepted although
  // nobody has set it before.
  EXPECT_NO_THROW(s.SetProto("tcp"));
  EXPECT_EQ(MessageOf([&] { s.SetProto("udp"); }), "Cannot change Proto if not closed");
  s.ForceState(wsClosed);
}

TEST(EndpointSetters, LocalPortIsStoredAsGivenAndHasNoShortcut) {
  EndpointProbe s(nullptr);
  EXPECT_EQ(s.LocalPort(), "0");
  // Neither trimmed nor treated as unassigned when blank, unlike the other three texts. Whether
  // such a text is usable shows only when it is resolved.
  for (const char* v : {" 25", "25 ", "", "   ", "smtp"}) {
    s.LocalPortKnown() = true;
    s.SetLocalPort(v);
    EXPECT_EQ(s.LocalPort(), v);
    EXPECT_FALSE(s.LocalPortKnown());
  }

  s.SetLocalPort("0");
  s.ForceState(wsConnected);
  // Passing the text already stored is refused too, where Addr, Port and Proto would accept it.
  EXPECT_EQ(MessageOf([&] { s.SetLocalPort("0"); }), "Cannot change LocalPort if not closed");
  EXPECT_EQ(MessageOf([&] { s.SetLocalPort("1234"); }), "Cannot change LocalPort if not closed");
  EXPECT_EQ(s.LocalPort(), "0");

  int errors = 0;
  s.OnError = [&](TObject*) { ++errors; };
  EXPECT_NO_THROW(s.SetLocalPort("1234"));
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(s.LocalPort(), "0");
  s.ForceState(wsClosed);
}

// The setters seen through Connect: missing texts, and texts set again after a close.
TEST_F(ResolveTest, ConnectSeesUnassignedTexts) {
  struct Case {
    const char* addr;
    const char* port;
    const char* proto;
    const char* message;
  } cases[] = {
      {"127.0.0.1", "   ", "tcp", "Connect: No Port Specified"},
      {"  ", "80", "tcp", "Connect: No IP Address Specified"},
      {"", "80", "tcp", "Connect: No IP Address Specified"},
      {"127.0.0.1", "80", " ", "Connect: No Protocol Specified"},
  };
  // Each row leaves out one text, so the message expected does not depend on the order in which
  // Connect checks them.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + "|" + c.port + "|" + c.proto);
    TCustomWSocket s(nullptr);
    // Assign first, then blank out, as an application reusing a socket would.
    s.SetAddr("127.0.0.1");
    s.SetPort("80");
    s.SetAddr(c.addr);
    s.SetPort(c.port);
    // A blank here takes away the "tcp" that a new socket starts with; without this call the
    // protocol would not be missing.
    s.SetProto(c.proto);
    EXPECT_EQ(MessageOf([&] { s.Connect(); }), c.message);
    EXPECT_EQ(s.State(), wsClosed);
  }
}

TEST_F(ResolveTest, BlankLocalPortFailsAtConnect) {
  struct Case {
    const char* localPort;
    const char* message;
  } cases[] = {
      {" 25", "connect: WSocketResolvePort: Cannot convert port ' 25'"},
      {"", "connect: WSocketResolvePort: Invalid Port."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.localPort);
    // The remote end really accepts connections, so the local port is the one thing that can make
    // Connect fail.
    test::LoopbackListener l;
    TCustomWSocket s(nullptr);
    s.SetAddr("127.0.0.1");
    s.SetPort(std::to_string(l.port));
    s.SetLocalPort(c.localPort);
    EXPECT_EQ(s.LocalPort(), c.localPort);
    // The resolver's own message arrives with "connect: " in front. The text ' 25' is quoted with
    // its blank because it was stored untrimmed.
    EXPECT_EQ(MessageOf([&] { s.Connect(); }), c.message);
  }
}

// A connected socket: the classic case of the equality shortcut, and
// the texts still reading back, but unassigned, after the close.
TEST_F(ResolveTest, ConnectedSocketThenCloseNeedsTextsAgain) {
  test::LoopbackListener l;
  const std::string port = std::to_string(l.port);
  TCustomWSocket s(nullptr);
  s.SetAddr(" 127.0.0.1 ");
  EXPECT_EQ(s.Addr(), "127.0.0.1");
  s.SetPort(port);
  s.Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return s.State() == wsConnected; }));

  // The stored text is the trimmed one, so the very string passed to SetAddr earlier now counts as
  // a change.
  EXPECT_EQ(MessageOf([&] { s.SetAddr(" 127.0.0.1 "); }), "Cannot change Addr if not closed");
  EXPECT_NO_THROW(s.SetAddr("127.0.0.1"));
  EXPECT_NO_THROW(s.SetPort(port));
  EXPECT_EQ(MessageOf([&] { s.SetPort("1"); }), "Cannot change Port if not closed");
  EXPECT_EQ(s.Port(), port);

  s.Close();
  ASSERT_EQ(s.State(), wsClosed);
  EXPECT_EQ(s.Addr(), "127.0.0.1");
  EXPECT_EQ(s.Port(), port);
  EXPECT_EQ(s.Proto(), "tcp");
  EXPECT_EQ(s.LocalPort(), "0");

  s.SetPort(port);  // the same text, but the close unassigned it
  EXPECT_EQ(MessageOf([&] { s.Connect(); }), "Connect: No IP Address Specified");
  s.SetAddr("127.0.0.1");
  // SetProto was not called again and the connection still succeeds, so a close does not take the
  // protocol away as it does the address and port.
  s.Connect();
  EXPECT_TRUE(test::PumpUntil([&] { return s.State() == wsConnected; }));
  s.Close();
}

// ---------------------------------------------------------------- WSocketResolveHost

TEST_F(ResolveTest, ResolveHostTable) {
  // One byte over the limit, so it is refused before any lookup. The name of 256 bytes passes that
  // check and fails in the lookup, with a different message.
  const std::string longName(257, 'a');
  const std::string name256(256, 'a');
  // A text whose first non-blank character is a digit must be a valid address and is not looked up
  // as a name, which is why "1multi.test" fails as an address. Messages quote the text untrimmed.
  // The rows with %s and %d check that a name is not used as a format string.
  struct Case {
    std::string text;
    std::optional<uint32_t> hostOrderAddr;  // expected address, or
    std::string message;                    // the exact failure
  } cases[] = {
      {"127.0.0.1", 0x7F000001u, ""},
      {" 127.0.0.1\t", 0x7F000001u, ""},
      {"10.20.30.40", 0x0A141E28u, ""},
      {"255.255.255.255", 0xFFFFFFFFu, ""},
      {"0.0.0.0", 0u, ""},
      {"multi.test", 0x7F000002u, ""},  // the first of its addresses
      {" single.test ", 0x7F000005u, ""},
      {"localhost", 0x7F000001u, ""},
      {"256.1.1.1", std::nullopt, "WSocketResolveHost: '256.1.1.1' Invalid IP address."},
      {" 256.1.1.1", std::nullopt, "WSocketResolveHost: ' 256.1.1.1' Invalid IP address."},
      {"1multi.test", std::nullopt, "WSocketResolveHost: '1multi.test' Invalid IP address."},
      {"", std::nullopt, "WSocketResolveHost: '' Invalid Hostname."},
      {longName, std::nullopt, "WSocketResolveHost: '" + longName + "' Invalid Hostname."},
      {name256, std::nullopt, "WSocketResolveHost: Cannot convert host address '" + name256 + "'"},
      {"missing.test", std::nullopt, "WSocketResolveHost: Cannot convert host address 'missing.test'"},
      {"   ", std::nullopt, "WSocketResolveHost: Cannot convert host address '   '"},
      {"100%s.test", std::nullopt, "WSocketResolveHost: '100%s.test' Invalid IP address."},
      {"%s%d.test", std::nullopt, "WSocketResolveHost: Cannot convert host address '%s%d.test'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    if (c.hostOrderAddr) {
      in_addr a{};
      ASSERT_NO_THROW(a = WSocketResolveHost(c.text));
      EXPECT_EQ(ntohl(a.s_addr), *c.hostOrderAddr);
    } else {
      EXPECT_EQ(MessageOf([&] { WSocketResolveHost(c.text); }), c.message);
    }
  }
}

// ---------------------------------------------------------------- WSocketResolvePort

TEST_F(ResolveTest, ResolvePortTable) {
  // 32 bytes is just too long for a protocol. It does no harm beside "110" but makes "pop3" fail,
  // since a service name needs the protocol for its lookup.
  const std::string proto32(32, 'p');
  // A port that starts with a digit is read as a number up to the first other character, so
  // "80abc" gives 80, and is cut to 16 bits: 70000 - 65536 = 4464. Other texts are trimmed and
  // looked up as service names. Lengths are checked before trimming: 31 bytes pass and 32 fail,
  // and 40 blanks before "tcp" are too many.
  struct Case {
    std::string port;
    std::string proto;
    std::optional<uint16_t> number;
    std::string message;
  } cases[] = {
      {"110", "tcp", 110, ""},
      {"110", "", 110, ""},
      {"110", proto32, 110, ""},  // the protocol is not read for a number
      {"80abc", "tcp", 80, ""},
      {"70000", "tcp", 4464, ""},
      {"65535", "tcp", 65535, ""},
      {"0", "tcp", 0, ""},
      {"0000000000000000000000000000025", "tcp", 25, ""},  // 31 bytes
      {"pop3", "tcp", 110, ""},
      {" pop3", "tcp", 110, ""},  // a leading blank takes the name path
      {"pop3 ", " tcp ", 110, ""},
      {"pop3", "", 110, ""},  // any protocol
      {"", "tcp", std::nullopt, "WSocketResolvePort: Invalid Port."},
      {"00000000000000000000000000000025", "tcp", std::nullopt, "WSocketResolvePort: Invalid Port."},
      {" 25", "tcp", std::nullopt, "WSocketResolvePort: Cannot convert port ' 25'"},
      {"   ", "tcp", std::nullopt, "WSocketResolvePort: Cannot convert port '   '"},
      {"nosuchservice", "tcp", std::nullopt, "WSocketResolvePort: Cannot convert port 'nosuchservice'"},
      {"pop3", "nosuchproto", std::nullopt, "WSocketResolvePort: Cannot convert port 'pop3'"},
      {"pop3", proto32, std::nullopt, "WSocketResolvePort: Invalid Protocol."},
      {"pop3", std::string(40, ' ') + "tcp", std::nullopt, "WSocketResolvePort: Invalid Protocol."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.port + "' / '" + c.proto + "'");
    if (c.number) {
      uint16_t n = 0;
      ASSERT_NO_THROW(n = WSocketResolvePort(c.port, c.proto));
      EXPECT_EQ(n, *c.number);
    } else {
      // A failed conversion quotes the port as it was passed in, blanks included, and does not
      // mention the protocol.
      EXPECT_EQ(MessageOf([&] { WSocketResolvePort(c.port, c.proto); }), c.message);
    }
  }
}

// A number never reaches the services database: with its entry point hidden
// the number still converts, while a service name cannot.
TEST(ResolvePortDatabase, NumberNeedsNoDatabaseCall) {
  // Drops entry points that are already loaded, so that the next call has to look them up while
  // getservbyname is hidden.
  WSocketUnloadWinsock();
  testing_seams::HideExport("wsock32.dll", "getservbyname", true);
  EXPECT_EQ(WSocketResolvePort("110", "tcp"), 110);
  // Looks for the function name and not the full text, so the test does not depend on how the
  // loading error is worded.
  EXPECT_NE(MessageOf([] { WSocketResolvePort("pop3", "tcp"); }).find("getservbyname"), std::string::npos);
  testing_seams::HideExport("wsock32.dll", "getservbyname", false);
  // Unloaded once more after the export is visible again, so that the next lookup starts afresh
  // and "pop3" can be resolved.
  WSocketUnloadWinsock();
  EXPECT_EQ(WSocketResolvePort("pop3", "tcp"), 110);
  WSocketUnloadWinsock();
}

// ---------------------------------------------------------------- WSocketResolveProto

TEST_F(ResolveTest, ResolveProtoTable) {
  // Blanks are trimmed before the text is examined, so " 17" is a number here, although " 25" is
  // not one for a port. The length is checked before that: 31 blanks and "udp" make 34 bytes and
  // are refused. The message for an unknown protocol quotes the trimmed text.
  struct Case {
    std::string text;
    std::optional<int32_t> number;
    std::string message;
  } cases[] = {
      {"udp", 17, ""},
      {"tcp", 6, ""},
      {" udp\t", 17, ""},
      {"UDP", 17, ""},  // the protocols database lists the upper-case alias
      {"6", 6, ""},
      {"17x", 17, ""},
      {" 17", 17, ""},
      {"0", 0, ""},
      {"", std::nullopt, "WSocketResolveProto: Invalid Protocol."},
      {"   ", std::nullopt, "WSocketResolveProto: Invalid Protocol."},
      {std::string(32, 'u'), std::nullopt, "WSocketResolveProto: Invalid Protocol."},
      {std::string(31, ' ') + "udp", std::nullopt, "WSocketResolveProto: Invalid Protocol."},
      {"nosuchproto", std::nullopt, "WSocketResolveProto: Cannot convert protocol 'nosuchproto'"},
      {" nosuchproto ", std::nullopt, "WSocketResolveProto: Cannot convert protocol 'nosuchproto'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    if (c.number) {
      // Starts at -1 because 0 is a valid result in this table.
      int32_t n = -1;
      ASSERT_NO_THROW(n = WSocketResolveProto(c.text));
      EXPECT_EQ(n, *c.number);
    } else {
      EXPECT_EQ(MessageOf([&] { WSocketResolveProto(c.text); }), c.message);
    }
  }
}

// ---------------------------------------------------------------- host entries

std::vector<std::string> Addresses(const hostent* he) {
  std::vector<std::string> out;
  // The list ends with a null pointer, so no count is needed.
  for (char** p = he->h_addr_list; *p; ++p) {
    in_addr a;
    // Copied byte by byte because the entries are plain char pointers with no promise of
    // alignment. The 4 bytes are an IPv4 address.
    std::memcpy(&a, *p, 4);
    // inet_ntoa returns a static buffer that the next call overwrites. push_back makes a string of
    // it at once.
    out.push_back(inet_ntoa(a));
  }
  return out;
}

TEST_F(ResolveTest, GetHostByNameGivesTheWholeEntry) {
  hostent* he = WSocketGetHostByName("multi.test");
  ASSERT_NE(he, nullptr);
  EXPECT_STREQ(he->h_name, "multi.test");
  // The order matters: WSocketResolveHost returns the first address of this same entry.
  EXPECT_EQ(Addresses(he), (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));

  // A name that is not found gives a null pointer and no exception, unlike WSocketResolveHost.
  EXPECT_EQ(WSocketGetHostByName("missing.test"), nullptr);
  // Not trimmed: the blank is part of the name.
  EXPECT_EQ(WSocketGetHostByName(" multi.test"), nullptr);
}

TEST_F(ResolveTest, OverlongTextsFindNothing) {
  const std::string name(257, 'a');
  EXPECT_EQ(WSocketGetHostByName(name), nullptr);
  // Read straight after the call it belongs to, since a later call may replace the error.
  EXPECT_EQ(WSocket_WSAGetLastError(), WSAENAMETOOLONG);
  // 9 characters and 248 blanks make 257 bytes, one too many. With 247 blanks the text fits, and
  // the trailing blanks do not keep the address from being found.
  EXPECT_EQ(WSocketGetHostByAddr("127.0.0.9" + std::string(248, ' ')), nullptr);
  EXPECT_EQ(WSocket_WSAGetLastError(), WSAENAMETOOLONG);
  // The same refusal seen through WSocketResolveIp, which answers with an empty string where the
  // other routine returns null.
  EXPECT_EQ(WSocketResolveIp("127.0.0.9" + std::string(248, ' ')), "");
  // 256 bytes still fit.
  EXPECT_NE(WSocketGetHostByAddr("127.0.0.9" + std::string(247, ' ')), nullptr);
}

TEST_F(ResolveTest, AddressToName) {
  struct Case {
    const char* addr;
    const char* name;  // "" when nothing is found
  } cases[] = {
      {"127.0.0.9", "reverse.test"},  // the official name, not the alias
      {"127.0.0.5", "single.test"},
      {"127.0.0.99", ""},
      {"abc", "broadcast.test"},  // not an address: looks up 255.255.255.255
  };
  // Both routines are run on each address: where one gives an empty string the other must give
  // null, otherwise the names must agree.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(WSocketResolveIp(c.addr), c.name);
    hostent* he = WSocketGetHostByAddr(c.addr);
    if (*c.name) {
      ASSERT_NE(he, nullptr);
      EXPECT_STREQ(he->h_name, c.name);
    } else {
      EXPECT_EQ(he, nullptr);
    }
  }
}

TEST_F(ResolveTest, LocalHostNameAndAddresses) {
  EXPECT_EQ(LocalHostName(), test::HostName());

  TStringList& first = LocalIPList();
  // Checked before the next LocalIPList call, because first refers to a list that the call
  // refills.
  EXPECT_EQ(first.Items(), (std::vector<std::string>{"127.0.0.6", "127.0.0.7"}));

  // Replaces the whole file, so the two earlier addresses must be gone from the list and not
  // merely joined by the new one.
  hosts.Write("127.0.0.8 " + test::HostName() + "\n");
  TStringList& second = LocalIPList();
  // The same object comes back each time, so a caller that wants to keep the addresses has to copy
  // them.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.Items(), (std::vector<std::string>{"127.0.0.8"}));

  hosts.Write("127.0.0.1 localhost\n");
  EXPECT_EQ(LocalIPList().Count(), 0);  // refilled even when nothing is found
}

// ---------------------------------------------------------------- live endpoints

TEST_F(ResolveTest, ClosedSocketViewsAnswerError) {
  TCustomWSocket s(nullptr);
  int errors = 0;
  s.OnError = [&](TObject*) { ++errors; };
  EXPECT_EQ(s.PeerAddr(), "error");
  EXPECT_EQ(s.PeerPort(), "error");
  EXPECT_EQ(s.GetXPort(), "error");
  sockaddr_in sin{};
  EXPECT_EQ(s.GetPeerName(sin, sizeof sin), -1);
  int32_t len = sizeof sin;
  EXPECT_EQ(s.GetSockName(sin, len), SOCKET_ERROR);  // asked anyway: no handle
  // None of the five calls above reports through OnError. On a closed socket the answer is just
  // the returned value.
  EXPECT_EQ(errors, 0);
}

TEST_F(ResolveTest, ConnectedTcpSocketViews) {
  test::LoopbackListener l;
  TCustomWSocket s(nullptr);
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(l.port));
  s.Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return s.State() == wsConnected; }));
  int peer = l.AcceptOne();
  ASSERT_GE(peer, 0);

  EXPECT_EQ(s.PeerAddr(), "127.0.0.1");
  EXPECT_EQ(s.PeerPort(), std::to_string(l.port));

  sockaddr_in name{};
  EXPECT_EQ(s.GetPeerName(name, sizeof name), 0);
  EXPECT_EQ(ntohs(name.sin_port), l.port);
  EXPECT_EQ(ntohl(name.sin_addr.s_addr), 0x7F000001u);

  // The local end, as the peer sees it.
  sockaddr_in remote{};
  // The accepted socket's view of its remote end is an independent source for the local port that
  // the component reports.
  socklen_t rl = sizeof remote;
  ASSERT_EQ(::getpeername(peer, reinterpret_cast<sockaddr*>(&remote), &rl), 0);
  sockaddr_in local{};
  int32_t len = sizeof local;
  EXPECT_EQ(s.GetSockName(local, len), 0);
  // The length is passed by reference and must come back as the full size of the address.
  EXPECT_EQ(len, int32_t(sizeof local));
  EXPECT_EQ(local.sin_port, remote.sin_port);
  // GetXPort gives the local port, in contrast to PeerPort above, which gives the listener's.
  EXPECT_EQ(s.GetXPort(), std::to_string(ntohs(remote.sin_port)));

  s.Close();
  ::close(peer);
}

TEST_F(ResolveTest, ListeningOnPortZeroShowsTheChosenPort) {
  TCustomWSocket s(nullptr);
  s.SetAddr("127.0.0.1");
  // Port 0 asks the system to choose a free port, so the real number has to be read back from the
  // socket.
  s.SetPort("0");
  s.Listen();
  ASSERT_EQ(s.State(), wsListening);
  const std::string xport = s.GetXPort();
  // Has to be an ASSERT, because stoi would throw on "error".
  ASSERT_NE(xport, "error");
  const int port = std::stoi(xport);
  ASSERT_GT(port, 0);
  EXPECT_EQ(s.PeerAddr(), "error");  // listening is not connected

  // Something really listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connection completes in the listen queue, so nothing needs to be accepted or pumped for
  // this to succeed.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  s.Close();
}

// A datagram socket is never connected for Winsock: asking for its peer
// fails with 10057, which drops the socket.
TEST_F(ResolveTest, UdpPeerQueryDropsTheSocket) {
  // The function named in the error text is not always the property's own: PeerAddr reports
  // GetPeerName, while PeerPort reports GetPeerPort.
  struct Case {
    const char* property;
    std::function<std::string(TCustomWSocket&)> read;
    const char* function;
  } cases[] = {
      {"PeerAddr", [](TCustomWSocket& s) { return s.PeerAddr(); }, "GetPeerName"},
      {"PeerPort", [](TCustomWSocket& s) { return s.PeerPort(); }, "GetPeerPort"},
  };
  for (const auto& c : cases) {
    for (bool withOnError : {true, false}) {
      SCOPED_TRACE(std::string(c.property) + (withOnError ? " with OnError" : " without OnError"));
      TCustomWSocket s(nullptr);
      std::vector<std::pair<TSocketState, TSocketState>> changes;
      int errors = 0;
      if (withOnError) s.OnError = [&](TObject*) { ++errors; };
      s.SetProto("udp");
      s.SetAddr("127.0.0.1");
      // Nobody has to be receiving on this port, because connecting a datagram socket exchanges no
      // packets.
      s.SetPort(std::to_string(test::UnusedLoopbackPort()));
      s.Connect();
      // Checked without pumping: for a datagram socket Connect reaches wsConnected before it
      // returns.
      ASSERT_EQ(s.State(), wsConnected);
      // Assigned after Connect, so the list holds only the changes that the peer query causes.
      s.OnChangeState = [&](TObject*, TSocketState o, TSocketState n) { changes.emplace_back(o, n); };

      const std::string text =
          std::string("Error 10057 in function ") + c.function + "\r\n" + WSocketErrorDesc(WSAENOTCONN);
      if (withOnError) {
        EXPECT_EQ(c.read(s), "error");
        EXPECT_EQ(errors, 1);
      } else {
        EXPECT_EQ(MessageOf([&] { c.read(s); }), text);
      }
      // The error must outlast the closing of the socket, so that a caller can still find out why
      // it was dropped.
      EXPECT_EQ(s.LastError(), WSAENOTCONN);
      EXPECT_EQ(s.State(), wsClosed);
      EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
      // A single change ending in wsClosed shows that the socket is dropped once, with no states
      // reported in between.
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(changes[0].second, wsClosed);
    }
  }
}

}  // namespace
}  // namespace brelvik
