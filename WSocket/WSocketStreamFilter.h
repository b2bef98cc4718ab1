// A transformation of a connection's byte stream (TLS is the one the library
// ships, in brelvik::wsockettls), fitted between the wire and the layers that
// read and send the application's bytes: below line mode and the
// application's Send/Receive, above the TCP connection and the SOCKS
// negotiation (which always talk to the wire directly).
//
// A socket has at most one filter attached; with none (the default) every
// path is exactly the plain one. The socket consults the filter only while
// Active(): from the moment it takes over a connection until that
// connection ends. The filter lives as long as its owner keeps it; it
// detaches itself when destroyed and is told when the socket goes first.
#pragma once

#include <cstdint>

namespace brelvik {

class TCustomWSocket;

class TWSocketStreamFilter {
 public:
  virtual ~TWSocketStreamFilter() = default;

  // The connection's bytes go through the filter now.
  virtual bool Active() const = 0;
  // A read notification reached the socket: take what the wire holds, move
  // the filter's own exchange on (a handshake), report its failures. False
  // when the layers above have nothing to be offered from it (the
  // connection ended, the exchange is still running).
  virtual bool ReadNotice() = 0;
  // Whether the layers above may be called with "data available" now.
  virtual bool OfferData() = 0;
  // Decoded bytes ready for the layers above.
  virtual int32_t Pending() = 0;
  // Everything the filter holds, decoded or still encoded (Winsock's own
  // count does not show it): with Winsock's, the receive loop's measure of
  // progress.
  virtual int32_t Waiting() = 0;
  // recv() of the decoded stream: the count, 0 once the peer has ended it,
  // or -1 with the Winsock error set (WSAEWOULDBLOCK: nothing yet).
  virtual int32_t Read(void* Buffer, int32_t BufferSize, int32_t Flags) = 0;
  // The receive loop stops although bytes wait (they grew during its pass,
  // or the handler stopped reading). Winsock announces its own bytes again;
  // the filter announces those it took in meanwhile, if the handler reads.
  virtual void ReceiveLoopEnded() = 0;
  // Takes the application's bytes; what they become goes to the send queue.
  virtual void Write(const void* Data, int32_t Len) = 0;
  // The connection is up (Error 0) or failed. True when the filter reports
  // OnSessionConnected itself, later (after its own exchange).
  virtual bool SessionConnected(uint16_t Error) = 0;
  // The connection is being closed (Graceful: in order, not aborted).
  virtual void Closing(bool Graceful) = 0;
  // The socket is being destroyed; the filter must not touch it again.
  virtual void SocketDestroyed() = 0;

 protected:
  // The wire of the socket, past every layer and past the filter itself.
  static void Attach(TCustomWSocket& S, TWSocketStreamFilter* F);
  static void Detach(TCustomWSocket& S, TWSocketStreamFilter* F);
  static int32_t WireRecv(TCustomWSocket& S, void* Buffer, int32_t BufferSize);
  // Queues encoded bytes and sends what Winsock takes now.
  static void WireSend(TCustomWSocket& S, const void* Data, int32_t Len);
  // Sends straight to Winsock, bypassing the queue (best effort, at close).
  static void WireSendNow(TCustomWSocket& S, const void* Data, int32_t Len);
  // Bytes a layer took from Winsock before the filter started (the SOCKS
  // layer's, after the proxy's reply): they belong to the filter's stream.
  static int32_t TakeLayerHeld(TCustomWSocket& S, void* Buffer, int32_t BufferSize);
  // Asks the socket's window for a read notification (as Winsock does when
  // a read leaves bytes waiting).
  static void PostReadNotice(TCustomWSocket& S);
  // OnSessionConnected through every layer, as the connection's own.
  static void ReportConnected(TCustomWSocket& S, uint16_t Error);
  // Ends the connection; OnSessionClosed carries Error.
  static void EndConnection(TCustomWSocket& S, uint16_t Error);
  static uintptr_t ConnectionId(TCustomWSocket& S);
  // A receive loop of the socket is running (it looks at what is waiting
  // after each pass by itself).
  static bool InReceiveLoop(TCustomWSocket& S);
};

}  // namespace brelvik
