// A pinned certificate: the SHA-256 fingerprint alone decides, in place of
// the CAs, the name and the dates; a certificate that is not the pinned one
// fails before anything of the client's is sent. And a server whose
// certificate and key come from memory rather than files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "TestPump.h"
#include "TlsTestSupport.h"

using namespace brelvik;
using namespace brelvik::test;

namespace {

// What the openssl command says the fingerprint is ("" when it cannot run).
std::string OpensslFingerprint(const std::string& CertFile) {
  std::string out;
  FILE* p = ::popen(("openssl x509 -noout -fingerprint -sha256 -in '" + CertFile + "' 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  const size_t eq = out.find('=');
  if (eq == std::string::npos) return std::string();
  out.erase(0, eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string WithoutColons(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  return s;
}

struct Result {
  std::vector<uint16_t> Connected, Closed;
  std::vector<std::pair<int32_t, std::string>> Errors;
  std::string Echoed;
};

class TlsPinning : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (TlsCertDir(&why).empty()) GTEST_SKIP() << why;
  }

  // Connects with implicit TLS to a server showing Chain, checks with Pin
  // (and the test CA, a wrong name), and sends a byte once connected.
  Result Connect(const std::string& Chain, const std::string& Pin, std::string* PeerFp = nullptr) {
    TlsEchoServer server(Chain);
    Result r;  // before the socket: its destructor's close still fires the handlers
    TWSocket sock(nullptr);
    TWSocketTls tls(sock);
    sock.OnSessionConnected = [&](TObject*, uint16_t E) {
      r.Connected.push_back(E);
      if (E == 0) sock.SendStr("x");
    };
    sock.OnSessionClosed = [&](TObject*, uint16_t E) { r.Closed.push_back(E); };
    sock.OnDataAvailable = [&](TObject*, uint16_t) { r.Echoed += sock.ReceiveStr(); };
    tls.OnTlsError = [&](TObject*, int32_t C, const std::string& M) { r.Errors.emplace_back(C, M); };
    tls.SetImplicit(true);
    tls.SetCAFile(TlsFile("ca.pem"));
    tls.SetHostName("wrong.brelvik.test");
    tls.SetPinnedFingerprint(Pin);
    sock.SetAddr("127.0.0.1");
    sock.SetPort(server.Port());
    sock.Connect();
    EXPECT_TRUE(PumpUntil([&] { return !r.Closed.empty() || r.Echoed == "x"; }));
    if (PeerFp) *PeerFp = tls.PeerFingerprint();
    // Nothing of the client's reached a server it did not accept.
    if (!r.Errors.empty()) {
      for (auto& s : server.Served) EXPECT_EQ(s->Received, "");
    }
    return r;
  }
};

}  // namespace

TEST_F(TlsPinning, FingerprintHasTheFormOpensslPrints) {
  for (const char* cert : {"server.pem", "other.pem", "expired.pem"}) {
    const std::string want = OpensslFingerprint(TlsFile(cert));
    if (want.empty()) GTEST_SKIP() << "the openssl command did not run";
    EXPECT_EQ(TlsCertificateFingerprint(ReadText(TlsFile(cert))), want) << cert;
  }
  EXPECT_EQ(TlsCertificateFingerprint("not a certificate"), "");
  EXPECT_EQ(TlsCertificateFingerprint(ReadText(TlsFile("server.key"))), "");
}

// Neither the unknown CA, nor the wrong name, nor the expiry counts against
// a pinned certificate; the forms users copy (lower case, no colons) pin too.
TEST_F(TlsPinning, ThePinnedCertificateIsAcceptedWhateverItsChain) {
  struct Case {
    const char* chain;
    const char* cert;
    std::string (*form)(std::string);
  } cases[] = {
      {"other-chain.pem", "other.pem", [](std::string s) { return s; }},
      {"expired-chain.pem", "expired.pem", Lower},
      {"server-chain.pem", "server.pem", WithoutColons},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain);
    const std::string fp = TlsCertificateFingerprint(ReadText(TlsFile(c.cert)));
    ASSERT_FALSE(fp.empty());
    std::string seen;
    Result r = Connect(c.chain, c.form(fp), &seen);
    EXPECT_EQ(r.Connected, std::vector<uint16_t>{0});
    EXPECT_TRUE(r.Errors.empty()) << r.Errors[0].second;
    EXPECT_EQ(r.Echoed, "x");
    EXPECT_EQ(seen, fp);
  }
}

TEST_F(TlsPinning, AnyOtherCertificateFailsEvenATrustedOne) {
  const std::string server = TlsCertificateFingerprint(ReadText(TlsFile("server.pem")));
  const std::string other = TlsCertificateFingerprint(ReadText(TlsFile("other.pem")));
  std::string seen;
  Result r = Connect("server-chain.pem", other, &seen);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].first, TlsErrVerify);
  EXPECT_NE(r.Errors[0].second.find("not the pinned one"), std::string::npos) << r.Errors[0].second;
  EXPECT_NE(r.Errors[0].second.find(server), std::string::npos) << "names what the server showed";
  EXPECT_EQ(r.Connected, std::vector<uint16_t>{uint16_t(TlsErrVerify)});
  EXPECT_EQ(r.Closed, std::vector<uint16_t>{uint16_t(TlsErrVerify)});
  EXPECT_EQ(seen, server);
}

TEST_F(TlsPinning, ATextThatIsNoFingerprintFailsEveryHandshake) {
  const std::string fp = TlsCertificateFingerprint(ReadText(TlsFile("server.pem")));
  for (const std::string& bad : {fp.substr(3), fp + ":00", std::string(95, ':'), "sha256:" + WithoutColons(fp)}) {
    SCOPED_TRACE(bad);
    Result r = Connect("server-chain.pem", bad);
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_EQ(r.Errors[0].first, TlsErrSetup);
    EXPECT_NE(r.Errors[0].second.find("no SHA-256 fingerprint"), std::string::npos) << r.Errors[0].second;
  }
}

// Without a pin, the fingerprint of a certificate that failed its check is
// still known, for a message that helps to check it.
TEST_F(TlsPinning, PeerFingerprintOfAnUntrustedCertificate) {
  std::string seen;
  Result r = Connect("other-chain.pem", "", &seen);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].first, TlsErrUntrusted);
  EXPECT_EQ(seen, TlsCertificateFingerprint(ReadText(TlsFile("other.pem"))));
}

TEST_F(TlsPinning, ServerCertificateAndKeyFromMemory) {
  TlsEchoServer server("server-chain.pem", true, /*FromMemory=*/true);
  Result r;
  TWSocket sock(nullptr);
  TWSocketTls tls(sock);
  sock.OnSessionConnected = [&](TObject*, uint16_t E) {
    r.Connected.push_back(E);
    if (E == 0) sock.SendStr("x");
  };
  sock.OnSessionClosed = [&](TObject*, uint16_t E) { r.Closed.push_back(E); };
  sock.OnDataAvailable = [&](TObject*, uint16_t) { r.Echoed += sock.ReceiveStr(); };
  tls.SetImplicit(true);
  tls.SetCAFile(TlsFile("ca.pem"));
  tls.SetHostName("pop3.brelvik.test");
  sock.SetAddr("127.0.0.1");
  sock.SetPort(server.Port());
  sock.Connect();
  ASSERT_TRUE(PumpUntil([&] { return !r.Closed.empty() || r.Echoed == "x"; }));
  EXPECT_EQ(r.Connected, std::vector<uint16_t>{0}) << "the chain (with its CA) and key verify";
  EXPECT_EQ(r.Echoed, "x");
}
