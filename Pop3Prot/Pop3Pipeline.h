// Capabilities and command pipelining for the POP3 client.
//
// TPop3Pipeline is a part (Pop3ClientPart.h) that attaches to any client and
// can ask the server for its capabilities (CAPA, RFC 2449) and run a batch
// of transaction commands (RETR, TOP, DELE) with several of them on the
// wire at once, as PIPELINING allows: up to PipelineDepth commands and
// PipelineCommandBytes bytes of them, and, for commands queued with the size
// of their reply, up to PipelineReplyBytes of replies outstanding. The
// window is refilled once half of it has been answered, with all the
// commands that fit in one write, so the commands share segments. Every reply still goes through
// the engine's own reply handling, in order: OnMessageBegin, OnMessageLine
// and OnMessageEnd of the client for each message text, then OnBatchReply
// for each command. With a depth of 1 each command is sent only after the
// reply to the one before, which is right for a server that does not
// announce PIPELINING. Everything else (connecting, login, STAT, LIST,
// UIDL, QUIT) is the client's unchanged behaviour.
//
//   TSyncPop3Cli Pop3(nullptr);
//   TPop3Pipeline Pipeline(Pop3);
//   ... Pop3.OpenSync() ...
//   Pipeline.CapaSync();
//   Pipeline.SetPipelineDepth(Pipeline.HasCapability("PIPELINING") ? 16 : 1);
//   for (int32_t n = 1; n <= Pop3.MsgCount(); ++n) Pipeline.QueueRetr(n);
//   Pipeline.StartBatchSync();
//
// TPipelinedPop3Cli is a TPop3Cli with such a part built in, its members
// passed on.
//
// The handlers of a batch must not dispatch messages: the next reply may
// already be waiting in the receive buffer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Pop3Client.h"
#include "Pop3ClientPart.h"

namespace brelvik {

enum TPop3BatchCommand : uint8_t { pop3BatchRetr, pop3BatchTop, pop3BatchDele };

// One reply of a batch: the command, its message number, and 0 for a
// positive reply, 500 for a negative one, 10004 when the connection closed
// before the reply was complete. Sender is the client.
using TPop3BatchReply = std::function<void(TObject* Sender, TPop3BatchCommand Command, int32_t MsgNum, uint16_t Error)>;

class TPop3Pipeline : public TPop3ClientPart {
 public:
  explicit TPop3Pipeline(TCustomPop3Cli& Client) : TPop3ClientPart(Client) {}

  // ---- capabilities
  // Sends CAPA (allowed before and after login). Completes as pop3Custom:
  // 0 with the list in Capabilities, or 500 when the server has no CAPA (the
  // list is then empty).
  void Capa();
  // Capa waited for in place (see TPop3ClientPart::WaitFor); true on 0.
  bool CapaSync();
  const std::vector<std::string>& Capabilities() const { return FCapabilities; }
  // The list has a line whose first word is Name (case-insensitive).
  bool HasCapability(const std::string& Name) const;

  // ---- batches
  // Commands on the wire at once, at least 1 (the default: one command at a
  // time, each sent after the reply to the one before).
  int32_t PipelineDepth() const { return FPipelineDepth; }
  void SetPipelineDepth(int32_t v) { FPipelineDepth = v < 1 ? 1 : v; }
  // Bytes of command lines on the wire at once (4096 by default, what any
  // server's input takes without stalling): the pipeline is sized by what
  // the server can read ahead, not only by a count. At least one command
  // always goes, however long.
  uint32_t PipelineCommandBytes() const { return FCommandBytes; }
  void SetPipelineCommandBytes(uint32_t v) { FCommandBytes = v; }
  // Bytes of replies outstanding, counted from the sizes given to QueueRetr
  // and QueueTop (0, the default: no such bound). Bounds what is in flight
  // towards the client, so a batch of large messages keeps a window's worth
  // on the way rather than many whole messages; at least one command
  // always goes.
  uint64_t PipelineReplyBytes() const { return FReplyBytes; }
  void SetPipelineReplyBytes(uint64_t v) { FReplyBytes = v; }
  // TCP_NODELAY on the connection when a batch starts (true by default):
  // a refill of the window is one write that must go out at once, not wait
  // for the acknowledgement of the last segment (Nagle) while the server
  // idles. False leaves the connection's setting as it is.
  bool NoDelay() const { return FNoDelay; }
  void SetNoDelay(bool v) { FNoDelay = v; }
  // Adds a command to the batch; allowed before StartBatch and while it
  // runs (from OnBatchReply or the message events, typically). ReplyBytes:
  // the expected size of the reply (the message's size from LIST), for
  // PipelineReplyBytes; 0 when not known.
  void QueueRetr(int32_t MsgNum, uint64_t ReplyBytes = 0);
  void QueueTop(int32_t MsgNum, int32_t Lines, uint64_t ReplyBytes = 0);
  void QueueDele(int32_t MsgNum);
  // Runs the queued commands; needs the transaction state and a ready
  // engine. Completes once as pop3Custom when no command is left: 0 if every
  // reply was positive, else the first error. While a reply is read, MsgNum
  // is its message number.
  void StartBatch();
  // StartBatch waited for in place; true when every reply was positive.
  bool StartBatchSync();
  // Drops the commands not yet sent; those on the wire still get their replies.
  void CancelQueued() { FQueued.clear(); }
  bool BatchActive() const { return FBatchActive; }
  // Commands queued or on the wire.
  size_t BatchPending() const { return FQueued.size() + FInFlight.size(); }

  TPop3BatchReply OnBatchReply;

 protected:
  bool RequestCompleting(uint16_t Error) override;

 private:
  struct Command {
    TPop3BatchCommand Kind;
    int32_t MsgNum;
    int32_t Lines;
    uint64_t ReplyBytes;
  };
  void Queue(Command C);
  bool HalfAnswered() const;
  void SendQueued();
  void ApplyNoDelay();
  void ArmReply(const Command& C);
  static std::string LineOf(const Command& C);

  std::vector<std::string> FCapabilities;
  int32_t FPipelineDepth = 1;
  uint32_t FCommandBytes = 4096;
  uint64_t FReplyBytes = 0;
  bool FNoDelay = true;
  // What the commands on the wire add up to.
  uint64_t FInFlightCommandBytes = 0;
  uint64_t FInFlightReplyBytes = 0;
  bool FBatchActive = false;
  uint16_t FBatchResult = 0;
  std::deque<Command> FQueued;
  std::deque<Command> FInFlight;
};

class TPipelinedPop3Cli : public TPop3Cli {
 public:
  explicit TPipelinedPop3Cli(TComponent* AOwner);
  ~TPipelinedPop3Cli() override;
  const char* ClassName() const override { return "TPipelinedPop3Cli"; }

  // The part that does the work.
  TPop3Pipeline& Pipeline() { return FPipeline; }

  // ---- capabilities (TPop3Pipeline)
  void Capa() { FPipeline.Capa(); }
  const std::vector<std::string>& Capabilities() const { return FPipeline.Capabilities(); }
  bool HasCapability(const std::string& Name) const { return FPipeline.HasCapability(Name); }

  // ---- batches (TPop3Pipeline)
  int32_t PipelineDepth() const { return FPipeline.PipelineDepth(); }
  void SetPipelineDepth(int32_t v) { FPipeline.SetPipelineDepth(v); }
  uint32_t PipelineCommandBytes() const { return FPipeline.PipelineCommandBytes(); }
  void SetPipelineCommandBytes(uint32_t v) { FPipeline.SetPipelineCommandBytes(v); }
  uint64_t PipelineReplyBytes() const { return FPipeline.PipelineReplyBytes(); }
  void SetPipelineReplyBytes(uint64_t v) { FPipeline.SetPipelineReplyBytes(v); }
  bool NoDelay() const { return FPipeline.NoDelay(); }
  void SetNoDelay(bool v) { FPipeline.SetNoDelay(v); }
  void QueueRetr(int32_t MsgNum, uint64_t ReplyBytes = 0) { FPipeline.QueueRetr(MsgNum, ReplyBytes); }
  void QueueTop(int32_t MsgNum, int32_t Lines, uint64_t ReplyBytes = 0) {
    FPipeline.QueueTop(MsgNum, Lines, ReplyBytes);
  }
  void QueueDele(int32_t MsgNum) { FPipeline.QueueDele(MsgNum); }
  void StartBatch() { FPipeline.StartBatch(); }
  void CancelQueued() { FPipeline.CancelQueued(); }
  bool BatchActive() const { return FPipeline.BatchActive(); }
  size_t BatchPending() const { return FPipeline.BatchPending(); }
  // The line being delivered, without a copy (valid during the message
  // events); with SplitLongLines, a piece of it while LineContinues().
  const std::string& CurrentLine() const { return FLastResponse; }

  // The part's OnBatchReply, passed on.
  TPop3BatchReply OnBatchReply;

 private:
  TPop3Pipeline FPipeline;
};

}  // namespace brelvik
