// The POP3 client's line cutting and reply parsers against a server that
// answers with any bytes in any pieces. The client connects and runs a plan
// of requests, each started from the OnRequestDone of the one before. Paced,
// the server sends its next line (in pieces) only while a request waits for
// a reply, and what is left once the plan is done; unpaced, it sends all its
// bytes regardless. The received bytes are cut exactly at CR LF:
// the lines handed out, each with its CR LF, are the server's bytes from the
// start, in order, none lost or doubled, and as long as the connection stays
// open every complete line is handed out. A multi-line body line is its
// received line with a leading dot of ".." removed, and the listing numbers
// of a plain "N M" line are N and M. Every request started ends once, with
// one OnRequestDone, at the latest when the server closes.
//
// Input: 6 setting bytes, then the server's bytes.
//   0-3  the plan: eight steps of 4 bits, low half first (see Step)
//   4    bits 0-1 how the server ends (close, reset, stay open); bit 2
//        unpaced; bits 3-7 LineLimit: 0 the default, else 16 bytes per unit
//   5    largest piece (0: each line, or everything, at once); the pieces'
//        sizes follow from the plan bytes

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Pop3Prot.h"
#include "WSocket.h"

using namespace brelvik;
using namespace brelvik::fuzz;

namespace {

enum Step : uint8_t {
  User,
  Pass,
  APop,
  Stat,
  ListAll,
  ListOne,
  UidlAll,
  UidlOne,
  Retr,
  Top,
  Dele,
  Noop,
  Last,
  RSet,
  Quit,
  Open
};

struct Run {
  std::vector<std::string> Lines;  // as OnResponse hands them out
  int Started = 0;
  int Done = 0;
  bool InBody = false;
};

bool IsDigits(const std::string& S) {
  return !S.empty() && S.size() < 10 && S.find_first_not_of("0123456789") == std::string::npos;
}

// N and M of a line that is exactly "N M" (numbers that fit).
bool PlainPair(const std::string& L, int32_t& N, int32_t& M) {
  const size_t Sp = L.find(' ');
  if (Sp == std::string::npos) return false;
  const std::string A = L.substr(0, Sp), B = L.substr(Sp + 1);
  if (!IsDigits(A) || !IsDigits(B)) return false;
  N = std::stoi(A);
  M = std::stoi(B);
  return true;
}

void StartStep(TPop3Cli& C, Step S, Run& R) {
  C.SetMsgNum(2);
  C.SetMsgLines(3);
  // A step the session is not in (APOP without a timestamp, a second
  // Connect) is refused at once; the plan then goes on with the next one.
  ++R.Started;
  try {
    switch (S) {
      case User: C.User(); break;
      case Pass: C.Pass(); break;
      case APop: C.APop(); break;
      case Stat: C.Stat(); break;
      case ListAll:
        C.SetMsgNum(0);
        C.List();
        break;
      case ListOne: C.List(); break;
      case UidlAll:
        C.SetMsgNum(0);
        C.Uidl();
        break;
      case UidlOne: C.Uidl(); break;
      case Retr: C.Retr(); break;
      case Top: C.Top(); break;
      case Dele: C.Dele(); break;
      case Noop: C.Noop(); break;
      case Last: C.Last(); break;
      case RSet: C.RSet(); break;
      case Quit: C.Quit(); break;
      case Open: C.HighLevelAsync(pop3Open, {pop3FctUser, pop3FctPass, pop3FctStat}); break;
    }
  } catch (const Pop3Exception&) {
    --R.Started;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput In(Data, Size);
  std::vector<Step> Plan;
  uint16_t Seed = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t B = In.Byte();
    Plan.push_back(Step(B & 15));
    Plan.push_back(Step(B >> 4));
    Seed = uint16_t(Seed * 31 + B);
  }
  const uint8_t EndByte = In.Byte();
  const uint8_t MaxPiece = In.Byte();
  const std::string Stream = In.Rest();
  const PeerEnd End = PeerEndFrom(EndByte & 3);
  const bool Paced = (EndByte & 4) == 0;
  const int32_t Limit = (EndByte >> 3) * 16;

  LoopbackPeer Server;
  Run R;
  auto* C = new TPop3Cli(nullptr);
  C->SetHost("127.0.0.1");
  C->SetPort(LoopbackPeer::PortText());
  C->SetUserName("fuzz");
  C->SetPassWord("secret");
  if (Limit > 0) C->SetLineLimit(Limit);
  size_t NextStep = 0;
  C->OnResponse = [&](TObject*, const std::string& Msg) { R.Lines.push_back(Msg); };
  auto checkBodyLine = [&](bool Listing) {
    FUZZ_CHECK(!R.Lines.empty());
    const std::string& Raw = R.Lines.back();
    const std::string Want = Raw.size() >= 2 && Raw[0] == '.' && Raw[1] == '.' ? Raw.substr(1) : Raw;
    FUZZ_CHECK(C->LastResponse() == Want, "a body line differs from the line received");
    int32_t N, M;
    if (Listing && PlainPair(Want, N, M))
      FUZZ_CHECK(C->MsgNum() == N && C->MsgSize() == M, "listing numbers differ from the line's");
  };
  C->OnMessageLine = [&](TObject*) { checkBodyLine(false); };
  C->OnListLine = [&](TObject*) { checkBodyLine(true); };
  C->OnUidlLine = [&](TObject*) { checkBodyLine(false); };
  C->OnRequestDone = [&](TObject*, TPop3Request, uint16_t) {
    ++R.Done;
    FUZZ_CHECK(R.Done <= R.Started, "a request ended twice");
    // The next step, once the client is ready for it.
    while (NextStep < Plan.size() && R.Done == R.Started && C->State() == pop3Ready) StartStep(*C, Plan[NextStep++], R);
  };

  ++R.Started;
  C->Connect();
  FUZZ_CHECK(Server.Accept(), "no connection");
  SendAtOnce(*C->CtrlSocket());

  Splitter Split(MaxPiece ? uint16_t(Seed | 1) : 0, MaxPiece);
  for (size_t Off = 0; Off < Stream.size();) {
    FUZZ_CHECK(PumpQuiet(), "the client never got quiet");
    Server.Drain();
    // Paced: one line while a request waits, everything once the plan is done.
    size_t Turn = Stream.size() - Off;
    if (Paced && (R.Started > R.Done || NextStep < Plan.size())) {
      const size_t Eol = Stream.find("\r\n", Off);
      if (Eol != std::string::npos) Turn = Eol + 2 - Off;
    }
    const std::string Bytes = Stream.substr(Off, Turn);
    for (size_t Part = 0; Part < Bytes.size();) {
      const size_t N = Split.Next(Bytes.size() - Part);
      if (!Server.Send(Bytes.substr(Part, N))) break;
      Part += N;
      FUZZ_CHECK(PumpQuiet(), "the client never got quiet");
    }
    Off += Turn;
    if (C->CtrlSocket()->State() != wsConnected) break;
  }
  FUZZ_CHECK(PumpQuiet(), "the client never got quiet");
  const bool OpenToTheEnd = C->CtrlSocket()->State() == wsConnected;
  if (End == PeerEnd::Close) Server.ShutdownSend();
  if (End == PeerEnd::Reset) Server.Close(true);
  FUZZ_CHECK(PumpQuiet(), "the client never got quiet after the end");

  // The lines cut are the stream's, from its start.
  std::string Joined;
  for (const auto& L : R.Lines) Joined += L + "\r\n";
  FUZZ_CHECK(Stream.compare(0, Joined.size(), Joined) == 0, "lines cut differ from the bytes received",
             std::to_string(R.Lines.size()) + " lines");
  if (OpenToTheEnd)
    FUZZ_CHECK(Stream.find("\r\n", Joined.size()) == std::string::npos, "a complete line was not handed out");
  if (End != PeerEnd::StayOpen) FUZZ_CHECK(R.Done == R.Started, "a request never ended after the close");

  delete C;
  PumpQuiet();
  Server.Close(false);
  return 0;
}
