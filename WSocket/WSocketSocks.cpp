// SOCKS 4, 4A and 5 client layer: the proxy settings, the connection to the
// proxy, the negotiation that runs on the received replies, and the hand-over
// of bytes that arrive together with the final SOCKS 5 reply.
//
// Every request is built in one fixed buffer and leaves with one Send, so a
// proxy that takes each segment as a whole handshake message sees it whole.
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

// A request that cannot be built within SocksRequestSize bytes (or whose
// 1-byte length fields would overflow) is refused before anything is sent,
// and reported like a failed negotiation with this code. The negotiation
// codes leave 20014 unused.
constexpr int32_t SocksErrRequestRefused = 20014;
const char* const SocksTextTooLong = "request too long";
// A SOCKS 4 / 4A field is ended by a 0 byte: one inside it would let the
// proxy read the rest of the field as something else.
const char* const SocksTextBadChar = "invalid character in request";

std::string TrimCtl(const std::string& S) {
  size_t b = 0;
  size_t e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) <= 32) --e;
  return S.substr(b, e - b);
}

std::string LowerAscii(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return S;
}

bool IsLevel4(const std::string& Level) { return !Level.empty() && Level[0] == '4'; }

// Why the connect request of this level cannot be built, or nullptr.
const char* ConnectRequestProblem(const std::string& Level, const std::string& User,
                                  const std::string& Host) {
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
  if (3 + User.size() + Password.size() > size_t(SocksRequestSize) || User.size() > 255 ||
      Password.size() > 255)
    return SocksTextTooLong;
  return nullptr;
}

}  // namespace

TCustomSocksWSocket::TCustomSocksWSocket(TComponent* AOwner) : TCustomWSocket(AOwner) {
  // The base constructor ran only its own defaults; the SOCKS ones start as
  // the member initialisers give them, which are the same values that
  // AssignDefaultValue restores after a close.
}

const TClassInfo& TCustomSocksWSocket::StaticClassInfo() {
  static const TClassInfo info("TCustomSocksWSocket", &TCustomWSocket::StaticClassInfo());
  return info;
}

void TCustomSocksWSocket::AssignDefaultValue() {
  TCustomWSocket::AssignDefaultValue();
  FSocksPhase = socksData;
  FSocksServer.clear();
  FSocksPort.clear();
  FSocksLevel = "5";
  FSocksPendingCount = 0;
  FSocksPortSet = false;
  FSocksServerSet = false;
}

void TCustomSocksWSocket::SetSocksLevel(const std::string& NewValue) {
  if (FState != wsClosed) {
    RaiseException("Can't change socks level if not closed");
    return;
  }
  if (NewValue == "4" || NewValue == "5" || NewValue == "4A" || NewValue == "4a") {
    FSocksLevel = NewValue == "4a" ? std::string("4A") : NewValue;
    return;
  }
  RaiseException("Invalid socks level. Must be 4, 4A or 5.");
}

// The known flags of the remote address and port stand for the proxy's in
// proxy mode and for the destination's otherwise. Changing the proxy settings
// forgets them, so that neither mode can connect to an endpoint resolved for
// the other (they are otherwise cleared only by a close).
void TCustomSocksWSocket::SetSocksServer(const std::string& sServer) {
  if (FState != wsClosed) {
    RaiseException("Can't change socks server if not closed");
    return;
  }
  FSocksServer = TrimCtl(sServer);
  FSocksServerSet = !FSocksServer.empty();
  FHostKnown = false;
  FPortKnown = false;
}

void TCustomSocksWSocket::SetSocksPort(const std::string& sPort) {
  if (FState != wsClosed) {
    RaiseException("Can't change socks port if not closed");
    return;
  }
  FSocksPort = TrimCtl(sPort);
  FSocksPortSet = !FSocksPort.empty();
  FHostKnown = false;
  FPortKnown = false;
}

void TCustomSocksWSocket::Listen() {
  if (FSocksServerSet) {
    RaiseException("listening is not supported thru socks server");
    return;
  }
  TCustomWSocket::Listen();
}

void TCustomSocksWSocket::Connect() {
  if (!FSocksServerSet) {
    TCustomWSocket::Connect();
    return;
  }
  const SOCKET handleBefore = FSocketHandle;
  const bool idle = FSocketHandle == INVALID_SOCKET || FState == wsClosed;
  // A refused Connect opens nothing. The address and port it may have
  // resolved for the proxy must not be taken later for a direct
  // connection's, so they are forgotten on every refusal of an idle socket.
  auto forgetProxyEndpoint = [this, idle] {
    if (idle) {
      FHostKnown = false;
      FPortKnown = false;
    }
  };

  if (LowerAscii(FProtoText) != "tcp") {
    forgetProxyEndpoint();
    RaiseException("tcp is the only protocol supported thru socks server");
    return;
  }
  try {
    if (!FPortKnown) {
      FSockAddr.sin_port = WSocket_htons(WSocketResolvePort(FSocksPort, FProtoText));
      FPortKnown = true;
    }
    if (!FHostKnown) {
      FSockAddr.sin_addr = WSocketResolveHost(FSocksServer);
      FHostKnown = true;
    }
    FPortNumber = WSocketResolvePort(FPortText, FProtoText);
  } catch (Exception& E) {
    forgetProxyEndpoint();
    RaiseException("connect: " + E.Message());
    return;
  }

  // When the inherited Connect opens no socket (its own checks refuse, or
  // the socket cannot be made), the phase must not stay set: a later direct
  // Connect would otherwise negotiate with the destination. A refusal on a
  // socket in use must not disturb its negotiation or its data either.
  const TSocksState phaseBefore = FSocksPhase;
  const int32_t replyCountBefore = FSocksReplyCount;
  auto undoIfNothingOpened = [&] {
    if (FSocketHandle == handleBefore) {
      FSocksPhase = phaseBefore;
      FSocksReplyCount = replyCountBefore;
      forgetProxyEndpoint();
    }
  };
  FSocksPhase = socksNegociateMethods;
  FSocksReplyCount = 0;
  try {
    TCustomWSocket::Connect();
  } catch (...) {
    undoIfNothingOpened();
    throw;
  }
  undoIfNothingOpened();
}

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

  // Refuse a request that cannot be built before the first byte goes out,
  // so the proxy never sees half a handshake.
  const char* problem = ConnectRequestProblem(FSocksLevel, FSocksUsercode, FHostText);
  if (problem == nullptr && !IsLevel4(FSocksLevel) &&
      FSocksAuthentication != socksNoAuthentication)
    problem = AuthRequestProblem(FSocksUsercode, FSocksPassword);
  if (problem != nullptr) {
    DataAvailableError(SocksErrRequestRefused, problem);
    return;
  }

  if (IsLevel4(FSocksLevel)) {
    SocksDoConnect();
    return;
  }
  FSocksMethod = FSocksAuthentication == socksNoAuthentication ? 0 : 2;
  const uint8_t request[3] = {5, 1, FSocksMethod};
  Send(request, 3);
}

void TCustomSocksWSocket::TriggerSessionClosed(uint16_t Error) {
  if (FSocksPhase == socksAuthenticate) TriggerSocksAuthState(socksAuthFailure);
  TCustomWSocket::TriggerSessionClosed(Error);
}

void TCustomSocksWSocket::TriggerSocksConnected(uint16_t Error) {
  if (OnSocksConnected) OnSocksConnected(this, Error);
}

void TCustomSocksWSocket::TriggerSocksError(int32_t Error, const std::string& Msg) {
  if (OnSocksError) OnSocksError(this, Error, Msg);
}

void TCustomSocksWSocket::TriggerSocksAuthState(TSocksAuthState AuthState) {
  if (OnSocksAuthState) OnSocksAuthState(this, AuthState);
}

void TCustomSocksWSocket::SocksDoAuthenticate() {
  // Also reached when a proxy picks user/password although it was not
  // offered; the credentials are then checked here for the first time.
  if (const char* problem = AuthRequestProblem(FSocksUsercode, FSocksPassword)) {
    DataAvailableError(SocksErrRequestRefused, problem);
    return;
  }
  FSocksPhase = socksAuthenticate;
  TriggerSocksAuthState(socksAuthStart);

  uint8_t request[SocksRequestSize];
  int32_t n = 0;
  request[n++] = 1;
  request[n++] = uint8_t(FSocksUsercode.size());
  std::memcpy(request + n, FSocksUsercode.data(), FSocksUsercode.size());
  n += int32_t(FSocksUsercode.size());
  request[n++] = uint8_t(FSocksPassword.size());
  std::memcpy(request + n, FSocksPassword.data(), FSocksPassword.size());
  n += int32_t(FSocksPassword.size());
  try {
    Send(request, n);
  } catch (const Exception&) {
    // The proxy then closes, or the application's own wait ends it.
  }
  // The request held the password: leave no copy of it on the stack.
  volatile uint8_t* wipe = request;
  for (int32_t i = 0; i < n; ++i) wipe[i] = 0;
}

void TCustomSocksWSocket::SocksDoConnect() {
  // User code and password may change at any time, so the request is
  // checked again when it is built.
  if (const char* problem = ConnectRequestProblem(FSocksLevel, FSocksUsercode, FHostText)) {
    DataAvailableError(SocksErrRequestRefused, problem);
    return;
  }
  FSocksPhase = socksConnect;

  uint8_t request[SocksRequestSize];
  int32_t n = 0;
  const uint8_t portHi = uint8_t((FPortNumber >> 8) & 0xFF);
  const uint8_t portLo = uint8_t(FPortNumber & 0xFF);
  if (IsLevel4(FSocksLevel)) {
    const bool is4A = FSocksLevel == "4A";
    request[n++] = 4;
    request[n++] = 1;
    request[n++] = portHi;
    request[n++] = portLo;
    if (is4A) {
      request[n++] = 0;
      request[n++] = 0;
      request[n++] = 0;
      request[n++] = 1;
    } else {
      in_addr ip{};
      try {
        ip = WSocketResolveHost(FHostText);
      } catch (Exception& E) {
        TriggerSocksError(20017, std::string(E.ClassName()) + " " + E.Message());
        InternalClose(true, 20017);
        return;
      }
      std::memcpy(request + n, &ip.s_addr, 4);  // already in network order
      n += 4;
    }
    std::memcpy(request + n, FSocksUsercode.data(), FSocksUsercode.size());
    n += int32_t(FSocksUsercode.size());
    request[n++] = 0;
    if (is4A) {
      std::memcpy(request + n, FHostText.data(), FHostText.size());
      n += int32_t(FHostText.size());
      request[n++] = 0;
    }
  } else {
    request[n++] = 5;
    request[n++] = 1;
    request[n++] = 0;
    request[n++] = 3;
    request[n++] = uint8_t(FHostText.size());
    std::memcpy(request + n, FHostText.data(), FHostText.size());
    n += int32_t(FHostText.size());
    request[n++] = portHi;
    request[n++] = portLo;
  }
  try {
    Send(request, n);
  } catch (const Exception&) {
    // The proxy then closes, or the application's own wait ends it.
  }
}

void TCustomSocksWSocket::DataAvailableError(int32_t ErrCode, const std::string& Msg) {
  TriggerSocksError(ErrCode, Msg);
  TCustomWSocket::TriggerSessionConnected(uint16_t(ErrCode));
  // The failure has been reported; the close that follows must not report
  // an authentication failure a second time through TriggerSessionClosed.
  FSocksPhase = socksData;
  InternalClose(true, uint16_t(ErrCode));
}

bool TCustomSocksWSocket::TriggerDataAvailable(uint16_t Error) {
  // Hands the data over to the application through the base trigger. Bytes
  // that came with the final SOCKS 5 reply are invisible to the receive
  // loop's own count of what Winsock holds, so the handler is offered them
  // again for as long as it keeps reading them, as the loop does for
  // Winsock's bytes.
  // A call that took none of them (the handler stopped reading, or it was
  // handed something else, such as a line) is not repeated.
  auto deliverToApplication = [this](uint16_t Err) {
    int32_t before = FSocksPendingCount;
    bool result = TCustomWSocket::TriggerDataAvailable(Err);
    while (result && FSocksPendingCount > 0 && FSocksPendingCount < before && FSocksPhase == socksData &&
           FSocketHandle != INVALID_SOCKET && !FPauseActive) {
      before = FSocksPendingCount;
      result = TCustomWSocket::TriggerDataAvailable(Err);
    }
    return result;
  };

  if (FSocksPhase == socksData) return deliverToApplication(Error);

  if (Error != 0) {
    DataAvailableError(Error, "data receive error");
    return false;
  }

  // Reads the next piece of a reply into FSocksReplyBuf; false when nothing
  // could be read (no data yet, or an error): the call then ends unchanged.
  auto readReply = [this](int32_t upTo) {
    int32_t want = upTo - FSocksReplyCount;
    if (want < 0) want = 0;
    const int32_t n = Receive(FSocksReplyBuf + FSocksReplyCount, want);
    if (n < 0) return false;
    FSocksReplyCount += n;
    return true;
  };

  switch (FSocksPhase) {
    case socksNegociateMethods: {
      if (!readReply(SocksReplyLimit)) return true;
      if (IsLevel4(FSocksLevel)) {
        DataAvailableError(20001, "TWSocket logic error");
        return true;
      }
      if (FSocksReplyCount < 2) return true;
      FSocksReplyCount = 0;
      if (FSocksReplyBuf[0] != 5) {
        DataAvailableError(20002, "socks version error");
        return true;
      }
      if (FSocksReplyBuf[1] == 0) {
        if (FSocksMethod != 0) TriggerSocksAuthState(socksAuthNotRequired);
        SocksDoConnect();
      } else if (FSocksReplyBuf[1] == 2) {
        SocksDoAuthenticate();
      } else {
        DataAvailableError(20003, "authentification method not acceptable");
      }
      return true;
    }

    case socksConnect: {
      if (IsLevel4(FSocksLevel)) {
        // Never read past the 8-byte reply: what follows stays in Winsock.
        if (!readReply(8)) return true;
        if (FSocksReplyCount < 8) return true;
        FSocksReplyCount = 0;
        if (FSocksReplyBuf[0] != 0) {
          DataAvailableError(20002, "socks version error");
          return true;
        }
        const uint8_t code = FSocksReplyBuf[1];
        if (code != 90) {
          switch (code) {
            case 91: DataAvailableError(20016, "request rejected or failed"); break;
            case 92: DataAvailableError(20008, "connection refused"); break;
            case 93: DataAvailableError(20015, "authentification failed"); break;
            default: DataAvailableError(20012, "unassigned error #" + std::to_string(code)); break;
          }
          return true;
        }
        FSocksPhase = socksData;
        TCustomWSocket::TriggerSessionConnected(0);
        return deliverToApplication(0);
      }

      if (!readReply(SocksReplyLimit)) return true;
      if (FSocksReplyCount >= 1 && FSocksReplyBuf[0] != 5) {
        DataAvailableError(20002, "socks version error");
        return true;
      }
      if (FSocksReplyCount >= 2 && FSocksReplyBuf[1] != 0) {
        static const char* const texts[] = {"general SOCKS server failure",
                                            "connection not allowed by ruleset",
                                            "network unreachable",
                                            "host unreachable",
                                            "connection refused",
                                            "time to live expired",
                                            "command not supported",
                                            "address type not supported"};
        const uint8_t code = FSocksReplyBuf[1];
        if (code <= 8)
          DataAvailableError(20003 + code, texts[code - 1]);
        else
          DataAvailableError(20012, "unassigned error #" + std::to_string(code));
        return true;
      }
      if (FSocksReplyCount < 5) return true;
      const uint8_t atyp = FSocksReplyBuf[3];
      int32_t needed = 5;
      if (atyp == 1) {
        needed = 10;
      } else if (atyp == 3) {
        needed = FSocksReplyBuf[4] + 7;
        // A bound name longer than 120 bytes can never be collected: report
        // it at once rather than wait for bytes that cannot fit.
        if (needed > SocksReplyLimit) {
          DataAvailableError(20011, "address type not supported");
          return true;
        }
      }
      if (FSocksReplyCount < needed) return true;
      int32_t i = 0;
      if (atyp == 1) {
        FProxyBoundAddr = std::to_string(FSocksReplyBuf[4]) + "." + std::to_string(FSocksReplyBuf[5]) +
                          "." + std::to_string(FSocksReplyBuf[6]) + "." +
                          std::to_string(FSocksReplyBuf[7]);
        i = 8;
      } else if (atyp == 3) {
        FProxyBoundAddr.assign(reinterpret_cast<const char*>(FSocksReplyBuf + 5), FSocksReplyBuf[4]);
        i = 5 + FSocksReplyBuf[4];
      } else {
        DataAvailableError(20011, "address type not supported");
        return true;
      }
      FProxyBoundPort = std::to_string((uint32_t(FSocksReplyBuf[i]) << 8) | FSocksReplyBuf[i + 1]);
      i += 2;
      FSocksPhase = socksData;
      TCustomWSocket::TriggerSessionConnected(0);
      FSocksPendingCount = FSocksReplyCount - i;
      FSocksPendingPos = i;
      return deliverToApplication(0);
    }

    case socksAuthenticate: {
      if (!readReply(SocksReplyLimit)) return true;
      if (FSocksReplyCount >= 1 && FSocksReplyBuf[0] != 1) {
        TriggerSocksAuthState(socksAuthFailure);
        DataAvailableError(20002, "socks version error");
        return true;
      }
      if (FSocksReplyCount > 2) {
        TriggerSocksAuthState(socksAuthFailure);
        DataAvailableError(20001, "too much data availaible");
        return true;
      }
      if (FSocksReplyCount < 2) return true;
      if (FSocksReplyBuf[1] != 0) {
        TriggerSocksAuthState(socksAuthFailure);
        DataAvailableError(20015, "socks authentication failed");
        return true;
      }
      FSocksReplyCount = 0;
      TriggerSocksAuthState(socksAuthSuccess);
      SocksDoConnect();
      return true;
    }

    default:
      DataAvailableError(20013, "internal error");
      return false;
  }
}

int32_t TCustomSocksWSocket::GetRcvdCount() {
  if (FSocksPendingCount > 0) return FSocksPendingCount;
  return TCustomWSocket::GetRcvdCount();
}

int32_t TCustomSocksWSocket::DoRecv(void* Buffer, int32_t BufferSize, int32_t Flags) {
  // A zero-length probe never consumes anything; let Winsock answer it.
  if (FSocksPendingCount <= 0 || BufferSize <= 0) return TCustomWSocket::DoRecv(Buffer, BufferSize, Flags);
  const int32_t n = FSocksPendingCount <= BufferSize ? FSocksPendingCount : BufferSize;
  std::memcpy(Buffer, FSocksReplyBuf + FSocksPendingPos, size_t(n));
  // A peek shows the pending bytes without taking them, as it does for
  // Winsock's; every other flag is ignored for them.
  if ((Flags & MSG_PEEK) != 0) return n;
  FSocksPendingPos += n;
  FSocksPendingCount -= n;
  return n;
}

}  // namespace brelvik
