// The SOCKS negotiation against a proxy that answers with any bytes, at
// every phase: the method choice, the user/password verdict and the connect
// reply of SOCKS 4, 4A and 5, and the destination's data behind them.
//
// Paced, the proxy sends each reply only once the component has sent the
// request before it, as real proxies do, with the destination's first bytes
// in the same write as the final reply when asked. Then the outcome must be
// the one the replies call for: a valid set connects once with error 0, the
// requests sent are the ones of the settings, and every byte after the final
// reply reaches the application once and in order (as lines when line mode
// is switched on in OnSessionConnected, each complete line before the peer
// ends the connection); an invalid one ends in a reported failure and a
// closed socket, with no data handed over. Unpaced, the bytes come in any
// pieces regardless of the requests; then whatever the application gets is
// the tail of what the proxy sent, and only after a successful connect.
//
// Input: 7 setting bytes, then the proxy's bytes.
//   0  bits 0-1 level (0 "4", 1 "4A", else "5"); bit 2 user/password offered;
//      bit 3 paced; bit 4 line mode on in OnSessionConnected; bit 5 the
//      destination's bytes in the same write as the final reply;
//      bits 6-7 how the proxy ends (close, reset, stay open)
//   1  user code length; 2  password length
//   3  destination: 0 "10.0.0.1", 1 "dest.test" (in the hosts file),
//      2 "missing.test" (not in it), else a name of that many bytes
//   4-5  split seed (0: each message at once); 6  largest piece

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "WSocket.h"

using namespace brelvik;
using namespace brelvik::fuzz;

namespace {

constexpr uint8_t kDestPort = 110;

// Names resolve from this file only, so no name server is ever asked.
void UsePrivateHostsFile() {
  static const bool Done = [] {
    char Dir[] = "/tmp/brelvik-fuzz-XXXXXX";
    if (!::mkdtemp(Dir)) Fail("mkdtemp", "no folder for the hosts file");
    const std::string Path = std::string(Dir) + "/hosts";
    std::ofstream(Path) << "127.0.0.1 localhost\n10.0.0.1 dest.test\n";
    winsock_settings::SetHostsFile(Path);
    return true;
  }();
  (void)Done;
}

struct Settings {
  std::string Level;
  bool Auth = false;
  bool Paced = false;
  bool LineMode = false;
  bool DataWithReply = false;
  PeerEnd End = PeerEnd::Close;
  std::string User, Password, Host;
};

// The proxy's bytes cut into the messages a real proxy would send one by
// one, and whether they make a successful negotiation.
struct Script {
  std::vector<std::string> Replies;  // in order; the last one may be cut short
  std::string Data;                  // the destination's bytes after the final reply
  bool Complete = false;             // every reply is there in full
  bool Valid = false;                // and they grant the connection
  bool AuthAsked = false;            // the proxy chose user/password
};

Script Cut(const Settings& S, const std::string& Stream) {
  Script K;
  size_t Pos = 0;
  auto take = [&](size_t N) {
    K.Replies.push_back(Stream.substr(Pos, N));
    Pos = std::min(Stream.size(), Pos + N);
    return K.Replies.back().size() == N;
  };
  auto at = [&](size_t I) { return uint8_t(Stream[I]); };
  bool Ok = true;
  if (S.Level[0] == '4') {
    if (!take(8)) return K;
    Ok = at(0) == 0 && at(1) == 90;
  } else {
    if (!take(2)) return K;
    const size_t M = Pos - 2;
    if (at(M) != 5 || (at(M + 1) != 0 && at(M + 1) != 2)) {
      K.Complete = true;  // refused: nothing further is read
      return K;
    }
    if (at(M + 1) == 2) {
      K.AuthAsked = true;
      if (!take(2)) return K;
      if (at(Pos - 2) != 1 || at(Pos - 1) != 0) {
        K.Complete = true;
        return K;
      }
    }
    // The connect reply: its length follows from the address type.
    const size_t R = Pos;
    if (Stream.size() < R + 5) {
      take(5);
      return K;
    }
    const uint8_t Type = at(R + 3);
    // A success reply may bind an IPv6 address (type 4) whatever the request
    // named, as a dual-stack proxy answers.
    const size_t Len = Type == 1 ? 10 : Type == 3 ? 7 + size_t(at(R + 4)) : Type == 4 ? 22 : 5;
    const bool Fits = Len <= 127;
    if (!take(Fits ? Len : 5) && Fits) return K;
    Ok = at(R) == 5 && at(R + 1) == 0 && (Type == 1 || Type == 3 || Type == 4) && Fits;
  }
  K.Complete = true;
  K.Valid = Ok;
  if (Ok) K.Data = Stream.substr(Pos);
  return K;
}

// The requests the settings call for, up to the connect request.
std::string ExpectedRequests(const Settings& S, bool AuthAsked) {
  std::string R;
  const std::string Port{char(0), char(kDestPort)};
  if (S.Level[0] == '4') {
    R += std::string{4, 1} + Port;
    R += S.Level == "4A" ? std::string{0, 0, 0, 1} : std::string{10, 0, 0, 1};
    R += S.User + '\0';
    if (S.Level == "4A") R += S.Host + '\0';
    return R;
  }
  R += std::string{5, 1, char(S.Auth ? 2 : 0)};
  if (AuthAsked) R += char(1) + std::string(1, char(S.User.size())) + S.User + char(S.Password.size()) + S.Password;
  R += std::string{5, 1, 0, 3, char(S.Host.size())} + S.Host + Port;
  return R;
}

struct Observed {
  int Connected = 0;
  int ConnectedOk = 0;
  int32_t SocksError = 0;
  bool Closed = false;
  bool DataBeforeConnect = false;
  std::string Delivered;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  UsePrivateHostsFile();
  FuzzInput In(Data, Size);
  Settings S;
  const uint8_t Mode = In.Byte();
  S.Level = (Mode & 3) == 0 ? "4" : (Mode & 3) == 1 ? "4A" : "5";
  S.Auth = (Mode & 4) != 0;
  S.Paced = (Mode & 8) != 0;
  S.LineMode = (Mode & 16) != 0;
  S.DataWithReply = (Mode & 32) != 0;
  S.End = PeerEndFrom(Mode >> 6);
  S.User = std::string(In.Byte(), 'u');
  S.Password = std::string(In.Byte(), 'p');
  const uint8_t HostByte = In.Byte();
  S.Host = HostByte == 0   ? "10.0.0.1"
           : HostByte == 1 ? "dest.test"
           : HostByte == 2 ? "missing.test"
                           : std::string(HostByte, 'h');
  const uint16_t Seed = In.Word();
  const uint8_t MaxPiece = In.Byte();
  const std::string Stream = In.Rest();

  LoopbackPeer Proxy;
  Observed O;
  auto* W = new TWSocket(nullptr);
  W->OnSessionConnected = [&](TObject*, uint16_t E) {
    ++O.Connected;
    if (E == 0) {
      ++O.ConnectedOk;
      if (S.LineMode) W->SetLineMode(true);
    }
  };
  W->OnSocksError = [&](TObject*, int32_t E, const std::string&) {
    FUZZ_CHECK(E != 0, "a SOCKS failure with code 0");
    if (O.SocksError == 0) O.SocksError = E;
  };
  W->OnDataAvailable = [&](TObject*, uint16_t) {
    if (O.ConnectedOk == 0) O.DataBeforeConnect = true;
    O.Delivered += W->ReceiveStr();
  };
  W->OnSessionClosed = [&](TObject*, uint16_t) { O.Closed = true; };
  W->SetAddr(S.Host);
  W->SetPort(std::to_string(kDestPort));
  W->SetSocksServer("127.0.0.1");
  W->SetSocksPort(LoopbackPeer::PortText());
  W->SetSocksLevel(S.Level);
  W->SetSocksAuthentication(S.Auth ? socksAuthenticateUsercode : socksNoAuthentication);
  W->SetSocksUsercode(S.User);
  W->SetSocksPassword(S.Password);
  W->Connect();
  SendAtOnce(*W);
  FUZZ_CHECK(Proxy.Accept(), "no connection to the proxy");
  for (int i = 0; i < 1000 && W->State() != wsConnected && W->State() != wsClosed; ++i) PumpQuiet();

  Splitter Split(Seed, MaxPiece);
  auto sendInPieces = [&](const std::string& Bytes) {
    for (size_t Off = 0; Off < Bytes.size();) {
      const size_t N = Split.Next(Bytes.size() - Off);
      if (!Proxy.Send(Bytes.substr(Off, N))) return;
      Off += N;
      FUZZ_CHECK(PumpQuiet(), "the socket never got quiet");
    }
  };

  const Script K = Cut(S, Stream);
  std::string Requests;
  if (S.Paced) {
    // Whatever follows the replies comes after the final one, or with it.
    std::vector<std::string> Messages = K.Replies;
    size_t Used = 0;
    for (const auto& M : K.Replies) Used += M.size();
    const std::string After = Stream.substr(std::min(Used, Stream.size()));
    if (S.DataWithReply && !Messages.empty()) Messages.back() += After;
    else Messages.push_back(After);
    for (const auto& M : Messages) {
      FUZZ_CHECK(PumpQuiet(), "the socket never got quiet");
      Requests += Proxy.Drain();
      if (W->State() != wsConnected) break;
      sendInPieces(M);
    }
  } else {
    sendInPieces(Stream);
  }
  FUZZ_CHECK(PumpQuiet(), "the socket never got quiet");
  Requests += Proxy.Drain();

  // What came after the final reply, up to here (the proxy has not ended).
  const std::string BeforeEnd = O.Delivered;
  if (S.End == PeerEnd::Close) Proxy.ShutdownSend();
  if (S.End == PeerEnd::Reset) Proxy.Close(true);
  FUZZ_CHECK(PumpQuiet(), "the socket never got quiet after the end");

  FUZZ_CHECK(O.ConnectedOk <= 1, "connected more than once");
  FUZZ_CHECK(!O.DataBeforeConnect, "data handed over before the connection was granted");
  FUZZ_CHECK(O.ConnectedOk == 0 || O.SocksError == 0, "a failure reported after success");
  if (O.SocksError != 0) FUZZ_CHECK(W->State() == wsClosed, "open after a SOCKS failure");
  if (S.End != PeerEnd::StayOpen) FUZZ_CHECK(W->State() == wsClosed, "the proxy's close went unnoticed");
  // What the application got ends where the proxy's bytes end, except that
  // line mode holds an unterminated rest while the peer stays open.
  std::string Offered = Stream;
  if (S.LineMode && S.End == PeerEnd::StayOpen) {
    const size_t LastEnd = Offered.rfind("\r\n");
    Offered.resize(LastEnd == std::string::npos ? 0 : LastEnd + 2);
  }
  FUZZ_CHECK(O.Delivered.size() <= Offered.size() &&
                 Offered.compare(Offered.size() - O.Delivered.size(), O.Delivered.size(), O.Delivered) == 0,
             "delivered bytes are not what came after the reply");

  // A request the component refuses to build, or a destination it cannot
  // resolve for SOCKS 4, ends it before the replies matter.
  const bool RefusedLocally = O.SocksError == 20014 || O.SocksError == 20017;
  if (S.Paced && !RefusedLocally) {
    const std::string Expected = ExpectedRequests(S, K.AuthAsked);
    FUZZ_CHECK(Expected.compare(0, Requests.size(), Requests) == 0, "requests differ from the settings'");
    if (K.Complete && K.Valid) {
      FUZZ_CHECK(O.ConnectedOk == 1, "valid replies did not connect");
      FUZZ_CHECK(Requests == Expected, "requests differ from the settings'");
      const std::string& D = K.Data;
      FUZZ_CHECK(D.compare(0, O.Delivered.size(), O.Delivered) == 0, "data differ from the destination's");
      // Each complete line is handed over before the proxy ends the connection.
      const size_t LastEnd = D.rfind("\r\n");
      if (S.LineMode && LastEnd != std::string::npos)
        FUZZ_CHECK(BeforeEnd.size() >= LastEnd + 2, "a complete line waits for more bytes",
                   std::to_string(BeforeEnd.size()) + " of " + std::to_string(LastEnd + 2) + " bytes");
      if (!S.LineMode) FUZZ_CHECK(BeforeEnd == D, "data lost or held back");
      if (S.End == PeerEnd::Close) FUZZ_CHECK(O.Delivered == D, "data lost at the close");
    } else if (K.Complete) {
      FUZZ_CHECK(O.ConnectedOk == 0 && O.Connected == 1 && O.SocksError != 0, "invalid replies not reported");
      FUZZ_CHECK(O.Delivered.empty(), "data handed over after invalid replies");
    }
  }

  delete W;
  PumpQuiet();
  Proxy.Close(false);
  return 0;
}
