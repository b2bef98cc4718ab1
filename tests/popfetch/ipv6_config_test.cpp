// IPv6 in popfetch's settings: --host and host = with bare and bracketed
// IPv6 addresses and a port after the host, proxies on IPv6 addresses, and
// the texts that are none of these.
#include <gtest/gtest.h>

#include "Account.h"
#include "Config.h"
#include "HostSetting.h"
#include "Options.h"

using namespace popfetch;

namespace {

// Resolves a command line without a configuration file. The user and maildir are filled in, so a
// case gives only the settings it is about. A wrong account count is only recorded; at(0) then
// throws on an empty list instead of reading past its end. A ConfigError passes through to the
// caller, which the refusal test relies on.
Account One(const std::vector<std::string>& Args) {
  std::vector<std::string> a = {"--user", "u", "--maildir", "m"};
  a.insert(a.end(), Args.begin(), Args.end());
  auto accounts = ResolveAccounts(ParseCommandLine(a), nullptr);
  EXPECT_EQ(accounts.size(), 1u);
  return accounts.at(0);
}

TEST(Ipv6Settings, HostsWithAndWithoutBracketsAndPorts) {
  struct Case {
    std::vector<std::string> args;
    const char* host;
    // With no port given, 110 is expected, or 995 with --tls; a port after the host replaces the
    // default, and naming the same one again with --port is no conflict.
    const char* port;
  } cases[] = {
      {{"--host", "::1"}, "::1", "110"},
      {{"--host", "[::1]"}, "::1", "110"},
      {{"--host", "[2001:db8::1]:995"}, "2001:db8::1", "995"},
      {{"--host", "[2001:db8::1]:995", "--port", "995"}, "2001:db8::1", "995"},
      {{"--host", "2001:DB8::1", "--tls"}, "2001:DB8::1", "995"},
      {{"--host", "mail.example.org:1100"}, "mail.example.org", "1100"},
      {{"--host", "192.0.2.10"}, "192.0.2.10", "110"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Account a = One(c.args);
    EXPECT_EQ(a.connection.host, c.host);
    EXPECT_EQ(a.connection.port, c.port);
  }
  // The same account whether the address was written with brackets or not.
  EXPECT_EQ(One({"--host", "[::1]"}).stateFile, One({"--host", "::1"}).stateFile);

  // The host value starts with a bracket just as the section line does, yet must be read as a
  // setting.
  ConfigFile cf = ParseConfig("[account six]\nhost = [2001:db8::1]:995\ntls = implicit\nuser = u\nmaildir = m\n", "rc");
  auto accounts = ResolveAccounts(ParseCommandLine({}), &cf);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].connection.host, "2001:db8::1");
  EXPECT_EQ(accounts[0].connection.port, "995");
}

TEST(Ipv6Settings, TextsThatAreNoHostAreRefused) {
  struct Case {
    std::vector<std::string> args;
    // Part of the message is enough. The last case has a valid host and fails only because --port
    // 110 contradicts its 995.
    const char* expected;
  } cases[] = {
      {{"--host", "[::1"}, "not a host name or address"},
      {{"--host", "[mail.example.org]:110"}, "not a host name or address"},
      {{"--host", "1::2::3"}, "not a host name or address"},
      {{"--host", "[::1]:0"}, "not a host name or address"},
      {{"--host", "[::1]:99999"}, "not a host name or address"},
      {{"--host", "h:1:2"}, "not a host name or address"},
      {{"--host", "[::1]:995", "--port", "110"}, "the host setting names port 995"},
  };
  for (const Case& c : cases) {
    try {
      One(c.args);
      // Reached only when nothing was thrown; the failure is recorded and the loop goes on to the
      // next text.
      ADD_FAILURE() << "accepted: " << c.args[1];
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(Ipv6Settings, ProxiesOnIPv6Addresses) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {
      {"socks5://[::1]:10800", "::1", "10800"},
      {"socks5://[::1]", "::1", "1080"},
      {"socks5://me@[2001:db8::2]:1081/", "2001:db8::2", "1081"},
      {"::1", "::1", "1080"},
  };
  for (const Case& c : cases) {
    // Fresh options for each case, so that no host or port left by the previous one can satisfy
    // the checks.
    ConnectionOptions o;
    ParseProxy(Setting{c.text, "t"}, o);
    EXPECT_EQ(o.proxyHost, c.host) << c.text;
    EXPECT_EQ(o.proxyPort, c.port) << c.text;
  }
  // A port that is no number, a bracket never closed, and a colon with no port after it.
  for (const char* bad : {"socks5://[::1]:x", "socks5://[::1", "socks5://host:"}) {
    ConnectionOptions o;
    EXPECT_THROW(ParseProxy(Setting{bad, "t"}, o), ConfigError) << bad;
  }
}

TEST(Ipv6Settings, MessagesBracketIPv6Addresses) {
  // Without brackets the port would read as one more group of the address; a name has no colons
  // and stays bare.
  EXPECT_EQ(HostPortText("2001:db8::1", "995"), "[2001:db8::1]:995");
  EXPECT_EQ(HostPortText("mail.example.org", "110"), "mail.example.org:110");
}

}  // namespace
