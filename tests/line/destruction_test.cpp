// Deleting an open socket: the close runs while the whole object exists, so
// its handlers see the complete object (every layer's members and
// overrides), with the events a close brings.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Loopback.h"
#include "TestPump.h"
#include "TestingSeams.h"
#include "WSocket.h"

using namespace brelvik;
using brelvik::test::PumpUntil;

namespace {

struct DestroyCase {
  const char* Name;
  bool Socks;  // TSocksWSocket, else TWSocket
  bool Owned;  // deleted by its owner, which marks it as being destroyed
};

class DeleteOpenSocket : public ::testing::TestWithParam<DestroyCase> {};

// What a handler sees of its sender: the run-time class and a member of the
// line layer.
std::string Seen(TObject* Sender) {
  auto* Line = dynamic_cast<TCustomLineWSocket*>(Sender);
  return std::string(Sender->ClassName()) + (Line ? " " + std::to_string(Line->LineEnd().size()) : " gone");
}

TEST_P(DeleteOpenSocket, HandlersSeeTheWholeObject) {
  const DestroyCase& P = GetParam();
  test::LoopbackListener Listener;
  auto Owner = std::make_unique<TComponent>(nullptr);
  TWSocket* S =
      P.Socks ? new TSocksWSocket(P.Owned ? Owner.get() : nullptr) : new TWSocket(P.Owned ? Owner.get() : nullptr);
  std::unique_ptr<TWSocket> Own(P.Owned ? nullptr : S);
  S->SetLineMode(true);
  S->SetLineEnd("\n");
  const int Peer = test::ConnectToListener(*S, Listener);
  ASSERT_GE(Peer, 0);

  std::vector<std::string> Events;
  S->OnChangeState = [&](TObject* Sender, TSocketState From, TSocketState To) {
    Events.push_back("state " + std::to_string(From) + ">" + std::to_string(To) + " " + Seen(Sender));
  };
  S->OnSessionClosed = [&](TObject* Sender, uint16_t Error) {
    Events.push_back("closed " + std::to_string(Error) + " " + Seen(Sender));
  };
  if (P.Owned) Owner.reset();
  else Own.reset();
  ::close(Peer);

  const std::string Class = P.Socks ? "TSocksWSocket" : "TWSocket";
  std::vector<std::string> Expected = {"state 4>7 " + Class + " 1"};
  // An owner being destroyed marks its components first: no OnSessionClosed.
  if (!P.Owned) Expected.push_back("closed 0 " + Class + " 1");
  EXPECT_EQ(Events, Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteOpenSocket,
                         ::testing::Values(DestroyCase{"Plain", false, false}, DestroyCase{"Owned", false, true},
                                           DestroyCase{"Socks", true, false}, DestroyCase{"SocksOwned", true, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(DeleteOpenSocketLine, LastLineAtTheCloseReachesTheHandlerBeforeTheObjectGoes) {
  test::LoopbackListener Listener;
  auto S = std::make_unique<TWSocket>(nullptr);
  S->SetLineMode(true);
  const int Peer = test::ConnectToListener(*S, Listener);
  ASSERT_GE(Peer, 0);
  std::vector<std::string> Got;
  S->OnDataAvailable = [&](TObject* Sender, uint16_t) {
    Got.push_back(static_cast<TWSocket*>(Sender)->ReceiveStr() + "|" + Sender->ClassName());
  };
  S->OnSessionClosed = [](TObject*, uint16_t) {};
  ASSERT_EQ(::send(Peer, "partial", 7, 0), 7);
  ASSERT_TRUE(PumpUntil([&] { return S->RcvdCount() == 0 && S->State() == wsConnected; }));
  test::PumpFor(50);  // the bytes are held, waiting for a line end
  S.reset();
  ::close(Peer);
  EXPECT_EQ(Got, (std::vector<std::string>{"partial|TWSocket"}));
}

TEST(DeleteOpenSocketLookup, CancelledLookupIsReportedToTheWholeObject) {
  // Names come from a private hosts file only: no name server is asked.
  char Dir[] = "/tmp/brelvik_destroy_XXXXXX";
  ASSERT_NE(::mkdtemp(Dir), nullptr);
  const std::string Hosts = std::string(Dir) + "/hosts";
  std::ofstream(Hosts) << "127.0.0.5 single.test\n";
  winsock_settings::SetHostsFile(Hosts);
  testing_seams::SetLookupDelay(500);
  auto S = std::make_unique<TWSocket>(nullptr);
  std::vector<std::string> Events;
  S->OnDnsLookupDone = [&](TObject* Sender, uint16_t Error) {
    Events.push_back(std::to_string(Error) + " " + Seen(Sender));
  };
  S->DnsLookup("single.test");
  S.reset();
  testing_seams::SetLookupDelay(0);
  winsock_settings::SetHostsFile("");
  ::unlink(Hosts.c_str());
  ::rmdir(Dir);
  EXPECT_EQ(Events, (std::vector<std::string>{std::to_string(WSAEINTR) + " TWSocket 2"}));
}

}  // namespace
