// Sending: bytes Winsock takes at once leave from the caller's buffer; the
// rest is copied once into a queue of fixed-capacity links and sent from
// there when Winsock reports room (FD_WRITE). OnDataSent tells the
// application when the queue has drained, always from the message loop and
// never from inside Send.
#include <algorithm>
#include <iterator>
#include <string>

#include "WSocket.h"

namespace brelvik {

namespace {

// Winsock codes that mean the connection is gone while sending.
bool ConnectionGone(int Code) {
  switch (Code) {
    case WSAECONNRESET:
    case WSAENOTSOCK:
    case WSAENOTCONN:
    case WSAEINVAL:
    case WSAECONNABORTED: return true;
    default: return false;
  }
}

constexpr size_t kSpareLinkBytes = 64 * 1024;
constexpr size_t kLargeLinkBytes = 64 * 1024;

}  // namespace

std::unique_ptr<TBuffer> TCustomWSocket::NewSendLink() {
  while (!FSpareLinks.empty()) {
    std::unique_ptr<TBuffer> link = std::move(FSpareLinks.back());
    FSpareLinks.pop_back();
    // Links made before SendLinkSize changed are not reused.
    if (link->Capacity() == SendLinkSize()) return link;
  }
  return std::make_unique<TBuffer>(SendLinkSize());
}

void TCustomWSocket::RecycleSendLink(std::unique_ptr<TBuffer> Link) {
  if (FSendQueueSecret) Link->Wipe();
  if (Link->Capacity() != SendLinkSize()) return;  // a large one is not kept
  if ((FSpareLinks.size() + 1) * size_t(Link->Capacity()) <= kSpareLinkBytes || FSpareLinks.empty())
    FSpareLinks.push_back(std::move(Link));
}

void TCustomWSocket::PutDataInSendBuffer(const void* Data, int32_t Len) {
  if (Len <= 0) return;
  if (FilterActive()) {
    StreamFilter()->Write(Data, Len);  // it queues what the bytes become
    return;
  }
  QueueWireBytes(Data, Len);
}

void TCustomWSocket::QueueWireBytes(const void* Data, int32_t Len) {
  auto* p = static_cast<const uint8_t*>(Data);
  if (FSendQueue.empty()) FSendQueue.push_back(NewSendLink());
  TBuffer* link = FSendQueue.back().get();
  for (;;) {
    int32_t n = link->Write(p, Len);
    if (n >= Len) return;
    p += n;
    Len -= n;
    FSendQueue.push_back(NewSendLink());
    link = FSendQueue.back().get();
  }
}

void TCustomWSocket::PutStringInSendBuffer(const std::string& Str) {
  PutDataInSendBuffer(Str.data(), int32_t(Str.size()));
}

int32_t TCustomWSocket::Send(const void* Data, int32_t Len) {
  if (FState != wsConnected) {
    WSocket_WSASetLastError(WSAENOTCONN);
    SocketError("Send");
    return -1;
  }
  const SOCKET handle = FSocketHandle;
  int32_t result = 0;
  if (Len > 0) {
    FQueueDrained = false;
    result = Len;
    if (SendsDirectly()) {
      SendDirectly(static_cast<const uint8_t*>(Data), Len);
    } else {
      // Behind bytes already queued, a large Send on a plain stream goes
      // into large links too, so that it leaves in as few sends as it came.
      if (PlainStream()) QueueRest(static_cast<const uint8_t*>(Data), Len);
      else PutDataInSendBuffer(Data, Len);
      SendQueued();
    }
  } else {
    // Nothing new, but bytes put in the queue earlier may be waiting: this
    // pass sends them and sets the flag again once the queue has drained.
    // With no link at all nothing could ever set it back, and a Flush would
    // then wait for the connection to end, so the flag is left alone.
    if (!FSendQueue.empty()) FQueueDrained = false;
    SendQueued();
  }
  // Everything went out at once: OnDataSent still comes from the message
  // loop, through the same path as Winsock's own FD_WRITE. Not when sending
  // ended the connection: the close also marks the queue drained, and the
  // notification must not reach a closed socket or a later connection.
  if (FQueueDrained && FSocketHandle == handle)
    PostMessageA(FHiddenWindow, WM_ASYNCSELECT, WPARAM(handle), WSAMAKESELECTREPLY(uint16_t(FD_WRITE), 0));
  return result;
}

bool TCustomWSocket::QueueHoldsData() const {
  if (FSendQueue.empty()) return false;
  // Only the last link can be empty and stay: a front link is freed once
  // drained, and a new link is made only when the last one is full.
  return FSendQueue.size() > 1 || FSendQueue.front()->WritePos() > FSendQueue.front()->ReadPos();
}

// A stream with nothing queued sends straight from the caller's buffer: the
// bytes leave in the same order, and only what Winsock does not take is
// copied into the queue. Datagrams keep the queue (one link is one
// datagram), urgent sends (each send marks its last byte), secrets, whose
// links are wiped once sent, and a stream filter's bytes, which it turns into
// others first.
bool TCustomWSocket::SendsDirectly() const { return PlainStream() && !FSendBlocked && !QueueHoldsData(); }

// Once Winsock has refused bytes or taken only part of them, it posts
// FD_WRITE when it has room again; until then another send would only be
// refused too (one failing call per Send of a stream that outruns its
// reader), so the bytes wait in the queue for that notification.
void TCustomWSocket::SendQueued() {
  if (!FSendBlocked) TryToSend();
}

bool TCustomWSocket::PlainStream() const {
  return FSocketHandle != INVALID_SOCKET && SocketType() == SOCK_STREAM && SendFlagBits() == 0 && !FSendQueueSecret &&
         !FilterActive();
}

void TCustomWSocket::SendDirectly(const uint8_t* Data, int32_t Len) {
  const int32_t n = RealSend(Data, Len);
  if (n >= Len) {
    QueueDrained();
    return;
  }
  // What failed or did not go stays queued, as if it had been queued first.
  const int code = n < 0 ? WSocket_WSAGetLastError() : 0;
  FSendBlocked = n >= 0 || code == WSAEWOULDBLOCK;
  const int32_t sent = n > 0 ? n : 0;
  QueueRest(Data + sent, Len - sent);
  if (n < 0) SendFailed(code);
}

// The rest of a large Send goes into links of up to 64 KiB, so that it
// leaves in as few sends as it came; links of another size than
// SendLinkSize are freed once drained, never kept.
void TCustomWSocket::QueueRest(const uint8_t* Data, int32_t Len) {
  const int32_t Standard = SendLinkSize();
  while (Len > Standard) {
    const int32_t Size = std::min<int32_t>(Len, int32_t(kLargeLinkBytes));
    FSendQueue.push_back(std::make_unique<TBuffer>(Size));
    FSendQueue.back()->Write(Data, Size);
    Data += Size;
    Len -= Size;
  }
  // Behind a backlog of 64 KiB or more, small pieces share large links
  // too: a stream that outruns its reader then drains in sends of 64 KiB,
  // not one send per piece. (Links are filled before the next is made, so
  // that many links hold at least that much; a shorter queue keeps links
  // of SendLinkSize, which are reused.)
  if (Len > 0 && !FSendQueue.empty() && FSendQueue.size() * size_t(Standard) >= kLargeLinkBytes) {
    const int32_t n = FSendQueue.back()->Write(Data, Len);
    if (n < Len) {
      FSendQueue.push_back(std::make_unique<TBuffer>(std::max<int32_t>(int32_t(kLargeLinkBytes), Len - n)));
      FSendQueue.back()->Write(Data + n, Len - n);
    }
    return;
  }
  PutDataInSendBuffer(Data, Len);
}

void TCustomWSocket::QueueDrained() {
  FQueueDrained = true;
  if (FSendQueueSecret) WipeSendLinks();
}

void TCustomWSocket::SendFailed(int Code) {
  if (ConnectionGone(Code)) {
    // The flag keeps Close from firing OnSessionClosed with 0; the event
    // then carries the code. The queued bytes stay queued.
    FClosedEventFired = true;
    Close();
    TriggerSessionClosed(uint16_t(Code));
    return;
  }
  if (Code == WSAEWOULDBLOCK) return;  // FD_WRITE follows once there is room
  FSendFailed = true;
  WSocket_WSASetLastError(Code);
  SocketError("TryToSend failed");
}

// The queue has held secret bytes since it last drained: every link that
// held them is wiped as soon as they are sent (the queue drains), recycled
// or dropped, so no copy outlives its sending in the links or in freed
// memory.
int32_t TCustomWSocket::SendSecret(const void* Data, int32_t Len) {
  FSendQueueSecret = true;
  const int32_t Result = Send(Data, Len);
  if (FQueueDrained) WipeSendLinks();
  return Result;
}

void TCustomWSocket::WipeSendLinks() {
  for (auto& Link : FSendQueue) Link->Wipe();
  for (auto& Link : FSpareLinks) Link->Wipe();
  FSendQueueSecret = false;
}

int32_t TCustomWSocket::SendStr(const std::string& Str) { return Send(Str.data(), int32_t(Str.size())); }

void TCustomWSocket::SendText(const std::string& Str) { SendStr(Str); }

void TCustomWSocket::TryToSend() {
  if (FSocketHandle == INVALID_SOCKET || FSendQueue.empty()) return;
  for (;;) {
    TBuffer* link = FSendQueue.front().get();
    int32_t len = 0;
    void* p = link->Peek(len);
    if (len <= 0) {
      // The emptied last link stays for the next Send: a steady stream of
      // small sends then allocates nothing.
      if (std::next(FSendQueue.begin()) == FSendQueue.end()) {
        if (link->Capacity() != SendLinkSize()) FSendQueue.clear();
        QueueDrained();
        return;
      }
      RecycleSendLink(std::move(FSendQueue.front()));
      FSendQueue.pop_front();
      continue;
    }
    int32_t n = RealSend(p, len);
    if (n == 0) return;
    if (n < 0) {
      const int code = WSocket_WSAGetLastError();
      FSendBlocked = code == WSAEWOULDBLOCK;
      SendFailed(code);
      return;
    }
    link->Remove(n);
    FSendBlocked = n < len;
    if (n < len) return;  // the rest of this link waits for FD_WRITE
  }
}

int32_t TCustomWSocket::RealSend(const void* Data, int32_t Len) {
  auto* buf = static_cast<const char*>(Data);
  if (SocketType() == SOCK_DGRAM)
    return WSocket_sendto(FSocketHandle, buf, Len, SendFlagBits(),
                          reinterpret_cast<const sockaddr*>(&Endpoint().FSockAddr), SockAddrLen());
  return WSocket_send(FSocketHandle, buf, Len, SendFlagBits());
}

int32_t TCustomWSocket::SendTo(sockaddr_in Dest, int32_t DestLen, const void* Data, int32_t Len) {
  return WSocket_sendto(FSocketHandle, static_cast<const char*>(Data), Len, SendFlagBits(),
                        reinterpret_cast<const sockaddr*>(&Dest), DestLen);
}

TSocketSendFlags TCustomWSocket::GetSendFlags() {
  switch (SendFlagBits()) {
    case 0: return wsSendNormal;
    case MSG_OOB: return wsSendUrgent;
    default: RaiseException("Invalid internal SendFlags"); return wsSendNormal;
  }
}

void TCustomWSocket::SetSendFlags(TSocketSendFlags v) {
  switch (v) {
    case wsSendNormal: Endpoint().FSendFlagBits = 0; break;
    case wsSendUrgent: Endpoint().FSendFlagBits = MSG_OOB; break;
    default: RaiseException("Invalid SendFlags"); break;
  }
}

}  // namespace brelvik
