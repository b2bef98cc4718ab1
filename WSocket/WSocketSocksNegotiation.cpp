// SOCKS negotiation: the client side of SOCKS 4, 4A and 5 (RFC 1928) with
// user/password authentication (RFC 1929), run on the proxy's replies as
// they arrive, then the hand-over of the connection to the layers above.
//
// Phases (FSocksPhase); every change goes through SetSocksPhase:
//
//   from                   event                           to                     action
//   socksData              Connect through the proxy       socksNegociateMethods  TCP connect to the proxy
//   socksNegociateMethods  TCP up, level 4 or 4A           socksConnect           SOCKS 4 / 4A connect request
//   socksNegociateMethods  TCP up, level 5                 (unchanged)            method selection
//   socksNegociateMethods  method 0 chosen                 socksConnect           SOCKS 5 connect request
//   socksNegociateMethods  method 2 chosen                 socksAuthenticate      user/password request
//   socksAuthenticate      verdict 0                       socksConnect           SOCKS 5 connect request
//   socksConnect           success reply                   socksData              OnSessionConnected, hand-over
//   any other              failure reply, wrong version,   socksData              OnSocksError,
//                          receive error, request that                            OnSessionConnected (code),
//                          cannot be built                                        close
//   any                    close                           socksData              (AssignDefaultValue)
//
// Requests, each built in one buffer and sent with one Send (bytes in hex,
// numbers in network order):
//   method selection   05 01 M                           M: 00 none, 02 user/password
//   user/password      01 ULEN USER.. PLEN PASS..
//   SOCKS 4 connect    04 01 PORT(2) IP(4) USER.. 00     IP resolved by the client
//   SOCKS 4A connect   04 01 PORT(2) 00 00 00 01 USER.. 00 HOST.. 00
//   SOCKS 5 connect    05 01 00 03 HLEN HOST.. PORT(2)   the destination by name (or IPv4 text)
//                      05 01 00 04 IPV6(16) PORT(2)      an IPv6 literal, or a name the client
//                      05 01 00 01 IP(4) PORT(2)         resolved for a family setting other
//                                                        than sfAny
//
// Replies, collected in FSocksReplyBuf (at most SocksReplyLimit bytes):
//   method choice      05 M                              M: 00, 02; anything else is refused
//   verdict            01 S                              S: 00 success
//   SOCKS 4 reply      00 CD PORT(2) IP(4)               CD: 90 granted; 91, 92, 93 refused
//   SOCKS 5 reply      05 REP 00 ATYP ADDR PORT(2)       REP: 00 success; ATYP 01: IP(4),
//                                                        03: NLEN NAME.., 04: IPV6(16);
//                                                        others unsupported
//
// There is no negotiation time-out at this level: the component has no timer
// of its own (nothing would wake the thread to check one without polling).
// Waiting callers bound their waits themselves: the blocking POP3 requests
// and the synchronous socket's ReadLine time out, a wait given a time-out
// ends, and any caller can Abort. Proxies also drop handshakes that stall
// (Dante after 30 s).

#include <cstring>
#include <string>

#include "WSocket.h"

namespace brelvik {

namespace {

// Requests are built in a buffer of this size; replies are collected in
// FSocksReplyBuf, of which at most SocksReplyLimit bytes are ever filled.
constexpr int32_t SocksRequestSize = 128;
constexpr int32_t SocksReplyLimit = 127;

constexpr int32_t Socks4ReplySize = 8;
constexpr int32_t Socks5ReplyHead = 5;  // up to the first byte of the address

// A request that cannot be built within SocksRequestSize bytes (or whose
// 1-byte length fields would overflow) is refused before anything is sent,
// and reported like a failed negotiation with this code. The negotiation
// codes leave 20014 unused.
constexpr int32_t SocksErrRequestRefused = 20014;
const char* const SocksTextTooLong = "request too long";
// A SOCKS 4 / 4A field is ended by a 0 byte: one inside it would let the
// proxy read the rest of the field as something else.
const char* const SocksTextBadChar = "invalid character in request";

struct SocksFailure {
  int32_t Code;
  const char* Text;
};

// SOCKS 5 reply codes 1 to 8.
const SocksFailure Socks5Failures[] = {
    {20004, "general SOCKS server failure"}, {20005, "connection not allowed by ruleset"},
    {20006, "network unreachable"},          {20007, "host unreachable"},
    {20008, "connection refused"},           {20009, "time to live expired"},
    {20010, "command not supported"},        {20011, "address type not supported"},
};

bool IsLevel4(const std::string& Level) { return !Level.empty() && Level[0] == '4'; }

// Why the connect request of this level cannot be built, or nullptr.
const char* ConnectRequestProblem(const std::string& Level, const std::string& User, const std::string& Host) {
  if (IsLevel4(Level)) {
    const bool is4A = Level == "4A";
    // 8 fixed bytes, the user id and its 0; for 4A the host and its 0.
    const size_t len = 9 + User.size() + (is4A ? Host.size() + 1 : 0);
    if (len > size_t(SocksRequestSize)) return SocksTextTooLong;
    if (User.find('\0') != std::string::npos) return SocksTextBadChar;
    if (is4A && Host.find('\0') != std::string::npos) return SocksTextBadChar;
    return nullptr;
  }
  // 5 fixed bytes, the host, 2 port bytes; the host length is one byte.
  if (7 + Host.size() > size_t(SocksRequestSize) || Host.size() > 255) return SocksTextTooLong;
  return nullptr;
}

// Why the user/password request cannot be built, or nullptr.
const char* AuthRequestProblem(const std::string& User, const std::string& Password) {
  if (3 + User.size() + Password.size() > size_t(SocksRequestSize) || User.size() > 255 || Password.size() > 255)
    return SocksTextTooLong;
  return nullptr;
}

// Appends bytes to a request under construction.
struct RequestWriter {
  uint8_t* Buf;
  int32_t Len = 0;
  void Byte(uint8_t B) { Buf[Len++] = B; }
  void Bytes(const void* P, size_t N) {
    std::memcpy(Buf + Len, P, N);
    Len += int32_t(N);
  }
  void Text(const std::string& S) { Bytes(S.data(), S.size()); }
  void Port(int32_t P) {
    Byte(uint8_t((P >> 8) & 0xFF));
    Byte(uint8_t(P & 0xFF));
  }
};

}  // namespace

// ---------------------------------------------------------------- start

void TCustomSocksWSocket::TriggerSessionConnected(uint16_t Error) {
  if (FSocksPhase != socksNegociateMethods) {
    TCustomWSocket::TriggerSessionConnected(Error);
    return;
  }
  TriggerSocksConnected(Error);
  if (Error != 0) {
    TCustomWSocket::TriggerSessionConnected(Error);
    return;
  }
  // The OnSocksConnected handler may have closed the socket.
  if (FSocksPhase != socksNegociateMethods || FState != wsConnected) return;
  StartNegotiation();
}

// The TCP connection to the proxy is up: the first request goes out.
void TCustomSocksWSocket::StartNegotiation() {
  TSocksLayerState& S = Socks();
  // Refuse a request that cannot be built before the first byte goes out,
  // so the proxy never sees half a handshake.
  const char* problem = ConnectRequestProblem(S.FSocksLevel, S.FSocksUsercode, HostText());
  if (problem == nullptr && !IsLevel4(S.FSocksLevel) && S.FSocksAuthentication != socksNoAuthentication)
    problem = AuthRequestProblem(S.FSocksUsercode, S.FSocksPassword);
  if (problem != nullptr) {
    DataAvailableError(SocksErrRequestRefused, problem);
    return;
  }
  if (IsLevel4(S.FSocksLevel)) {
    SocksDoConnect();
    return;
  }
  S.FSocksMethod = S.FSocksAuthentication == socksNoAuthentication ? 0 : 2;
  const uint8_t request[3] = {5, 1, S.FSocksMethod};
  Send(request, 3);
}

// ---------------------------------------------------------------- requests

void TCustomSocksWSocket::SocksDoAuthenticate() {
  TSocksLayerState& S = Socks();
  // Also reached when a proxy picks user/password although it was not
  // offered; the credentials are then checked here for the first time.
  if (const char* problem = AuthRequestProblem(S.FSocksUsercode, S.FSocksPassword)) {
    DataAvailableError(SocksErrRequestRefused, problem);
    return;
  }
  SetSocksPhase(socksAuthenticate);
  TriggerSocksAuthState(socksAuthStart);

  uint8_t request[SocksRequestSize];
  RequestWriter w{request};
  w.Byte(1);
  w.Byte(uint8_t(S.FSocksUsercode.size()));
  w.Text(S.FSocksUsercode);
  w.Byte(uint8_t(S.FSocksPassword.size()));
  w.Text(S.FSocksPassword);
  // The request holds the password: the send links are wiped once it has
  // gone, and no copy stays on the stack.
  try {
    SendSecret(request, w.Len);
  } catch (const Exception&) {
    // The proxy then closes, or the application's own wait ends it.
  }
  WipeBytes(request, size_t(w.Len));
}

void TCustomSocksWSocket::SocksDoConnect() {
  TSocksLayerState& S = Socks();
  // User code and password may change at any time, so the request is
  // checked again when it is built.
  if (const char* problem = ConnectRequestProblem(S.FSocksLevel, S.FSocksUsercode, HostText())) {
    DataAvailableError(SocksErrRequestRefused, problem);
    return;
  }
  SetSocksPhase(socksConnect);

  uint8_t request[SocksRequestSize];
  RequestWriter w{request};
  if (IsLevel4(S.FSocksLevel)) {
    const bool is4A = S.FSocksLevel == "4A";
    w.Byte(4);
    w.Byte(1);
    w.Port(Endpoint().FPortNumber);
    if (is4A) {
      const uint8_t invalidIp[4] = {0, 0, 0, 1};  // "the proxy resolves HOST"
      w.Bytes(invalidIp, 4);
    } else {
      in_addr ip{};
      try {
        ip = WSocketResolveHost(HostText());
      } catch (Exception& E) {
        TriggerSocksError(20017, std::string(E.ClassName()) + " " + E.Message());
        InternalClose(true, 20017);
        return;
      }
      w.Bytes(&ip.s_addr, 4);  // already in network order
    }
    w.Text(S.FSocksUsercode);
    w.Byte(0);
    if (is4A) {
      w.Text(HostText());
      w.Byte(0);
    }
  } else if (S.FSocksDestResolved) {
    // An address the client chose: an IPv6 literal, or a name resolved for
    // the socket's family (the proxy cannot be told which family to use).
    w.Byte(5);
    w.Byte(1);
    w.Byte(0);
    if (S.FSocksDest.si_family == AF_INET6) {
      w.Byte(4);
      w.Bytes(&S.FSocksDest.Ipv6.sin6_addr, 16);
    } else {
      w.Byte(1);
      w.Bytes(&S.FSocksDest.Ipv4.sin_addr, 4);
    }
    w.Port(Endpoint().FPortNumber);
  } else {
    w.Byte(5);
    w.Byte(1);
    w.Byte(0);
    w.Byte(3);
    w.Byte(uint8_t(HostText().size()));
    w.Text(HostText());
    w.Port(Endpoint().FPortNumber);
  }
  try {
    Send(request, w.Len);
  } catch (const Exception&) {
    // The proxy then closes, or the application's own wait ends it.
  }
}

void TCustomSocksWSocket::DataAvailableError(int32_t ErrCode, const std::string& Msg) {
  TriggerSocksError(ErrCode, Msg);
  TCustomWSocket::TriggerSessionConnected(uint16_t(ErrCode));
  // The failure has been reported; the close that follows must not report
  // an authentication failure a second time through TriggerSessionClosed.
  SetSocksPhase(socksData);
  InternalClose(true, uint16_t(ErrCode));
}

// ---------------------------------------------------------------- replies

bool TCustomSocksWSocket::TriggerDataAvailable(uint16_t Error) {
  if (FSocksPhase == socksData) return DeliverToApplication(Error);
  if (Error != 0) {
    DataAvailableError(Error, "data receive error");
    return false;
  }
  switch (FSocksPhase) {
    case socksNegociateMethods: return OnMethodChoice();
    case socksAuthenticate: return OnAuthVerdict();
    case socksConnect: return IsLevel4(Socks().FSocksLevel) ? OnSocks4Reply() : OnSocks5Reply();
    default: DataAvailableError(20013, "internal error"); return false;
  }
}

// Reads the next piece of a reply into FSocksReplyBuf, never past UpTo bytes
// in all; false when nothing could be read (no data yet, or an error): the
// notification then ends with nothing changed. Read straight from Winsock,
// past every layer's own serving of bytes: nothing any layer holds belongs
// to the negotiation. The bytes count in ReadCount, as received bytes do.
bool TCustomSocksWSocket::CollectReply(int32_t UpTo) {
  TSocksLayerState& S = Socks();
  int32_t want = UpTo - S.FSocksReplyCount;
  if (want < 0) want = 0;
  const int32_t n = TCustomWSocket::DoRecv(S.FSocksReplyBuf + S.FSocksReplyCount, want, 0);
  if (n < 0) {
    FLastError = WSocket_WSAGetLastError();
    return false;
  }
  FReadCount += n;
  S.FSocksReplyCount += n;
  return true;
}

// socksNegociateMethods: the SOCKS 5 method choice.
bool TCustomSocksWSocket::OnMethodChoice() {
  TSocksLayerState& S = Socks();
  if (!CollectReply(SocksReplyLimit)) return true;
  if (IsLevel4(S.FSocksLevel)) {
    DataAvailableError(20001, "TWSocket logic error");
    return true;
  }
  if (S.FSocksReplyCount < 2) return true;
  S.FSocksReplyCount = 0;  // anything beyond the two reply bytes is dropped
  if (S.FSocksReplyBuf[0] != 5) {
    DataAvailableError(20002, "socks version error");
  } else if (S.FSocksReplyBuf[1] == 0) {
    if (S.FSocksMethod != 0) TriggerSocksAuthState(socksAuthNotRequired);
    SocksDoConnect();
  } else if (S.FSocksReplyBuf[1] == 2) {
    SocksDoAuthenticate();
  } else {
    DataAvailableError(20003, "authentification method not acceptable");
  }
  return true;
}

// socksAuthenticate: the user/password verdict.
bool TCustomSocksWSocket::OnAuthVerdict() {
  TSocksLayerState& S = Socks();
  if (!CollectReply(SocksReplyLimit)) return true;
  SocksFailure failure{0, nullptr};
  if (S.FSocksReplyCount >= 1 && S.FSocksReplyBuf[0] != 1) failure = {20002, "socks version error"};
  else if (S.FSocksReplyCount > 2) failure = {20001, "too much data availaible"};
  else if (S.FSocksReplyCount < 2) return true;
  else if (S.FSocksReplyBuf[1] != 0) failure = {20015, "socks authentication failed"};
  if (failure.Text) {
    TriggerSocksAuthState(socksAuthFailure);
    DataAvailableError(failure.Code, failure.Text);
    return true;
  }
  S.FSocksReplyCount = 0;
  TriggerSocksAuthState(socksAuthSuccess);
  SocksDoConnect();
  return true;
}

// socksConnect, levels 4 and 4A: the 8-byte connect reply.
bool TCustomSocksWSocket::OnSocks4Reply() {
  TSocksLayerState& S = Socks();
  // Never read past the reply: what follows stays in Winsock.
  if (!CollectReply(Socks4ReplySize)) return true;
  if (S.FSocksReplyCount < Socks4ReplySize) return true;
  S.FSocksReplyCount = 0;
  if (S.FSocksReplyBuf[0] != 0) {
    DataAvailableError(20002, "socks version error");
    return true;
  }
  switch (const uint8_t code = S.FSocksReplyBuf[1]) {
    case 90: return NegotiationDone(0);
    case 91: DataAvailableError(20016, "request rejected or failed"); return true;
    case 92: DataAvailableError(20008, "connection refused"); return true;
    case 93: DataAvailableError(20015, "authentification failed"); return true;
    default: DataAvailableError(20012, "unassigned error #" + std::to_string(code)); return true;
  }
}

// socksConnect, level 5: the connect reply, whose length depends on its
// address type. A refusal is reported as soon as its first 2 bytes are in.
bool TCustomSocksWSocket::OnSocks5Reply() {
  TSocksLayerState& S = Socks();
  if (!CollectReply(SocksReplyLimit)) return true;
  const uint8_t* r = S.FSocksReplyBuf;
  if (S.FSocksReplyCount >= 1 && r[0] != 5) {
    DataAvailableError(20002, "socks version error");
    return true;
  }
  if (S.FSocksReplyCount >= 2 && r[1] != 0) {
    if (r[1] <= 8) DataAvailableError(Socks5Failures[r[1] - 1].Code, Socks5Failures[r[1] - 1].Text);
    else DataAvailableError(20012, "unassigned error #" + std::to_string(r[1]));
    return true;
  }
  if (S.FSocksReplyCount < Socks5ReplyHead) return true;
  const uint8_t atyp = r[3];
  int32_t needed = Socks5ReplyHead;
  // The bound address is the proxy's own and its type need not match the
  // request's: a dual-stack proxy answers a request by name with an IPv6
  // one (type 4: 4 + 16 + 2 bytes) as readily as with an IPv4 one.
  if (atyp == 1) {
    needed = 10;
  } else if (atyp == 4) {
    needed = 22;
  } else if (atyp == 3) {
    needed = r[4] + 7;
    // A bound name longer than 120 bytes can never be collected: report it
    // at once rather than wait for bytes that cannot fit.
    if (needed > SocksReplyLimit) {
      DataAvailableError(20011, "address type not supported");
      return true;
    }
  }
  if (S.FSocksReplyCount < needed) return true;
  int32_t i = 0;
  if (atyp == 1) {
    S.FProxyBoundAddr =
        std::to_string(r[4]) + "." + std::to_string(r[5]) + "." + std::to_string(r[6]) + "." + std::to_string(r[7]);
    i = 8;
  } else if (atyp == 3) {
    S.FProxyBoundAddr.assign(reinterpret_cast<const char*>(r + 5), r[4]);
    i = 5 + r[4];
  } else if (atyp == 4) {
    SOCKADDR_INET bound{};
    bound.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&bound.Ipv6.sin6_addr, r + 4, 16);
    S.FProxyBoundAddr = WSocketAddrText(bound);
    i = 20;
  } else {
    DataAvailableError(20011, "address type not supported");
    return true;
  }
  S.FProxyBoundPort = std::to_string((uint32_t(r[i]) << 8) | r[i + 1]);
  return NegotiationDone(i + 2);
}

// ---------------------------------------------------------------- hand-over

// The proxy has connected to the destination; the final reply ended ReplyEnd
// bytes into FSocksReplyBuf and whatever was collected after it belongs to
// the application. Those bytes are in place before OnSessionConnected, so a
// handler that reads there gets them first; they then go to the layers above
// (line mode included) through the virtual trigger, as Winsock's bytes do.
bool TCustomSocksWSocket::NegotiationDone(int32_t ReplyEnd) {
  TSocksLayerState& S = Socks();
  SetSocksPhase(socksData);
  if (ReplyEnd > 0) {
    FSocksPendingCount = S.FSocksReplyCount - ReplyEnd;
    S.FSocksPendingPos = ReplyEnd;
  }
  S.FSocksReplyCount = 0;
  const SOCKET handle = FSocketHandle;
  TCustomWSocket::TriggerSessionConnected(0);
  // Offered again while a pass takes some of them: the receive loop counts
  // only what Winsock holds, so it would not (a line limit below their
  // number takes them in pieces). A handler that closed (and perhaps
  // connected again) has ended this connection; its close dropped them.
  bool result = true;
  int32_t before = 0;
  do {
    if (FSocketHandle != handle || FState != wsConnected || FPauseActive) break;
    before = FSocksPendingCount;
    result = TriggerDataAvailable(0);
  } while (result && FSocksPendingCount > 0 && FSocksPendingCount < before);
  return result;
}

// Hands the data over to the application through the base trigger. Bytes
// that came with the final SOCKS 5 reply are invisible to the receive loop's
// own count of what Winsock holds, so the handler is offered them again for
// as long as it keeps reading them, as the loop does for Winsock's bytes. A
// call that took none of them (the handler stopped reading, or it was handed
// something else, such as a line) is not repeated.
bool TCustomSocksWSocket::DeliverToApplication(uint16_t Error) {
  int32_t before = FSocksPendingCount;
  bool result = TCustomWSocket::TriggerDataAvailable(Error);
  while (result && FSocksPendingCount > 0 && FSocksPendingCount < before && FSocksPhase == socksData &&
         FSocketHandle != INVALID_SOCKET && !FPauseActive) {
    before = FSocksPendingCount;
    result = TCustomWSocket::TriggerDataAvailable(Error);
  }
  return result;
}

int32_t TCustomSocksWSocket::GetRcvdCount() {
  if (FSocksPendingCount > 0) return FSocksPendingCount;
  return TCustomWSocket::GetRcvdCount();
}

int32_t TCustomSocksWSocket::DoRecv(void* Buffer, int32_t BufferSize, int32_t Flags) {
  // A zero-length probe never consumes anything; let Winsock answer it.
  if (FSocksPendingCount <= 0 || BufferSize <= 0) return TCustomWSocket::DoRecv(Buffer, BufferSize, Flags);
  const int32_t n = FSocksPendingCount <= BufferSize ? FSocksPendingCount : BufferSize;
  TSocksLayerState& S = Socks();
  std::memcpy(Buffer, S.FSocksReplyBuf + S.FSocksPendingPos, size_t(n));
  // A peek shows the pending bytes without taking them, as it does for
  // Winsock's; every other flag is ignored for them.
  if ((Flags & MSG_PEEK) != 0) return n;
  S.FSocksPendingPos += n;
  FSocksPendingCount -= n;
  return n;
}

}  // namespace brelvik
