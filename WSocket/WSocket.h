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
#include "WinApi.h"
#include "Winsock.h"
#include "WSocketWait.h"

namespace brelvik {

// ======================================================================
// Winsock loader and entry points
// ======================================================================

namespace WSocketUnit {
extern const char* const CopyRight;
// Puts TWSocket on the palette page "Brelvik".
void Register();
}  // namespace WSocketUnit

extern std::string WinsockDllName;  // "wsock32.dll"
extern HMODULE WinsockHandle;       // 0 while not loaded
extern WSADATA WinsockStartupData;
extern int32_t LiveSocketCount;

// Types of the entry points, as Windows Sockets 1.1 gives them.
using TWSAStartup = int (*)(uint16_t, WSADATA*);
using TWSACleanup = int (*)();
using TWSASetLastError = void (*)(int);
using TWSAGetLastError = int (*)();
using TWSACancelAsyncRequest = int (*)(HANDLE);
using TWSAAsyncGetHostByName = HANDLE (*)(HWND, UINT, const char*, char*, int);
using TWSAAsyncGetHostByAddr = HANDLE (*)(HWND, UINT, const char*, int, int, char*, int);
using TWSAAsyncSelect = int (*)(SOCKET, HWND, UINT, long);
using TGetServByName = servent* (*)(const char*, const char*);
using TGetProtoByName = protoent* (*)(const char*);
using TGetHostByName = hostent* (*)(const char*);
using TGetHostName = int (*)(char*, int);
using TOpenSocket = SOCKET (*)(int, int, int);
using TShutdown = int (*)(SOCKET, int);
using TSetSockOpt = int (*)(SOCKET, int, int, const char*, int);
using TGetSockOpt = int (*)(SOCKET, int, int, char*, int*);
using TSendTo = int (*)(SOCKET, const char*, int, int, const sockaddr*, int);
using TSend = int (*)(SOCKET, const char*, int, int);
using TRecv = int (*)(SOCKET, char*, int, int);
using TRecvFrom = int (*)(SOCKET, char*, int, int, sockaddr*, int*);
using Tntohs = uint16_t (*)(uint16_t);
using Tntohl = uint32_t (*)(uint32_t);
using TListen = int (*)(SOCKET, int);
using TIoctlSocket = int (*)(SOCKET, long, uint32_t*);
using TInet_ntoa = char* (*)(in_addr);
using TInet_addr = uint32_t (*)(const char*);
using Thtons = uint16_t (*)(uint16_t);
using Thtonl = uint32_t (*)(uint32_t);
using TGetSockName = int (*)(SOCKET, sockaddr*, int*);
using TGetPeerName = int (*)(SOCKET, sockaddr*, int*);
using TConnect = int (*)(SOCKET, const sockaddr*, int);
using TCloseSocket = int (*)(SOCKET);
using TBind = int (*)(SOCKET, const sockaddr*, int);
using TAccept = SOCKET (*)(SOCKET, sockaddr*, int*);

// The cache of resolved entry points, in declaration (and clearing) order.
extern TWSAStartup FWSAStartup;
extern TWSACleanup FWSACleanup;
extern TWSASetLastError FWSASetLastError;
extern TWSAGetLastError FWSAGetLastError;
extern TWSACancelAsyncRequest FWSACancelAsyncRequest;
extern TWSAAsyncGetHostByName FWSAAsyncGetHostByName;
extern TWSAAsyncGetHostByAddr FWSAAsyncGetHostByAddr;
extern TWSAAsyncSelect FWSAAsyncSelect;
extern TGetServByName FGetServByName;
extern TGetProtoByName FGetProtoByName;
extern TGetHostByName FGetHostByName;
extern TGetHostName FGetHostName;
extern TOpenSocket FOpenSocket;
extern TShutdown FShutdown;
extern TSetSockOpt FSetSockOpt;
extern TGetSockOpt FGetSockOpt;
extern TSendTo FSendTo;
extern TSend FSend;
extern TRecv FRecv;
extern TRecvFrom FRecvFrom;
extern Tntohs Fntohs;
extern Tntohl Fntohl;
extern TListen FListen;
extern TIoctlSocket FIoctlSocket;
extern TInet_ntoa FInet_ntoa;
extern TInet_addr FInet_addr;
extern Thtons Fhtons;
extern Thtonl Fhtonl;
extern TGetSockName FGetSockName;
extern TGetPeerName FGetPeerName;
extern TConnect FConnect;
extern TCloseSocket FCloseSocket;
extern TBind FBind;
extern TAccept FAccept;

// Loads and starts the library if needed; returns the entry point's address
// (nullptr for an empty name). Failures raise ESocketException.
void* WSocketGetProc(const std::string& EntryName);
WSADATA WinsockInfo();
void WSocketUnloadWinsock();

int WSocket_WSAStartup(uint16_t wVersionRequired, WSADATA* lpWSAData);
int WSocket_WSACleanup();
void WSocket_WSASetLastError(int iError);
int WSocket_WSAGetLastError();
int WSocket_WSACancelAsyncRequest(HANDLE hAsyncTaskHandle);
HANDLE WSocket_WSAAsyncGetHostByName(HWND hWnd, UINT wMsg, const char* name, char* buf, int buflen);
HANDLE WSocket_WSAAsyncGetHostByAddr(HWND hWnd, UINT wMsg, const char* addr, int len, int Struct,
                                     char* buf, int buflen);
int WSocket_WSAAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, long lEvent);
servent* WSocket_getservbyname(const char* name, const char* proto);
protoent* WSocket_getprotobyname(const char* name);
hostent* WSocket_gethostbyname(const char* name);
int WSocket_gethostname(char* name, int len);
SOCKET WSocket_socket(int af, int Struct, int protocol);
int WSocket_shutdown(SOCKET s, int how);
int WSocket_setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int WSocket_getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int WSocket_sendto(SOCKET s, const char* Buf, int len, int flags, const sockaddr* addrto, int tolen);
int WSocket_send(SOCKET s, const char* Buf, int len, int flags);
int WSocket_recv(SOCKET s, char* Buf, int len, int flags);
int WSocket_recvfrom(SOCKET s, char* Buf, int len, int flags, sockaddr* from, int* fromlen);
uint16_t WSocket_ntohs(uint16_t netshort);
uint32_t WSocket_ntohl(uint32_t netlong);
int WSocket_listen(SOCKET s, int backlog);
int WSocket_ioctlsocket(SOCKET s, long cmd, uint32_t* arg);
char* WSocket_inet_ntoa(in_addr inaddr);
uint32_t WSocket_inet_addr(const char* cp);
uint16_t WSocket_htons(uint16_t hostshort);
uint32_t WSocket_htonl(uint32_t hostlong);
int WSocket_getsockname(SOCKET s, sockaddr* name, int* namelen);
int WSocket_getpeername(SOCKET s, sockaddr* name, int* namelen);
int WSocket_connect(SOCKET s, const sockaddr* name, int namelen);
int WSocket_closesocket(SOCKET s);
int WSocket_bind(SOCKET s, const sockaddr* addr, int namelen);
SOCKET WSocket_accept(SOCKET s, sockaddr* addr, int* addrlen);

// Helpers of the resolution routines.
bool IsDecimalDigit(char Ch);
int32_t ParseDecimal(const std::string& S);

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

// Window messages of the socket's hidden window.
inline constexpr UINT WM_ASYNCSELECT = WM_USER + 1;          // 1025
inline constexpr UINT WM_ASYNCGETHOSTBYNAME = WM_USER + 2;   // 1026
inline constexpr UINT WM_ASYNCGETHOSTBYADDR = WM_USER + 3;   // 1027
inline constexpr UINT WM_TRIGGER_DATA_AVAILABLE = WM_USER + 20;  // 1044, line mode

// Result of a synchronous wait that timed out or was ended.
inline constexpr int32_t WSA_WAIT_TIMEOUT_RESULT = 12001;

// ======================================================================
// TCustomWSocket
// ======================================================================

class TCustomWSocket : public TComponent {
 public:
  explicit TCustomWSocket(TComponent* AOwner);
  ~TCustomWSocket() override;
  const char* ClassName() const override { return "TCustomWSocket"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();

  // ---- properties
  TSocketState State() const { return FState; }
  int32_t LastError() const { return FLastError; }
  int32_t ReadCount() const { return FReadCount; }
  int32_t RcvdCount() { return GetRcvdCount(); }
  bool MultiThreaded() const { return FMultiThreaded; }
  void SetMultiThreaded(bool v) { FMultiThreaded = v; }
  int32_t FlushTimeout() const { return FFlushTimeout; }
  void SetFlushTimeout(int32_t v) { FFlushTimeout = v; }
  TSocketLingerOnOff LingerOnOff() const { return FLingerOnOff; }
  void SetLingerOnOff(TSocketLingerOnOff v) { FLingerOnOff = v; }
  int32_t LingerTimeout() const { return FLingerTimeout; }
  void SetLingerTimeout(int32_t v) { FLingerTimeout = v; }
  TSocketSendFlags SendFlags() { return GetSendFlags(); }
  void SetSendFlags(TSocketSendFlags v);
  TSocketSendFlags GetSendFlags();
  // Capacity of the send links created from now on; 0 or less means 1514.
  int32_t SendLinkSize() const { return FSendLinkSize; }
  void SetSendLinkSize(int32_t v);

  std::string Addr() const { return GetAddr(); }
  void SetAddr(const std::string& InetAddr);
  std::string GetAddr() const { return FHostText; }
  std::string Port() const { return GetRemotePort(); }
  void SetPort(const std::string& v) { SetRemotePort(v); }
  std::string GetRemotePort() const { return FPortText; }
  virtual void SetRemotePort(const std::string& sPort);
  std::string Proto() const { return GetProto(); }
  std::string GetProto() const { return FProtoText; }
  virtual void SetProto(const std::string& sProto);
  std::string LocalPort() const { return FLocalPort; }
  void SetLocalPort(const std::string& sLocalPort);
  std::string PeerAddr() { return GetPeerAddr(); }
  std::string PeerPort() { return GetPeerPort(); }
  const std::string& DnsResult() const { return FDnsResult; }
  TStringList& DnsResultList() { return *FDnsResultList; }
  SOCKET HSocket() const { return FSocketHandle; }
  HWND Handle() const { return FHiddenWindow; }

  // ---- events
  TSessionAvailable OnSessionAvailable;
  TSessionConnected OnSessionConnected;
  TSessionClosed OnSessionClosed;
  TChangeState OnChangeState;
  TDataAvailable OnDataAvailable;
  TDataSent OnDataSent;
  TNotifyEvent OnLineTooLong;
  TDnsLookupDone OnDnsLookupDone;
  TNotifyEvent OnError;
  TBgExceptionEvent OnBgException;

  // ---- connection lifecycle
  virtual void Connect();
  virtual void Close();
  virtual void Abort();
  virtual void Flush();
  virtual void WaitForClose();
  virtual void Listen();
  virtual SOCKET Accept();
  virtual void Dup(SOCKET NewHSocket);
  virtual void Shutdown(int32_t How);
  virtual void Pause();
  virtual void Resume();

  // ---- receiving
  virtual int32_t Receive(void* Buffer, int32_t BufferSize);
  virtual std::string ReceiveStr();
  virtual int32_t ReceiveFrom(void* Buffer, int32_t BufferSize, sockaddr_in& From, int32_t& FromLen);
  int32_t PeekData(void* Buffer, int32_t BufferSize);

  // ---- sending
  virtual int32_t Send(const void* Data, int32_t Len);
  virtual int32_t SendTo(sockaddr_in Dest, int32_t DestLen, const void* Data, int32_t Len);
  virtual int32_t SendStr(const std::string& Str);
  void SendText(const std::string& Str);
  void PutDataInSendBuffer(const void* Data, int32_t Len);
  void PutStringInSendBuffer(const std::string& Str);

  // ---- names and endpoints
  virtual void DnsLookup(const std::string& HostName);
  virtual void ReverseDnsLookup(const std::string& HostAddr);
  virtual void CancelDnsLookup();
  virtual std::string GetPeerAddr();
  virtual std::string GetPeerPort();
  virtual int32_t GetPeerName(sockaddr_in& Name, int32_t NameLen);
  virtual std::string GetXPort();
  virtual int32_t GetSockName(sockaddr_in& saddr, int32_t& saddrlen);

  // ---- timers (not used by the component itself)
  virtual bool TimerIsSet(WSATIMEVAL& tvp);
  virtual void TimerClear(WSATIMEVAL& tvp);
  virtual bool TimerCmp(WSATIMEVAL& tvp, WSATIMEVAL& uvp, bool IsEqual);

  // ---- message pump
  virtual void MessagePump();
  bool ProcessMessage();
  void ProcessMessages();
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
  virtual int32_t DoRecvFrom(SOCKET FHandle, void* Buffer, int32_t BufferSize, int32_t Flags,
                             sockaddr_in& From, int32_t& FromLen);
  void Notification(TComponent* AComponent, TOperation Operation) override;

  void ChangeState(TSocketState NewState);
  void SocketError(const std::string& Sockfunc);
  void TriggerDisplay(const std::string& Msg);
  void WMASyncSelect(TMessage& msg);
  void WMAsyncGetHostByName(TMessage& msg);
  void WMAsyncGetHostByAddr(TMessage& msg);
  void ASyncReceive(uint16_t Error);
  bool ResolveEndpoint(bool WithLocalPort, const char* Prefix);
  bool BeginLookup(const std::string& Text, const char* TooLongMessage);
  void TryToSend();
  void DeleteBufferedData();
  void SetLingerOption();
  // The framework has marked this component as being destroyed.
  bool IsBeingDestroyed() const { return (ComponentState() & csDestroying) != 0; }

  // ---- fields
  std::string FDnsResult;
  std::unique_ptr<TStringList> FDnsResultList;
  SOCKET FAcceptedHandle = 0;
  std::list<std::unique_ptr<TBuffer>> FSendQueue;
  // Drained links kept for the next ones (at most 64 KiB of them), so that
  // streaming does not allocate a link per 1514 bytes.
  std::vector<std::unique_ptr<TBuffer>> FSpareLinks;
  std::unique_ptr<TBuffer> NewSendLink();
  void RecycleSendLink(std::unique_ptr<TBuffer> Link);
  int32_t FSendLinkSize = 1514;
  int32_t FSendFlagBits = 0;
  int32_t FLastError = 0;
  HWND FHiddenWindow = 0;
  // Room for the host entry of an asynchronous look-up, 1025 bytes; made by
  // the first look-up and kept, so that a socket that never looks up a name
  // does not carry it.
  static constexpr int kHostEntryBufferSize = 1025;
  std::unique_ptr<char[]> FHostEntryBuffer;
  char* HostEntryBuffer() {
    if (!FHostEntryBuffer) FHostEntryBuffer = std::make_unique<char[]>(kHostEntryBufferSize);
    return FHostEntryBuffer.get();
  }
  HANDLE FLookupRequest = 0;
  SOCKET FSocketHandle = INVALID_SOCKET;
  std::string FHostText;
  bool FHostKnown = false;
  int32_t FAddrFamily = AF_INET;
  bool FHostGiven = false;
  int32_t FProtoNumber = 6;
  bool FProtoGiven = true;
  bool FProtoKnown = false;
  bool FLocalPortKnown = false;
  std::string FProtoText = "tcp";
  std::string FPortText;
  bool FPortGiven = false;
  bool FPortKnown = false;
  int32_t FPortNumber = 0;
  std::string FLocalPort = "0";
  int32_t FLocalPortNumber = 0;
  int32_t FSocketType = SOCK_STREAM;
  TSocketLingerOnOff FLingerOnOff = wsLingerOn;
  int32_t FLingerTimeout = 0;
  bool FQueueDrained = true;
  // The last TryToSend ended in a reported send failure (Flush stops on it).
  bool FSendFailed = false;
  int32_t FReadCount = 0;
  bool FPauseActive = false;
  bool FClosedEventFired = false;
  int32_t FFlushTimeout = 60;
  bool FMultiThreaded = false;
  TSocketState FState = wsClosed;
  bool FQuitSeen = false;
  TDebugDisplay FDisplaySink;
  sockaddr_in FSockAddr{};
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

// ======================================================================
// SOCKS layer
// ======================================================================

enum TSocksState : uint8_t { socksData, socksNegociateMethods, socksAuthenticate, socksConnect };
enum TSocksAuthentication : uint8_t { socksNoAuthentication, socksAuthenticateUsercode };
enum TSocksAuthState : uint8_t { socksAuthStart, socksAuthSuccess, socksAuthFailure, socksAuthNotRequired };

using TSocksErrorEvent = std::function<void(TObject* Sender, int32_t Error, const std::string& Msg)>;
using TSocksAuthStateEvent = std::function<void(TObject* Sender, TSocksAuthState AuthState)>;

class TCustomSocksWSocket : public TCustomWSocket {
 public:
  explicit TCustomSocksWSocket(TComponent* AOwner);
  const char* ClassName() const override { return "TCustomSocksWSocket"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();

  std::string SocksLevel() const { return FSocksLevel; }
  void SetSocksLevel(const std::string& NewValue);
  std::string SocksServer() const { return FSocksServer; }
  virtual void SetSocksServer(const std::string& sServer);
  std::string SocksPort() const { return FSocksPort; }
  virtual void SetSocksPort(const std::string& sPort);
  std::string SocksUsercode() const { return FSocksUsercode; }
  void SetSocksUsercode(const std::string& v) { FSocksUsercode = v; }
  std::string SocksPassword() const { return FSocksPassword; }
  void SetSocksPassword(const std::string& v) { FSocksPassword = v; }
  TSocksAuthentication SocksAuthentication() const { return FSocksAuthentication; }
  void SetSocksAuthentication(TSocksAuthentication v) { FSocksAuthentication = v; }
  // Bound address and port reported by a SOCKS 5 proxy.
  const std::string& ProxyBoundAddr() const { return FProxyBoundAddr; }
  const std::string& ProxyBoundPort() const { return FProxyBoundPort; }

  TSocksErrorEvent OnSocksError;
  TSessionConnected OnSocksConnected;
  TSocksAuthStateEvent OnSocksAuthState;

  void Connect() override;
  void Listen() override;

 protected:
  void AssignDefaultValue() override;
  int32_t GetRcvdCount() override;
  bool TriggerDataAvailable(uint16_t Error) override;
  void TriggerSessionConnected(uint16_t Error) override;
  void TriggerSessionClosed(uint16_t Error) override;
  int32_t DoRecv(void* Buffer, int32_t BufferSize, int32_t Flags) override;

  virtual void TriggerSocksConnected(uint16_t Error);
  virtual void TriggerSocksError(int32_t Error, const std::string& Msg);
  void TriggerSocksAuthState(TSocksAuthState AuthState);
  void SocksDoConnect();
  void SocksDoAuthenticate();
  void DataAvailableError(int32_t ErrCode, const std::string& Msg);

  TSocksState FSocksPhase = socksData;
  std::string FSocksServer;
  std::string FSocksLevel = "5";
  std::string FSocksPort;
  bool FSocksPortSet = false;
  bool FSocksServerSet = false;
  std::string FSocksUsercode;
  std::string FSocksPassword;
  TSocksAuthentication FSocksAuthentication = socksNoAuthentication;
  uint8_t FSocksMethod = 0;
  std::string FProxyBoundAddr;
  std::string FProxyBoundPort;
  uint8_t FSocksReplyBuf[128] = {};
  int32_t FSocksReplyCount = 0;
  int32_t FSocksPendingCount = 0;
  int32_t FSocksPendingPos = 0;  // index into FSocksReplyBuf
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

  bool LineMode() const { return FLineMode; }
  virtual void SetLineMode(bool Value);
  std::string LineEnd() const { return FLineEnd; }
  void SetLineEnd(const std::string& v) { FLineEnd = v; }
  bool LineEcho() const { return FLineEcho; }
  void SetLineEcho(bool v) { FLineEcho = v; }
  bool LineEdit() const { return FLineEdit; }
  void SetLineEdit(bool v) { FLineEdit = v; }
  // Bytes line mode holds without a line end before OnLineTooLong fires and
  // they are delivered as a line of their own; 0 means no limit. Default
  // 1 MiB (1048576). A single read never takes more than the limit allows.
  int32_t LineLimit() const { return FLineLimit; }
  void SetLineLimit(int32_t v) { FLineLimit = v; }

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
  // Hands out every complete line held in the buffer, searching from Start
  // bytes past the first held one; the too-long rule applies to what stays.
  void DeliverBufferedLines(int32_t Start);

  char* FLineBuffer = nullptr;
  int32_t FLineBufferSize = 0;
  int32_t FLineBufferCount = 0;
  std::string FLineEnd = "\r\n";
  bool FLineMode = false;
  int32_t FReadyLineLength = 0;
  bool FLineArrived = false;
  bool FLineEcho = false;
  bool FLineEdit = false;
  int32_t FLineLimit = 1024 * 1024;
  int32_t FWaitTimeout = 0;
  int32_t FWaitDeadline = 0;
  // The held bytes start this far into FLineBuffer: delivering a line
  // advances it instead of moving what follows.
  int32_t FLineBufferStart = 0;
  // The connection the held bytes came from; they never reach another one.
  SOCKET FLineBufferSocket = INVALID_SOCKET;
  // Some held bytes have not been searched for a line end yet.
  bool FLineRescan = false;
  // A synchronous read has its line: no further line is handed out and
  // nothing more is read until it returns.
  bool FLineHold = false;

  int32_t TakeFromLineBuffer(void* Buffer, int32_t BufferSize, int32_t Flags);
  void ConsumeLineBuffer(int32_t Count);
  void DropStaleLineData();
  // Empties the held bytes (keeping the block); TakeHeldBytes returns them
  // first, as a synchronous read that times out does.
  void EmptyLineBuffer();
  std::string TakeHeldBytes();
  void FreeLineBuffer();
  void ResumeReception();
};

// ======================================================================
// Synchronous socket and the published classes
// ======================================================================

class TCustomSyncWSocket : public TCustomLineWSocket {
 public:
  explicit TCustomSyncWSocket(TComponent* AOwner);
  const char* ClassName() const override { return "TCustomSyncWSocket"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();

  virtual int32_t Synchronize(TWSocketSyncNextProc Proc, bool& Done);
  virtual int32_t WaitUntilReady(bool& Done);
  void ReadLine(int32_t WaitTime, std::string& Line);

 protected:
  void InternalDataAvailable(TObject* Sender, uint16_t Error);
  std::string* FReadLineTarget = nullptr;
};

class TWSocket : public TCustomSyncWSocket {
 public:
  explicit TWSocket(TComponent* AOwner) : TCustomSyncWSocket(AOwner) {}
  const char* ClassName() const override { return "TWSocket"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();
};

class TSocksWSocket : public TWSocket {
 public:
  explicit TSocksWSocket(TComponent* AOwner) : TWSocket(AOwner) {}
  const char* ClassName() const override { return "TSocksWSocket"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();
};

}  // namespace brelvik
