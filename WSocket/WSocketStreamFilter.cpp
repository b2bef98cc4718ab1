// The socket's side of a stream filter: the wire access the filter gets.
#include "WSocketStreamFilter.h"

#include "WSocket.h"

namespace brelvik {

// Re-attaching the same filter passes; a different one is refused before the store, so the first
// stays in place.
void TWSocketStreamFilter::Attach(TCustomWSocket& S, TWSocketStreamFilter* F) {
  if (S.StreamFilter() != nullptr && S.StreamFilter() != F)
    throw ESocketException("a stream filter is already attached to this socket");
  S.Endpoint().FStreamFilter = F;
}

void TWSocketStreamFilter::Detach(TCustomWSocket& S, TWSocketStreamFilter* F) {
  // Only the attached filter can clear the slot, so a late Detach leaves a successor alone.
  if (S.StreamFilter() == F) S.Endpoint().FStreamFilter = nullptr;
}

int32_t TWSocketStreamFilter::WireRecv(TCustomWSocket& S, void* Buffer, int32_t BufferSize) {
  // Pull tells 0 (ended) from -1 and then asks for the Winsock error, so no call that could
  // overwrite that error belongs after this one.
  const int32_t n = WSocket_recv(S.FSocketHandle, static_cast<char*>(Buffer), BufferSize, 0);
  return n;
}

void TWSocketStreamFilter::WireSend(TCustomWSocket& S, const void* Data, int32_t Len) {
  if (Len <= 0 || S.FSocketHandle == INVALID_SOCKET) return;
  S.FQueueDrained = false;
  S.QueueWireBytes(Data, Len);
  S.SendQueued();
}

void TWSocketStreamFilter::WireSendNow(TCustomWSocket& S, const void* Data, int32_t Len) {
  if (Len <= 0 || S.FSocketHandle == INVALID_SOCKET) return;
  WSocket_send(S.FSocketHandle, static_cast<const char*>(Data), Len, 0);
}

int32_t TWSocketStreamFilter::TakeLayerHeld(TCustomWSocket& S, void* Buffer, int32_t BufferSize) {
  // Called before the filter is active: the layers serve what they hold,
  // and nothing is read from Winsock while they hold nothing.
  if (S.LayerHeldCount() <= 0) return 0;
  const int32_t n = S.DoRecv(Buffer, BufferSize, 0);
  // A failure also becomes 0, which ends the loop in FeedHeldBytes.
  return n > 0 ? n : 0;
}

void TWSocketStreamFilter::PostReadNotice(TCustomWSocket& S) {
  if (S.FSocketHandle == INVALID_SOCKET) return;
  // Posted, not sent: the notice is handled from the message queue after the current call, which
  // Fail relies on to report outside OpenSSL calls.
  PostMessageA(S.FHiddenWindow, WM_ASYNCSELECT, WPARAM(S.FSocketHandle), WSAMAKESELECTREPLY(uint16_t(FD_READ), 0));
}

void TWSocketStreamFilter::ReportConnected(TCustomWSocket& S, uint16_t Error) { S.TriggerSessionConnected(Error); }

void TWSocketStreamFilter::EndConnection(TCustomWSocket& S, uint16_t Error) {
  // Both must hold to skip the close; a closed state with a live handle still goes through
  // InternalClose.
  if (S.FState == wsClosed && S.FSocketHandle == INVALID_SOCKET) return;
  S.InternalClose(true, Error);
}

bool TWSocketStreamFilter::InReceiveLoop(TCustomWSocket& S) { return S.FReceiveDepth > 0; }

// MarkStarted saves this value and Active compares it, so a changed handle makes the filter
// inactive.
uintptr_t TWSocketStreamFilter::ConnectionId(TCustomWSocket& S) { return uintptr_t(S.FSocketHandle); }

}  // namespace brelvik
