// The POP3 client's engine and the published asynchronous client:
//   TCustomPop3Cli (engine, commands, high-level requests) -> TPop3Cli
//   (published). Programs include Pop3Prot.h, the unit's header, which
// brings this one, the blocking client (Pop3Sync.h) and the wait any client
// can use (Pop3Wait.h).
// A client owns one TWSocket and one hidden window of its own. Every request
// returns at once; its end is reported by OnRequestDone, which is always
// delivered later through the thread's message queue (message 1025 to the
// client's window), never from inside a network notification.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "Framework.h"
#include "WSocket.h"
#include "WinApi.h"

namespace brelvik {

// ======================================================================
// Types of the unit
// ======================================================================

// Engine state.
enum TPop3State : uint8_t {
  pop3Ready,
  pop3DnsLookup,
  pop3Connecting,
  pop3Connected,
  pop3InternalReady,
  pop3WaitingBanner,
  pop3WaitingResponse,
  pop3Abort
};

// POP3 session state.
enum TPop3ProtocolState : uint8_t { pop3Disconnected, pop3WaitingUser, pop3WaitingPass, pop3Transaction };

// Kind of request reported by OnRequestDone.
enum TPop3Request : uint8_t {
  pop3Connect,
  pop3User,
  pop3Pass,
  pop3RPop,
  pop3Quit,
  pop3Stat,
  pop3List,
  pop3Retr,
  pop3Top,
  pop3Dele,
  pop3Noop,
  pop3Last,
  pop3RSet,
  pop3Uidl,
  pop3APop,
  pop3Open,
  pop3Custom
};

// Steps of a high-level request (HighLevelAsync). They run in a fixed order
// that is not the order of this enumeration.
enum TPop3Fct : uint8_t {
  pop3FctNone,
  pop3FctConnect,
  pop3FctUser,
  pop3FctPass,
  pop3FctRPop,
  pop3FctQuit,
  pop3FctAPop,
  pop3FctStat,
  pop3FctList,
  pop3FctUidl,
  pop3FctRetr,
  pop3FctTop,
  pop3FctDele,
  pop3FctNoop,
  pop3FctRSet,
  pop3FctLast
};

// Set of TPop3Fct: bit n stands for the value of ordinal n.
class TPop3FctSet {
 public:
  constexpr TPop3FctSet() = default;
  constexpr TPop3FctSet(std::initializer_list<TPop3Fct> Fcts) {
    for (TPop3Fct F : Fcts) FMask = uint16_t(FMask | Bit(F));
  }
  static constexpr TPop3FctSet FromMask(uint16_t Mask) {
    TPop3FctSet S;
    S.FMask = Mask;
    return S;
  }
  constexpr uint16_t Mask() const { return FMask; }
  constexpr bool Contains(TPop3Fct F) const { return (FMask & Bit(F)) != 0; }
  constexpr bool Empty() const { return FMask == 0; }
  constexpr void Include(TPop3Fct F) { FMask = uint16_t(FMask | Bit(F)); }
  constexpr void Exclude(TPop3Fct F) { FMask = uint16_t(FMask & ~Bit(F)); }
  constexpr void Clear() { FMask = 0; }
  friend constexpr TPop3FctSet operator+(TPop3FctSet A, TPop3FctSet B) { return FromMask(uint16_t(A.FMask | B.FMask)); }
  friend constexpr TPop3FctSet operator-(TPop3FctSet A, TPop3FctSet B) {
    return FromMask(uint16_t(A.FMask & ~B.FMask));
  }
  friend constexpr TPop3FctSet operator*(TPop3FctSet A, TPop3FctSet B) { return FromMask(uint16_t(A.FMask & B.FMask)); }
  friend constexpr bool operator==(TPop3FctSet A, TPop3FctSet B) { return A.FMask == B.FMask; }

 private:
  static constexpr uint16_t Bit(TPop3Fct F) { return uint16_t(1u << (unsigned(F) & 15u)); }
  uint16_t FMask = 0;
};

using TPop3Display = std::function<void(TObject* Sender, const std::string& Msg)>;
using TPop3RequestDone = std::function<void(TObject* Sender, TPop3Request RqType, uint16_t Error)>;
// A continuation (unassigned when empty).
using TPop3NextProc = std::function<void()>;
// A line parser; its result says whether the line held what it looked for.
using TPop3Method = std::function<bool()>;

class Pop3Exception : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "Pop3Exception"; }
};

// Results of requests (the Error of OnRequestDone, the verdict of a reply):
// 0 is success; a failed look-up or connection gives its Winsock code.
// A negative reply (and a request that failed locally).
inline constexpr int32_t kPop3NegativeReply = 500;
// A high-level request ended by Abort, or a blocking request timed out.
inline constexpr int32_t kPop3Aborted = 426;
// A request cut off by the connection closing (Winsock's "interrupted").
inline constexpr uint16_t kPop3ConnectionLost = WSAEINTR;  // 10004

// Request-done message of the client's hidden window.
inline constexpr UINT WM_POP3_REQUEST_DONE = WM_USER + 1;  // 1025

// ======================================================================
// TCustomPop3Cli
// ======================================================================

class TPop3ClientPart;
class TSyncPop3Cli;
struct TPop3WaitOptions;
struct TPop3WaitResult;

class TCustomPop3Cli : public TComponent {
 public:
  explicit TCustomPop3Cli(TComponent* AOwner);
  ~TCustomPop3Cli() override;
  const char* ClassName() const override { return "TCustomPop3Cli"; }

  // ---- properties
  std::string Host() const { return FHost; }
  void SetHost(const std::string& v) { FHost = v; }
  std::string Port() const { return FPort; }
  void SetPort(const std::string& v) { FPort = v; }
  std::string UserName() const { return FUserName; }
  void SetUserName(const std::string& v) { FUserName = v; }
  std::string PassWord() const { return FPassWord; }
  void SetPassWord(const std::string& v) { FPassWord = v; }
  std::string ErrorMessage() const { return FErrorMessage; }
  // By reference: line events read it once per line.
  const std::string& LastResponse() const { return FLastResponse; }
  TPop3ProtocolState ProtocolState() const { return FProtocolState; }
  int32_t MsgCount() const { return FMsgCount; }
  int32_t MsgSize() const { return FMsgSize; }
  int32_t MsgLines() const { return FMsgLines; }
  void SetMsgLines(int32_t v) { FMsgLines = v; }
  int32_t MsgNum() const { return FMsgNum; }
  void SetMsgNum(int32_t v) { FMsgNum = v; }
  std::string MsgUidl() const { return FMsgUidl; }
  // The client's own tag, separate from the component's.
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t v) { FTag = v; }
  // The engine state (OnStateChange carries none).
  TPop3State State() const { return FEngineState; }
  // Longest reply line accepted, in bytes without its CR LF; 0 means no
  // limit. Default 1 MiB. A longer line fails the pending request and drops
  // the connection, whose framing is then lost.
  int32_t LineLimit() const { return FOwn.FLineLimit; }
  void SetLineLimit(int32_t v) { FOwn.FLineLimit = v < 0 ? 0 : v; }
  // Lines of a message text (RETR, TOP) longer than LineLimit: false (the
  // default) fails them like any reply line; true hands them on byte for
  // byte through OnMessageLine in pieces of at most LineLimit + 4 KiB, every
  // piece but the line's last with LineContinues() true (OnResponse sees the
  // same pieces). The dot-unstuffing and the end test apply to a line's
  // start only. Status lines and listings keep the limit either way.
  bool SplitLongLines() const { return FOwn.FSplitLongLines; }
  void SetSplitLongLines(bool v) { FOwn.FSplitLongLines = v; }
  // During OnMessageLine: LastResponse is a piece of a longer line whose
  // end comes in a later OnMessageLine.
  bool LineContinues() const { return FOwn.FLineContinues; }
  // The last session was dropped because a reply line went past LineLimit
  // (cleared by Connect).
  bool LineLimitExceeded() const { return FOwn.FLineLimitExceeded; }
  // The owned socket (for its SOCKS settings, for instance).
  TWSocket* CtrlSocket() const { return FOwnedSocket; }

  // ---- virtual operations, in slot order
  // Window procedure of the client's hidden window.
  virtual void WndProc(TMessage& MsgRec);

 protected:
  virtual void TriggerSessionConnected(uint16_t Error);
  virtual void TriggerResponse(const std::string& Msg);
  virtual void TriggerStateChange();
  virtual void TriggerRequestDone(uint16_t Error);

 public:
  virtual void Connect();
  virtual void Open();
  virtual void User();
  virtual void Pass();
  virtual void RPop();
  virtual void APop();
  virtual void Quit();
  virtual void Stat();
  virtual void List();
  virtual void Retr();
  virtual void Top();
  virtual void Dele();
  virtual void Noop();
  virtual void Last();
  virtual void RSet();
  virtual void Uidl();
  virtual void Abort();

  // ---- high-level requests
  // Runs the steps one after the other as one request reported as RqType.
  void HighLevelAsync(TPop3Request RqType, TPop3FctSet Fcts);

  // ---- events
  TPop3Display OnDisplay;
  TNotifyEvent OnMessageBegin;
  TNotifyEvent OnMessageEnd;
  TNotifyEvent OnMessageLine;
  TNotifyEvent OnListBegin;
  TNotifyEvent OnListEnd;
  TNotifyEvent OnListLine;
  TNotifyEvent OnUidlBegin;
  TNotifyEvent OnUidlEnd;
  TNotifyEvent OnUidlLine;
  TNotifyEvent OnStateChange;
  TPop3RequestDone OnRequestDone;
  TPop3Display OnResponse;
  TSessionConnected OnSessionConnected;
  TSessionClosed OnSessionClosed;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

  // ---- engine
  void CheckReady();
  void StateChange(TPop3State NewState);
  void ExecAsync(TPop3Request RqType, const std::string& Cmd, TPop3ProtocolState NextState, TPop3NextProc DoneAsync);
  void StartTransaction(const std::string& OpCode, const std::string& Params, TPop3Request RqType,
                        TPop3ProtocolState NextState, TPop3NextProc DoneTransaction);
  void StartMultiLine(TNotifyEvent aOnBegin, TNotifyEvent aOnLine, TNotifyEvent aOnEnd, TPop3Method aProcess);
  void SendCommand(const std::string& Cmd);
  bool OkResponse();
  void SetErrorMessage();
  void ClearErrorMessage();
  void Display(const std::string& Msg);
  // Sets up the socket for Addr and connects (the step after the look-up).
  void ConnectToAddress(const std::string& Addr);
  // The first entry of DnsResultList from From on that the socket can reach
  // (no IPv6 one through SOCKS 4 or 4A); its Count() when there is none.
  int32_t NextUsableAddress(int32_t From);
  void DisplayLastResponse();
  void TriggerDisplay(const std::string& Msg);
  void TriggerSessionClosed(uint16_t Error);
  void WMPop3RequestDone(TMessage& Msg);
  void NextExecAsync();
  void GetALine();
  // FNext while the lines of a multi-line reply come: known by its type, so
  // that each line is taken without copying FNext first.
  struct TLineReader {
    TCustomPop3Cli* Client;
    void operator()() const { Client->GetALine(); }
  };
  void DoHighLevelAsync();

  // ---- handlers installed on the owned socket
  void WSocketDnsLookupDone(TObject* Sender, uint16_t Error);
  void WSocketSessionConnected(TObject* Sender, uint16_t Error);
  void WSocketDataAvailable(TObject* Sender, uint16_t Error);
  void WSocketSessionClosed(TObject* Sender, uint16_t Error);

  // ---- done handlers and parsers of the commands
  void StatDone();
  void ListSingleDone();
  void ListAllDone();
  void UidlSingleDone();
  void UidlAllDone();
  void RetrDone();
  void LastDone();
  bool ExtractNumbers(int32_t& N1, int32_t& N2);
  bool ExtractUidl(int32_t& N1, std::string& N2);
  bool ProcessList();
  bool ProcessUidl();

  // The TCP session is established and has not closed.
  bool Connected() const { return FSessionOpen; }

  // ---- fields
  TWSocket* FOwnedSocket = nullptr;
  HWND FNotifyWindow = 0;
  TPop3State FEngineState = pop3Ready;
  TPop3ProtocolState FPendingProtocolState = pop3Disconnected;
  TPop3ProtocolState FProtocolState = pop3Disconnected;
  bool FSessionOpen = false;
  // The DnsResultList entry being connected: a name's next address is
  // tried when one fails (at most TCustomWSocket::kMaxConnectAddresses).
  int32_t FDnsAddressIndex = 0;
  TPop3Request FCurrentRequest = pop3Connect;
  bool FCompleted = false;
  int32_t FRxCount = 0;
  int32_t FOutcome = 0;
  int32_t FReplyVerdict = 0;
  // Size of FRxBuffer; one byte always stays free for the 0 after the held
  // bytes.
  static constexpr int32_t kRxBufferSize = 4096;
  char FRxBuffer[kRxBufferSize] = {};
  TPop3NextProc FNext;
  TPop3FctSet FPendingSteps;
  TPop3Fct FLastStep = pop3FctNone;
  int32_t FSequenceResult = 0;
  bool FSequenceActive = false;
  TPop3NextProc FStepDone;
  TPop3NextProc FReplyHandler;
  TNotifyEvent FBodyLineEvent;
  TNotifyEvent FBodyEndEvent;
  TPop3Method FBodyLineParser;
  std::string FHost;
  std::string FPort = "pop3";
  std::string FUserName;
  std::string FPassWord;
  std::string FLastResponse;
  std::string FErrorMessage;
  std::string FApopStamp;
  int32_t FMsgCount = 0;
  int32_t FMsgSize = 0;
  int32_t FMsgNum = 0;
  std::string FMsgUidl;
  int32_t FMsgLines = 0;
  int32_t FTag = 0;

  // Tells the parts that the client is going (Client() is nullptr for them
  // from now on) and forgets them. The destructor does it; a class that
  // holds parts as members calls it first in its own destructor, so that the
  // parts' destruction finds nothing to act on.
  void DetachParts() noexcept;

 private:
  // What HoldLineStart did with held bytes that have no line end yet.
  enum TRxHeld : uint8_t { rxWaitForMore, rxPieceTaken, rxLineFailed };
  void CompactRxBuffer();
  bool ReadAndCutLines(uint16_t Error);
  bool ReceiveIntoRxBuffer(bool& FilledRoom);
  TRxHeld HoldLineStart(const char* Held);
  bool TakeCompleteLine(const char* Held, int32_t LineLen);
  bool SplittingLine() const;
  void TakePiece(const char* Held, int32_t Len);
  bool DispatchLine(uint16_t Error);
  bool TakeGreeting(uint16_t Error);
  void FailLongLine();
  void RunStep(TPop3Fct Step);
  const std::string& CheckedParam(const char* What, const std::string& Value);
  void SecretCommand(TPop3Request RqType, const char* Word, TPop3Fct Step);
  bool PartTakesCompletion(uint16_t Error);

  // ---- the client's own state, beyond the classic fields above
  struct TOwnState {
    // Receive side beyond the fixed buffer. The held bytes start FRxStart
    // bytes into FRxBuffer: taking a line advances it, and what is left
    // moves to the front only before the next read.
    int32_t FRxStart = 0;
    // Held bytes already searched for a line end (no CR LF starts there).
    int32_t FRxScanned = 0;
    // The start of a line longer than the buffer, moved out of it.
    std::string FLongLine;
    int32_t FLineLimit = 1024 * 1024;
    bool FSplitLongLines = false;
    bool FLineLimitExceeded = false;
    // A message text is being read (RETR, TOP), so a long line may be split.
    bool FMessageText = false;
    // The text in FLastResponse is a piece; the rest of its line follows.
    bool FLineContinues = false;
    // A piece of the line being read has been handed on already.
    bool FInsideLine = false;

    // Sequencer. The step now being started is the first of its sequence:
    // an exception from it goes to the caller of HighLevelAsync.
    bool FStartingSequence = false;
    // The connection closed while a step of the sequence was pending.
    bool FClosedDuringStep = false;

    // The error word of the completion that ended the last request (what
    // OnRequestDone reports), noted before anything else runs: the wait
    // reads it (Pop3Wait.h).
    uint16_t FDoneError = 0;
    // Parts attached (Pop3ClientPart.h), in the order they came; not owned.
    std::vector<TPop3ClientPart*> FParts;
    // The part whose request is pending, until that request ends.
    TPop3ClientPart* FRequestOwner = nullptr;
  };
  TOwnState FOwn;

  // The parts and the waits work on the engine's own state.
  friend class TPop3ClientPart;
  friend class TSyncPop3Cli;
  friend class TPop3Waiter;
  friend TPop3WaitResult Pop3Synchronize(TCustomPop3Cli& Client, const TPop3NextProc& Starter,
                                         const TPop3WaitOptions& Options);
};

// ======================================================================
// TPop3Cli: the published client
// ======================================================================

class TPop3Cli : public TCustomPop3Cli {
 public:
  explicit TPop3Cli(TComponent* AOwner) : TCustomPop3Cli(AOwner) {}
  const char* ClassName() const override { return "TPop3Cli"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();
};

}  // namespace brelvik
