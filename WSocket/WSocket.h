// The socket unit: run-time access to Windows Sockets, its error texts, the
// name resolution routines and the event-driven socket component family
//   TCustomWSocket -> TCustomSocksWSocket -> TCustomLineWSocket
//   -> TCustomSyncWSocket -> TWSocket -> TSocksWSocket.
// Everything runs on the thread that created the component; notifications
// arrive as messages to the component's hidden window and become events.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Framework.h"
#include "WSockbuf.h"
#include "WSocketLoader.h"
#include "WSocketOnDemand.h"
#include "WSocketStreamFilter.h"
#include "WSocketWait.h"
#include "WinApi.h"
#include "Winsock.h"

namespace brelvik {

// ======================================================================
// The unit
// ======================================================================

namespace WSocketUnit {
extern const char* const CopyRight;
// Puts TWSocket on the palette page "Brelvik".
void Register();
// Run by the package loader: the initialization creates the list behind
// LocalIPList; the finalization frees it and unloads Winsock.
void Initialization();
void Finalization();
}  // namespace WSocketUnit

// English text of a Winsock error code ("Not a WinSock error" for others).
std::string WSocketErrorDesc(int32_t ErrCode);

// ======================================================================
// Shared types
// ======================================================================

class ESocketException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "ESocketException"; }
};

// States of a socket. Every change goes through ChangeState and fires
// OnChangeState (also when old and new are equal), except the silent reset to
// wsClosed after each close.
//   wsClosed      no connection: after construction and after every close;
//                 Connect, Listen and Dup start from here.
//   wsOpened      Connect has made the Winsock socket (passed through at once).
//   wsBound       Listen has bound it (passed through at once).
//   wsConnecting  a TCP connect is under way; its FD_CONNECT moves on to
//                 wsConnected, also when it failed (the close follows).
//   wsConnected   data can flow: the TCP connect completed, a UDP Connect or
//                 Listen, or Dup. Through a proxy it is reached when the TCP
//                 connection to the proxy is up, before the negotiation ends.
//   wsListening   Listen on TCP: connections wait for Accept.
//   Any state goes back to wsClosed by Close, Abort, the peer's close, a
//   failed connect, a failed negotiation, or a send that finds the
//   connection gone. wsInvalidState and wsAccepting are never entered; they
//   keep their ordinals for OnChangeState handlers.
enum TSocketState : uint8_t {
  wsInvalidState,
  wsOpened,
  wsBound,
  wsConnecting,
  wsConnected,
  wsAccepting,
  wsListening,
  wsClosed
};
enum TSocketSendFlags : uint8_t { wsSendNormal, wsSendUrgent };
// Address family of a socket's connections. sfAny: a name may give IPv6 and
// IPv4 addresses (tried in the system's order), a literal address its own
// family, and a listener on "::" serves both; sfIPv4 / sfIPv6: that family
// only (a literal of the other family is refused, "::" listens IPv6 only).
enum TSocketFamily : uint8_t { sfAny, sfIPv4, sfIPv6 };
enum TSocketLingerOnOff : uint8_t { wsLingerOff, wsLingerOn, wsLingerNoSet };

using TDataAvailable = std::function<void(TObject* Sender, uint16_t Error)>;
using TDataSent = std::function<void(TObject* Sender, uint16_t Error)>;
using TSessionClosed = std::function<void(TObject* Sender, uint16_t Error)>;
using TSessionAvailable = std::function<void(TObject* Sender, uint16_t Error)>;
using TSessionConnected = std::function<void(TObject* Sender, uint16_t Error)>;
using TDnsLookupDone = std::function<void(TObject* Sender, uint16_t Error)>;
using TChangeState = std::function<void(TObject* Sender, TSocketState OldState, TSocketState NewState)>;
using TBgExceptionEvent = std::function<void(TObject* Sender, Exception& E, bool& CanClose)>;
using TDebugDisplay = std::function<void(TObject* Sender, std::string& Msg)>;
using TNotifyEvent = std::function<void(TObject* Sender)>;
using TWSocketSyncNextProc = std::function<void()>;
// One address of a name failed to connect (Addr its text, Error the Winsock
// error) and the next one is tried now.
using TConnectAttemptFailed = std::function<void(TObject* Sender, const std::string& Addr, uint16_t Error)>;

// Window messages of the socket's hidden window.
inline constexpr UINT WM_ASYNCSELECT = WM_USER + 1;              // 1025
inline constexpr UINT WM_ASYNCGETHOSTBYNAME = WM_USER + 2;       // 1026
inline constexpr UINT WM_ASYNCGETHOSTBYADDR = WM_USER + 3;       // 1027
inline constexpr UINT WM_TRIGGER_DATA_AVAILABLE = WM_USER + 20;  // 1044, line mode

// Result of a synchronous wait that timed out or was ended.
inline constexpr int32_t WSA_WAIT_TIMEOUT_RESULT = 12001;

// ======================================================================
// TCustomWSocket
// ======================================================================

// The socket's own bookkeeping, beyond the classic fields of TCustomWSocket
// and kept apart from them. The socket holds it as a base, so that its
// sources name these fields as they name the others.
struct TWSocketOwnState {
  // Drained links kept for the next ones (at most 64 KiB of them), so that
  // streaming does not allocate a link per 1514 bytes; made by the first.
  TOnDemand<std::vector<std::unique_ptr<TBuffer>>> FSpareLinks;
  // The results and the outstanding request of the asynchronous look-ups.
  // Most sockets never look a name up: made by the first look-up or the
  // first reading of DnsResultList, and kept from then on.
  struct TLookupState {
    std::string FDnsResult;
    TStringList FDnsResultList;
    HANDLE FLookupRequest = 0;
    // Room for the host entry of an asynchronous look-up, 1025 bytes; made
    // by the first look-up (a reading of DnsResultList does not need it).
    std::unique_ptr<char[]> FHostEntryBuffer;
    // The family-neutral look-up of a name writes an addrinfo chain, which
    // takes more room per address than a host entry: a buffer of its own,
    // made by the first such look-up.
    std::unique_ptr<char[]> FAddrInfoBuffer;
    bool FAddrInfoLookup = false;  // the outstanding name look-up is one
  };
  // The further addresses of the name being connected, tried in order.
  struct TConnectAddrs {
    std::vector<SOCKADDR_INET> Addrs;
    size_t Next = 0;
  };
  // The endpoint, its resolution and the settings that a connection a
  // server has accepted never changes. Made by the first setting (or by
  // Connect, Listen, Accept) and kept; without it everything reads as its
  // default (Proto "tcp", LocalPort "0", the other texts empty, the numbers
  // below).
  struct TEndpointState {
    std::string FHostText;
    std::string FProtoText = "tcp";
    std::string FPortText;
    std::string FLocalPort = "0";
    // The remote endpoint (a listener's local one): IPv4 or IPv6, as
    // FAddrFamily says.
    SOCKADDR_INET FSockAddr = IPv4Any();
    // What the endpoint resolved to (IPv4 TCP again after each close).
    int32_t FAddrFamily = AF_INET;
    int32_t FProtoNumber = 6;
    int32_t FSocketType = SOCK_STREAM;
    int32_t FPortNumber = 0;
    int32_t FLocalPortNumber = 0;
    int32_t FSendLinkSize = kDefaultLinkSize;  // always above 0
    int32_t FListenBacklog = SOMAXCONN;
    int32_t FFlushTimeout = 60;
    int32_t FLingerTimeout = 0;
    // The flags of every send (MSG_OOB for urgent sends).
    int32_t FSendFlagBits = 0;
    SOCKET FAcceptedHandle = 0;
    // Attached by the filter itself (see WSocketStreamFilter.h); not owned.
    TWSocketStreamFilter* FStreamFilter = nullptr;
    std::unique_ptr<TConnectAddrs> FConnectAddrs;
    std::unique_ptr<TLookupState> FLookup;
    TDebugDisplay FDisplaySink;
    // Which endpoint settings were given and resolved since the last close.
    bool FHostGiven = false;
    bool FHostKnown = false;
    bool FPortGiven = false;
    bool FPortKnown = false;
    bool FProtoGiven = true;
    bool FProtoKnown = false;
    bool FLocalPortKnown = false;
    // The last Accept failed for want of descriptors or buffers.
    bool FAcceptOutOfResources = false;
    TSocketLingerOnOff FLingerOnOff = wsLingerOn;
    TSocketFamily FSocketFamily = sfAny;  // kept across closes
    static SOCKADDR_INET IPv4Any() {
      SOCKADDR_INET A{};
      A.Ipv4.sin_family = AF_INET;
      return A;
    }
  };
  std::unique_ptr<TEndpointState> FEndpoint;
  // Receive loops of this socket now running, one inside the other when a
  // handler pumps messages; a notification held back by their bound.
  int32_t FReceiveDepth = 0;
  // The last TryToSend ended in a reported send failure (Flush stops on it).
  bool FSendFailed = false;
  // Winsock refused bytes or took only part of them, and its FD_WRITE has
  // not come since: Send only queues (see SendQueued).
  bool FSendBlocked = false;
  // The send links hold (or held) bytes given to SendSecret.
  bool FSendQueueSecret = false;
  bool FReceiveAgain = false;
};

class TCustomWSocket : public TComponent, protected TWSocketOwnState {
  friend class TWSocketStreamFilter;

 public:
  // Creates the hidden window; touches no Winsock function.
  explicit TCustomWSocket(TComponent* AOwner);
  // Closes an open connection (its events still fire: OnChangeState, and
  // OnSessionClosed unless the owner is being destroyed) and unloads
  // Winsock when this was the last socket component. The close runs in the
  // most derived class's destructor, while the whole object still exists;
  // a class derived from a socket class whose handlers reach its own members
  // calls CloseForDestruction() first in its destructor too.
  ~TCustomWSocket() override;
  const char* ClassName() const override { return "TCustomWSocket"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();

  // ---- properties
  TSocketState State() const { return FState; }
  int32_t LastError() const { return FLastError; }
  // Bytes received through Receive and ReceiveFrom on this connection.
  int32_t ReadCount() const { return FReadCount; }
  // Bytes a Receive can take now (in line mode: the ready line's length).
  int32_t RcvdCount() { return GetRcvdCount(); }
  // Waits pump the socket's own ProcessMessages instead of the application's.
  bool MultiThreaded() const { return FMultiThreaded; }
  void SetMultiThreaded(bool v) { FMultiThreaded = v; }
  // Stored only; no operation reads it.
  int32_t FlushTimeout() const { return FEndpoint ? FEndpoint->FFlushTimeout : 60; }
  void SetFlushTimeout(int32_t v) { Endpoint().FFlushTimeout = v; }
  TSocketLingerOnOff LingerOnOff() const { return FEndpoint ? FEndpoint->FLingerOnOff : wsLingerOn; }
  void SetLingerOnOff(TSocketLingerOnOff v) { Endpoint().FLingerOnOff = v; }
  int32_t LingerTimeout() const { return FEndpoint ? FEndpoint->FLingerTimeout : 0; }
  void SetLingerTimeout(int32_t v) { Endpoint().FLingerTimeout = v; }
  TSocketSendFlags SendFlags() { return GetSendFlags(); }
  void SetSendFlags(TSocketSendFlags v);
  TSocketSendFlags GetSendFlags();
  // Capacity of the send links created from now on; 0 or less means
  // kDefaultLinkSize (1514).
  int32_t SendLinkSize() const { return FEndpoint ? FEndpoint->FSendLinkSize : kDefaultLinkSize; }
  void SetSendLinkSize(int32_t v);
  // Connections the system queues for a TCP listener until Accept takes
  // them: changeable only while closed, kept across closes; 0 or less means
  // the default, the system's largest (SOMAXCONN). Far more than a classic
  // listener's 5: once the queue is full, Linux drops the next connection
  // requests, and those clients wait for their retransmissions (1 s, 3 s,
  // 7 s ...) or give up.
  int32_t ListenBacklog() const { return FEndpoint ? FEndpoint->FListenBacklog : SOMAXCONN; }
  void SetListenBacklog(int32_t v);

  // Endpoint texts: trimmed, changeable only while closed, resolved by
  // Connect or Listen. A close makes Addr and Port unassigned again and puts
  // Proto back to "tcp" and LocalPort to "0": set them before each Connect.
  std::string Addr() const { return GetAddr(); }
  void SetAddr(const std::string& InetAddr);
  std::string GetAddr() const { return HostText(); }
  std::string Port() const { return GetRemotePort(); }
  void SetPort(const std::string& v) { SetRemotePort(v); }
  std::string GetRemotePort() const { return PortText(); }
  virtual void SetRemotePort(const std::string& sPort);
  std::string Proto() const { return GetProto(); }
  std::string GetProto() const { return ProtoText(); }
  virtual void SetProto(const std::string& sProto);
  std::string LocalPort() const { return LocalPortText(); }
  void SetLocalPort(const std::string& sLocalPort);
  // Changeable only while closed; kept across closes. Default sfAny.
  TSocketFamily SocketFamily() const { return FEndpoint ? FEndpoint->FSocketFamily : sfAny; }
  void SetSocketFamily(TSocketFamily Value);
  std::string PeerAddr() { return GetPeerAddr(); }
  std::string PeerPort() { return GetPeerPort(); }
  const std::string& DnsResult() const { return MadeLookup() ? MadeLookup()->FDnsResult : NoText(); }
  TStringList& DnsResultList() { return Lookup().FDnsResultList; }
  SOCKET HSocket() const { return FSocketHandle; }
  HWND Handle() const { return FHiddenWindow; }

  // ---- events (all run on the owning thread, from its message loop)
  TSessionAvailable OnSessionAvailable;
  TSessionConnected OnSessionConnected;
  TSessionClosed OnSessionClosed;
  TChangeState OnChangeState;
  TDataAvailable OnDataAvailable;
  TDataSent OnDataSent;
  TNotifyEvent OnLineTooLong;
  TDnsLookupDone OnDnsLookupDone;
  // When assigned, failures of calls made by the application call it instead
  // of raising, and the call returns its failure value; LastError tells why.
  TNotifyEvent OnError;
  TBgExceptionEvent OnBgException;
  // Connect to a name that has several addresses tries them in order (at
  // most kMaxConnectAddresses); each failure but the last is reported here,
  // the last one by OnSessionConnected (or Connect) as usual.
  TConnectAttemptFailed OnConnectAttemptFailed;
  static constexpr int kMaxConnectAddresses = 16;

  // ---- connection lifecycle
  // Opens a TCP (wsOpened, wsConnecting; OnSessionConnected follows) or UDP
  // connection (wsOpened, wsConnected, OnSessionConnected at once). A host
  // name is resolved synchronously here; DnsLookup is the asynchronous way.
  virtual void Connect();
  // Ends the connection now: state wsClosed, then OnSessionClosed (at most
  // once per connection, when assigned) before Close returns; the endpoint
  // settings go back to their defaults.
  virtual void Close();
  // Like Close, but cancels a look-up, drops the send queue and resets a TCP
  // connection instead of shutting it down in order.
  virtual void Abort();
  // Pumps messages until the send queue has drained, the connection has
  // gone, or a send failure other than a lost connection was reported.
  virtual void Flush();
  // Pumps messages, offering what arrives to OnDataAvailable, until the peer
  // has closed or the connection has ended.
  virtual void WaitForClose();
  // Binds and listens (TCP: wsBound, wsListening; UDP: then wsConnected).
  // Port "0" binds a free port; GetSockName tells which.
  virtual void Listen();
  // Takes the waiting connection (call it from OnSessionAvailable); hand the
  // handle to another component's Dup. When every descriptor is in use it
  // fails with 10024 (WSAEMFILE; 10055 for want of buffers), reported as any
  // failure, and the waiting connections are reset; the listener stays open,
  // also when the report escapes OnSessionAvailable (OnBgException then gets
  // it with CanClose false), and the next connection to come is announced.
  virtual SOCKET Accept();
  // Adopts a connected handle: state wsConnected.
  virtual void Dup(SOCKET NewHSocket);
  virtual void Shutdown(int32_t How);
  // No notification is handled while paused; Resume announces what waits.
  virtual void Pause();
  virtual void Resume();

  // ---- receiving
  // Reads up to BufferSize bytes: the count read (0 when the peer has closed,
  // outside line mode), or -1 with LastError set (WSAEWOULDBLOCK when nothing
  // is waiting). Bytes a layer holds (after the proxy's reply, the line
  // buffer) come before those still in Winsock. In line mode it reads the
  // ready line, in pieces when the buffer is short; while no line is ready
  // and bytes without a line end are held it reads nothing (-1,
  // WSAEWOULDBLOCK): they come as a line once their line end has arrived.
  virtual int32_t Receive(void* Buffer, int32_t BufferSize);
  // Everything RcvdCount announces, as a string (empty when nothing waits).
  virtual std::string ReceiveStr();
  virtual int32_t ReceiveFrom(void* Buffer, int32_t BufferSize, sockaddr_in& From, int32_t& FromLen);
  // Either family: an IPv6 socket's sender is a sockaddr_in6 (an IPv4 one on
  // a dual-stack socket as ::ffff:a.b.c.d), an IPv4 socket's a sockaddr_in.
  int32_t ReceiveFrom(void* Buffer, int32_t BufferSize, sockaddr_storage& From, int32_t& FromLen);
  int32_t PeekData(void* Buffer, int32_t BufferSize);

  // ---- sending
  // Sends what Winsock takes at once (straight from Data when nothing is
  // queued) and queues a copy of the rest, which goes out on FD_WRITE; the
  // caller may reuse its buffer at once. Returns Len (-1 on a failure, reported). Requires
  // wsConnected. OnDataSent never fires from inside Send: when the queue
  // drains it comes later, from the message loop.
  virtual int32_t Send(const void* Data, int32_t Len);
  virtual int32_t SendTo(sockaddr_in Dest, int32_t DestLen, const void* Data, int32_t Len);
  int32_t SendTo(const sockaddr_storage& Dest, int32_t DestLen, const void* Data, int32_t Len);
  virtual int32_t SendStr(const std::string& Str);
  void SendText(const std::string& Str);
  // Send for bytes that must not stay in memory (credentials): the send links
  // that held them are overwritten as soon as the queue has sent them, and
  // before they are dropped, reused or freed (a close drops them).
  int32_t SendSecret(const void* Data, int32_t Len);
  // Queue without sending; the next Send or FD_WRITE sends them.
  void PutDataInSendBuffer(const void* Data, int32_t Len);
  void PutStringInSendBuffer(const std::string& Str);
  // The stream filter attached to this socket (TLS), or nullptr.
  TWSocketStreamFilter* StreamFilter() const { return FEndpoint ? FEndpoint->FStreamFilter : nullptr; }

  // ---- names and endpoints
  // Asynchronous look-ups: OnDnsLookupDone reports the end, DnsResult and
  // DnsResultList hold the result.
  virtual void DnsLookup(const std::string& HostName);
  virtual void ReverseDnsLookup(const std::string& HostAddr);
  virtual void CancelDnsLookup();
  virtual std::string GetPeerAddr();
  virtual std::string GetPeerPort();
  virtual int32_t GetPeerName(sockaddr_in& Name, int32_t NameLen);
  virtual std::string GetXPort();
  // The local address of the live socket (either family), or "error";
  // answers in the states GetXPort answers in.
  virtual std::string GetXAddr();
  virtual int32_t GetSockName(sockaddr_in& saddr, int32_t& saddrlen);
  // Either family (the sockaddr_in forms fail with 10014 on an IPv6 socket).
  int32_t GetPeerName(sockaddr_storage& Name, int32_t NameLen);
  int32_t GetSockName(sockaddr_storage& saddr, int32_t& saddrlen);

  // ---- timers (not used by the component itself)
  virtual bool TimerIsSet(WSATIMEVAL& tvp);
  virtual void TimerClear(WSATIMEVAL& tvp);
  virtual bool TimerCmp(WSATIMEVAL& tvp, WSATIMEVAL& uvp, bool IsEqual);

  // ---- message pump
  // What the waits use: the application's ProcessMessages, or the socket's
  // own when MultiThreaded is set.
  virtual void MessagePump();
  // One message of the thread's queue: false when none was waiting. A quit
  // message is not dispatched; it is remembered.
  bool ProcessMessage();
  void ProcessMessages();
  // The whole loop of a worker thread that owns sockets, until its quit
  // message.
  void MessageLoop();

  // Window procedure of the hidden window (also reached from the class's
  // window procedure); public so that the window class can call it.
  virtual void WndProc(TMessage& MsgRec);

 protected:
  virtual void AssignDefaultValue();
  virtual void InternalClose(bool bShut, uint16_t Error);
  virtual int32_t GetRcvdCount();
  virtual void BindSocket();
  virtual int32_t RealSend(const void* Data, int32_t Len);
  virtual void RaiseExceptionFmt(const std::string& Fmt, std::initializer_list<TFormatArg> Args);
  virtual void RaiseException(const std::string& Msg);
  virtual void HandleBackGroundException(Exception& E);
  virtual bool TriggerDataAvailable(uint16_t Error);
  virtual void TriggerSessionAvailable(uint16_t Error);
  virtual void TriggerSessionConnected(uint16_t Error);
  virtual void TriggerSessionClosed(uint16_t Error);
  virtual void TriggerDataSent(uint16_t Error);
  virtual void TriggerChangeState(TSocketState OldState, TSocketState NewState);
  virtual void TriggerDNSLookupDone(uint16_t Error);
  virtual void TriggerError();
  virtual int32_t DoRecv(void* Buffer, int32_t BufferSize, int32_t Flags);
  // Bytes a layer has taken from Winsock for the application and not handed
  // out yet, which Winsock's own count no longer shows
  // (the SOCKS layer's bytes that came with the final reply, a stream
  // filter's decoded and encoded ones).
  virtual int32_t LayerHeldCount() { return FilterActive() ? StreamFilter()->Waiting() : 0; }
  virtual int32_t DoRecvFrom(SOCKET FHandle, void* Buffer, int32_t BufferSize, int32_t Flags, sockaddr_in& From,
                             int32_t& FromLen);
  void Notification(TComponent* AComponent, TOperation Operation) override;

  void ChangeState(TSocketState NewState);
  // ChangeState for a socket Connect or Listen has just made; see there.
  void ChangeStateOfNewSocket(TSocketState NewState);
  // The guard of every setting that may change only while closed: reports
  // Message and returns false on an open socket.
  bool OnlyWhileClosed(const char* Message);
  void SocketError(const std::string& Sockfunc);
  void TriggerDisplay(const std::string& Msg);
  void WMASyncSelect(TMessage& msg);
  void WMAsyncGetHostByName(TMessage& msg);
  void WMAsyncGetHostByAddr(TMessage& msg);
  void ASyncReceive(uint16_t Error);
  void ReceiveLoop(uint16_t Error);
  bool EndpointSettingsGiven(bool ForListen);
  bool ResolveEndpoint(const std::string& HostText, const std::string& PortText, bool WithLocalPort,
                       const char* Prefix);
  bool BeginLookup(const std::string& Text, const char* TooLongMessage);
  // Resolves HostText into FSockAddr and FAddrFamily (the further addresses
  // of a name into FConnectAddrs, which only Connect uses); throws
  // ESocketException.
  void ResolveHostAddress(const std::string& HostText);
  // A connect attempt failed with Error: tries the name's next addresses.
  // True when one is under way (or a handler ended the attempt); false when
  // none is left, with Error the last attempt's error.
  bool ConnectNextAddress(uint16_t& Error);
  // Opens, selects and connects a stream socket to FSockAddr: 0, or the
  // Winsock error of the step that failed.
  int OpenNextStream();
  int32_t SockAddrLen() const {
    return AddrFamily() == AF_INET6 ? int32_t(sizeof(sockaddr_in6)) : int32_t(sizeof(sockaddr_in));
  }
  virtual void TriggerConnectAttemptFailed(const std::string& Addr, uint16_t Error);
  void TryToSend();
  // TryToSend unless Winsock has refused bytes since its last FD_WRITE.
  void SendQueued();
  // Queues bytes as they go on the wire (past a stream filter).
  void QueueWireBytes(const void* Data, int32_t Len);
  bool QueueHoldsData() const;
  bool SendsDirectly() const;
  // A stream whose bytes go on the wire as they are, one send each, no urgent mark.
  bool PlainStream() const;
  void SendDirectly(const uint8_t* Data, int32_t Len);
  void QueueRest(const uint8_t* Data, int32_t Len);
  void QueueDrained();
  void SendFailed(int Code);
  void DeleteBufferedData();
  void SetLingerOption();
  std::unique_ptr<TBuffer> NewSendLink();
  void RecycleSendLink(std::unique_ptr<TBuffer> Link);
  void WipeSendLinks();
  char* HostEntryBuffer() {
    TLookupState& L = Lookup();
    if (!L.FHostEntryBuffer) L.FHostEntryBuffer = std::make_unique<char[]>(kHostEntryBufferSize);
    return L.FHostEntryBuffer.get();
  }
  // The outstanding look-up's task handle, 0 when none.
  HANDLE LookupRequest() const { return MadeLookup() ? MadeLookup()->FLookupRequest : 0; }
  static const std::string& NoText();
  // The framework has marked this component as being destroyed.
  bool IsBeingDestroyed() const { return (ComponentState() & csDestroying) != 0; }
  // Cancels a look-up and closes an open connection, swallowing failures;
  // called first by every socket class's destructor.
  void CloseForDestruction() noexcept;

  // A stream filter (TLS) has taken over this connection's bytes.
  bool FilterActive() const { return StreamFilter() != nullptr && StreamFilter()->Active(); }

  // ---- fields
  static constexpr int kHostEntryBufferSize = 1025;
  static constexpr int kAddrInfoBufferSize = 8192;
  TLookupState& Lookup() {
    TEndpointState& E = Endpoint();
    if (!E.FLookup) E.FLookup = std::make_unique<TLookupState>();
    return *E.FLookup;
  }
  // The look-ups' state, or null.
  TLookupState* MadeLookup() const { return FEndpoint ? FEndpoint->FLookup.get() : nullptr; }
  // Made by its first link: most sockets of a server send every byte
  // straight from the caller's buffer.
  TOnDemand<std::list<std::unique_ptr<TBuffer>>> FSendQueue;
  HWND FHiddenWindow = 0;
  int32_t FLastError = 0;
  SOCKET FSocketHandle = INVALID_SOCKET;
  TEndpointState& Endpoint() {
    if (!FEndpoint) FEndpoint = std::make_unique<TEndpointState>();
    return *FEndpoint;
  }
  const std::string& HostText() const { return FEndpoint ? FEndpoint->FHostText : NoText(); }
  const std::string& ProtoText() const;
  const std::string& PortText() const { return FEndpoint ? FEndpoint->FPortText : NoText(); }
  const std::string& LocalPortText() const;
  int32_t SendFlagBits() const { return FEndpoint ? FEndpoint->FSendFlagBits : 0; }
  int32_t AddrFamily() const { return FEndpoint ? FEndpoint->FAddrFamily : AF_INET; }
  int32_t ProtoNumber() const { return FEndpoint ? FEndpoint->FProtoNumber : 6; }
  int32_t SocketType() const { return FEndpoint ? FEndpoint->FSocketType : SOCK_STREAM; }
  // The name's further addresses, or null.
  TConnectAddrs* ConnectAddrs() const { return FEndpoint ? FEndpoint->FConnectAddrs.get() : nullptr; }
  // A server keeps thousands of these objects: the numbers and the flags
  // are grouped by size, so that no padding sits between them.
  int32_t FReadCount = 0;
  bool FQueueDrained = true;
  bool FPauseActive = false;
  bool FClosedEventFired = false;
  bool FMultiThreaded = false;
  TSocketState FState = wsClosed;
  bool FQuitSeen = false;
};

// ======================================================================
// Unit-level resolution routines
// ======================================================================

in_addr WSocketResolveHost(const std::string& InAddr);
uint16_t WSocketResolvePort(const std::string& Port, const std::string& Proto);
int32_t WSocketResolveProto(const std::string& aProto);
hostent* WSocketGetHostByName(const std::string& Name);
hostent* WSocketGetHostByAddr(const std::string& Addr);
std::string WSocketResolveIp(const std::string& IpAddr);
std::string LocalHostName();
TStringList& LocalIPList();

// Either family. All addresses of a host text in the system's order: an IPv4
// literal (the rules of WSocketResolveHost), an IPv6 literal with or without
// brackets and with an optional zone ("fe80::1%2"), or a name; Family
// restricts them. Failures raise ESocketException with WSocketResolveHost's
// messages (or "... not an IPv4 address" / "... not an IPv6 address").
std::vector<SOCKADDR_INET> WSocketResolveHostAddrs(const std::string& Host, TSocketFamily Family);
// "::1" or "[::1]" (optionally with a zone): an IPv6 literal.
bool WSocketIsIPv6Literal(const std::string& Host);
// The text of an address: dotted IPv4, or IPv6 without brackets (a zone as
// "%N"); an IPv4-mapped IPv6 address gives its dotted IPv4 form.
std::string WSocketAddrText(const SOCKADDR_INET& Addr);
std::string WSocketAddrText(const sockaddr* Addr, int32_t AddrLen);
// Host and port for a message: "[::1]:110" for an IPv6 literal, else
// "host:110"; just the host when Port is empty.
std::string WSocketHostPortText(const std::string& Host, const std::string& Port);
// Splits "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 literal
// ("::1", "2001:db8::1") is a host without a port. False for text that is
// none of these ("[::1", "[::1]x", "a:b:c" that is no address, "[]").
bool WSocketSplitHostPort(const std::string& Text, std::string& Host, std::string& Port);

// ======================================================================
// SOCKS layer
// ======================================================================

enum TSocksState : uint8_t { socksData, socksNegociateMethods, socksAuthenticate, socksConnect };
enum TSocksAuthentication : uint8_t { socksNoAuthentication, socksAuthenticateUsercode };
enum TSocksAuthState : uint8_t { socksAuthStart, socksAuthSuccess, socksAuthFailure, socksAuthNotRequired };

using TSocksErrorEvent = std::function<void(TObject* Sender, int32_t Error, const std::string& Msg)>;
using TSocksAuthStateEvent = std::function<void(TObject* Sender, TSocksAuthState AuthState)>;

class TCustomSocksWSocket : public TCustomWSocket {
 protected:
  // Read on every receive: kept in the object itself. Declared first, so
  // that they take the room the base class leaves free at its end.
  TSocksState FSocksPhase = socksData;
  bool FSocksServerSet = false;
  int32_t FSocksPendingCount = 0;

 public:
  explicit TCustomSocksWSocket(TComponent* AOwner);
  ~TCustomSocksWSocket() override { CloseForDestruction(); }
  const char* ClassName() const override { return "TCustomSocksWSocket"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();

  // Proxy settings: changeable only while closed, and like Addr and Port
  // they last one connection (a close empties SocksServer and SocksPort and
  // puts SocksLevel back to "5"). An empty SocksServer connects directly.
  std::string SocksLevel() const { return FSocks ? FSocks->FSocksLevel : std::string(1, '5'); }
  // "4", "4A" (or "4a") or "5".
  void SetSocksLevel(const std::string& NewValue);
  std::string SocksServer() const { return FSocks ? FSocks->FSocksServer : std::string(); }
  virtual void SetSocksServer(const std::string& sServer);
  std::string SocksPort() const { return FSocks ? FSocks->FSocksPort : std::string(); }
  virtual void SetSocksPort(const std::string& sPort);
  // Credentials: changeable at any time, kept across closes, read when the
  // requests are built. The user code is the SOCKS 4 user id too.
  std::string SocksUsercode() const { return FSocks ? FSocks->FSocksUsercode : std::string(); }
  void SetSocksUsercode(const std::string& v) { Socks().FSocksUsercode = v; }
  std::string SocksPassword() const { return FSocks ? FSocks->FSocksPassword : std::string(); }
  void SetSocksPassword(const std::string& v) { Socks().FSocksPassword = v; }
  TSocksAuthentication SocksAuthentication() const {
    return FSocks ? FSocks->FSocksAuthentication : socksNoAuthentication;
  }
  void SetSocksAuthentication(TSocksAuthentication v) { Socks().FSocksAuthentication = v; }
  // Bound address and port reported by a SOCKS 5 proxy.
  const std::string& ProxyBoundAddr() const { return FSocks ? FSocks->FProxyBoundAddr : NoText(); }
  const std::string& ProxyBoundPort() const { return FSocks ? FSocks->FProxyBoundPort : NoText(); }

  // A negotiation failed: the code (20001 to 20017, or the Winsock error)
  // and its text; OnSessionConnected with the code and the close follow.
  TSocksErrorEvent OnSocksError;
  // The TCP connection to the proxy is up (or failed); OnSessionConnected
  // fires only when the proxy has connected to the destination.
  TSessionConnected OnSocksConnected;
  TSocksAuthStateEvent OnSocksAuthState;

  // With SocksServer set: connects to the proxy (TCP only), negotiates, then
  // reports OnSessionConnected. Layers above (line mode, the application's
  // reads) see only the bytes after the proxy's final reply.
  void Connect() override;
  // Refused while SocksServer is set.
  void Listen() override;

 protected:
  void AssignDefaultValue() override;
  int32_t GetRcvdCount() override;
  bool TriggerDataAvailable(uint16_t Error) override;
  void TriggerSessionConnected(uint16_t Error) override;
  void TriggerSessionClosed(uint16_t Error) override;
  int32_t DoRecv(void* Buffer, int32_t BufferSize, int32_t Flags) override;
  int32_t LayerHeldCount() override {
    return FSocksPendingCount > 0 ? FSocksPendingCount : TCustomWSocket::LayerHeldCount();
  }
  // The negotiation is running: received bytes are the proxy's, and no layer
  // above may take them.
  bool SocksNegotiating() const { return FSocksPhase != socksData; }

  virtual void TriggerSocksConnected(uint16_t Error);
  virtual void TriggerSocksError(int32_t Error, const std::string& Msg);
  void TriggerSocksAuthState(TSocksAuthState AuthState);
  void SocksDoConnect();
  void SocksDoAuthenticate();
  void DataAvailableError(int32_t ErrCode, const std::string& Msg);
  // Every change of the negotiation phase goes through here.
  void SetSocksPhase(TSocksState NewPhase) { FSocksPhase = NewPhase; }

  // The proxy settings and the negotiation's state. Most sockets never use
  // a proxy, so this is made by the first SOCKS setting (Socks()) and kept
  // from then on; without it every setting reads as its default.
  struct TSocksLayerState {
    std::string FSocksServer;
    std::string FSocksLevel = "5";
    std::string FSocksPort;
    bool FSocksPortSet = false;
    std::string FSocksUsercode;
    std::string FSocksPassword;
    TSocksAuthentication FSocksAuthentication = socksNoAuthentication;
    uint8_t FSocksMethod = 0;
    std::string FProxyBoundAddr;
    std::string FProxyBoundPort;
    uint8_t FSocksReplyBuf[128] = {};
    int32_t FSocksReplyCount = 0;
    int32_t FSocksPendingPos = 0;  // index into FSocksReplyBuf
    // SOCKS 5: the destination goes as this address (type 4 or 1) rather
    // than by name: set by Connect for an IPv6 literal, or for a name when
    // SocketFamily is not sfAny.
    bool FSocksDestResolved = false;
    SOCKADDR_INET FSocksDest{};
  };
  TSocksLayerState& Socks() {
    if (!FSocks) FSocks = std::make_unique<TSocksLayerState>();
    return *FSocks;
  }

  std::unique_ptr<TSocksLayerState> FSocks;

 private:
  // The negotiation: one handler per reply, each reading what has arrived
  // and moving to the next phase when its reply is complete.
  void StartNegotiation();
  bool CollectReply(int32_t UpTo);
  bool OnMethodChoice();
  bool OnAuthVerdict();
  bool OnSocks4Reply();
  bool OnSocks5Reply();
  bool NegotiationDone(int32_t ReplyEnd);
  bool DeliverToApplication(uint16_t Error);
};

// ======================================================================
// Line mode
// ======================================================================

class TCustomLineWSocket : public TCustomSocksWSocket {
 public:
  explicit TCustomLineWSocket(TComponent* AOwner);
  ~TCustomLineWSocket() override;
  const char* ClassName() const override { return "TCustomLineWSocket"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();

  // In line mode OnDataAvailable means a complete line is ready: RcvdCount
  // is its length, line end included, and Receive / ReceiveStr return it.
  // A handler that neither reads the line nor switches line mode off is
  // called again. Switching the mode offers what is buffered again, from the
  // message loop, under the new mode.
  bool LineMode() const { return FLineState && FLineState->FLineMode; }
  virtual void SetLineMode(bool Value);
  // Takes effect with the next received bytes; empty disables line mode.
  std::string LineEnd() const { return FLineState ? FLineState->FLineEnd : std::string("\r\n", 2); }
  void SetLineEnd(const std::string& v);
  // Send every received byte back; with LineEdit, backspace and tab are
  // applied to the received bytes first.
  bool LineEcho() const { return FLineState && FLineState->FLineEcho; }
  void SetLineEcho(bool v);
  bool LineEdit() const { return FLineState && FLineState->FLineEdit; }
  void SetLineEdit(bool v);
  // Bytes line mode holds without a line end before OnLineTooLong fires and
  // they are delivered as a line of their own; 0 means no limit. Default
  // 1 MiB (1048576). A single read never takes more than the limit allows.
  int32_t LineLimit() const { return FLineState ? FLineState->FLineLimit : kDefaultLineLimit; }
  void SetLineLimit(int32_t v);

  // In line mode with a line ready, they take that line.
  int32_t Receive(void* Buffer, int32_t BufferSize) override;
  std::string ReceiveStr() override;

  void WndProc(TMessage& MsgRec) override;

 protected:
  int32_t GetRcvdCount() override;
  bool TriggerDataAvailable(uint16_t Error) override;
  void TriggerSessionClosed(uint16_t Error) override;
  int32_t DoRecv(void* Buffer, int32_t BufferSize, int32_t Flags) override;
  virtual void EditLine(int32_t& Len);
  // Calls OnLineTooLong when assigned.
  virtual void TriggerLineTooLong();
  void WMTriggerDataAvailable(TMessage& msg);
  // Offers the held bytes again under the current mode (message 1044).
  void RedeliverHeldBytes();
  // Hands out every complete line held in the buffer, searching from Start
  // bytes past the first held one; the too-long rule applies to what stays.
  void DeliverBufferedLines(int32_t Start);
  int32_t TakeFromLineBuffer(void* Buffer, int32_t BufferSize, int32_t Flags);
  void ConsumeLineBuffer(int32_t Count);
  void DropStaleLineData();
  bool KeepsForReadLine() const;
  bool OfferReadyLine();
  bool TriggerLineReader(uint16_t Error);
  int32_t ReadIntoLineBuffer();
  void LineBufferDrained();
  bool HoldsBytesOfEndedConnection() const;
  // Empties the held bytes (keeping the block); TakeHeldBytes returns them
  // first, as a synchronous read that times out does.
  void EmptyLineBuffer();
  std::string TakeHeldBytes();
  void FreeLineBuffer();
  void ResumeReception();

  static constexpr int32_t kDefaultLineLimit = 1024 * 1024;
  // Everything line mode and the synchronous reads keep. Most sockets never
  // use either, so this is made by the first use (LineState(): a line-mode
  // setting, ReadLine, a wait) and kept from then on; without it every
  // setting reads as its default and the layer passes everything through.
  struct TLineModeState {
    // Pointers and strings first, flags last: no padding between them.
    char* FLineBuffer = nullptr;
    std::string FLineEnd = std::string("\r\n", 2);
    // A synchronous read in progress: it takes the lines (or raw data) in
    // place of OnDataAvailable.
    std::function<void()> FLineReader;
    // The caller's string of the ReadLine in progress (the synchronous
    // layer's).
    std::string* FReadLineTarget = nullptr;
    int32_t FLineBufferSize = 0;
    int32_t FLineBufferCount = 0;
    int32_t FReadyLineLength = 0;
    int32_t FLineLimit = kDefaultLineLimit;
    int32_t FWaitTimeout = 0;
    int32_t FWaitDeadline = 0;
    // The held bytes start this far into FLineBuffer: delivering a line
    // advances it instead of moving what follows.
    int32_t FLineBufferStart = 0;
    // Handlers of a line in progress (one that pumps messages nests).
    int32_t FLineDelivering = 0;
    // Re-deliveries (message 1044) now running, one inside the other when a
    // handler pumps messages.
    int32_t FRedeliveryDepth = 0;
    // The connection the held bytes came from; they never reach another one.
    SOCKET FLineBufferSocket = INVALID_SOCKET;
    // The connection ReadLine last read from: while no OnDataAvailable handler
    // is assigned, what it receives is kept for the next ReadLine.
    SOCKET FReadLineSocket = INVALID_SOCKET;
    bool FLineMode = false;
    bool FLineArrived = false;
    bool FLineEcho = false;
    bool FLineEdit = false;
    // Some held bytes have not been searched for a line end yet.
    bool FLineRescan = false;
    // A synchronous read has its line: no further line is handed out until
    // it returns (what arrives meanwhile is collected).
    bool FLineHold = false;
    // A read was left in Winsock because the held bytes had no room.
    bool FLineReadStalled = false;
    // A re-delivery held back by the nesting bound: the innermost one
    // running takes another pass (and resumes reception, when asked).
    bool FRedeliverAgain = false;
    bool FResumeAgain = false;
    // A read found no line ready and left Winsock's bytes unread: the
    // message that resumes reception is on its way.
    bool FResumePosted = false;
  };
  TLineModeState& LineState() {
    if (!FLineState) FLineState = std::make_unique<TLineModeState>();
    return *FLineState;
  }
  std::unique_ptr<TLineModeState> FLineState;
};

// ======================================================================
// Synchronous socket and the published classes
// ======================================================================

class TCustomSyncWSocket : public TCustomLineWSocket {
 public:
  explicit TCustomSyncWSocket(TComponent* AOwner);
  ~TCustomSyncWSocket() override { CloseForDestruction(); }
  const char* ClassName() const override { return "TCustomSyncWSocket"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();

  // Clears Done, runs Proc, then WaitUntilReady(Done).
  virtual int32_t Synchronize(TWSocketSyncNextProc Proc, bool& Done);
  // Pumps the thread's messages (handlers of every component of the thread
  // run meanwhile) until Done is set: 0. Returns WSA_WAIT_TIMEOUT_RESULT when
  // the wait's time-out passes or the application or thread is ending.
  virtual int32_t WaitUntilReady(bool& Done);
  // Waits for one line in line mode and returns it with its line end; after
  // a time-out, whatever part of a line has arrived. WaitTime: above 0 in
  // seconds, below 0 in milliseconds (its magnitude), 0 for a minute. Fails
  // with "ReadLine failed: not connected" unless connected, or lines the
  // ended connection received are still held: those come first, in order,
  // the rest without a line end last; so does a read whose connection ends
  // while it waits and leaves nothing for it (never an empty line the peer
  // did not send). While no OnDataAvailable handler is
  // assigned, what a connection ReadLine has read from receives is kept for
  // the next ReadLine (up to LineLimit bytes); a handler assigned later gets
  // it with the next notification or change of LineMode (as lines in line
  // mode). The application's OnDataAvailable is not called while ReadLine
  // waits (it may call ReadLine itself); LineMode is put back when it
  // returns.
  void ReadLine(int32_t WaitTime, std::string& Line);

 protected:
  void InternalDataAvailable(TObject* Sender, uint16_t Error);
};

class TWSocket : public TCustomSyncWSocket {
 public:
  explicit TWSocket(TComponent* AOwner) : TCustomSyncWSocket(AOwner) {}
  ~TWSocket() override { CloseForDestruction(); }
  const char* ClassName() const override { return "TWSocket"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();
};

class TSocksWSocket : public TWSocket {
 public:
  explicit TSocksWSocket(TComponent* AOwner) : TWSocket(AOwner) {}
  ~TSocksWSocket() override { CloseForDestruction(); }
  const char* ClassName() const override { return "TSocksWSocket"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();
};

}  // namespace brelvik
