#include "Fetcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "Delivery.h"
#include "HostSetting.h"
#include "Password.h"
#include "Pop3Session.h"
#include "Signals.h"
#include "Text.h"
#include "UidlState.h"
#include "detail/ScopeGuard.h"

namespace popfetch {

using namespace brelvik;

namespace {

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What a run keeps in mind across the sessions it may need: a session that
// had to be dropped because of one message is followed by another.
struct RunMemory {
  std::set<std::string, std::less<>> delivered;  // identified messages delivered in this run
  std::set<std::string, std::less<>> failed;     // identified messages reported as left behind
  bool laterSession = false;
};

struct Selection {
  std::vector<ServerMessage> all;               // in number order
  std::unique_ptr<const std::string> uidlText;  // what the ids in all view
  bool hasUidl = false;
  std::vector<const ServerMessage*> fetch;    // to retrieve
  std::vector<const ServerMessage*> tooBig;   // selected, but over the size limit
  std::vector<const ServerMessage*> oldSeen;  // delivered before (deleted with --delete)
  std::vector<const ServerMessage*> expired;  // of oldSeen, those past keep_days
  size_t fresh = 0, refusedLines = 0;
  uint64_t freshBytes = 0, allBytes = 0, fetchBytes = 0;
};

// keep_days: a message recorded as delivered more than that many days ago
// (before this run) goes from the server.
bool Expired(const Account& A, const UidlState& state, const ServerMessage& m) {
  if (A.keepDays <= 0 || !m.identified) return false;
  const int64_t at = state.DeliveredAt(m.uidl());
  return at > 0 && int64_t(std::time(nullptr)) - at > int64_t(A.keepDays) * 86400;
}

// A message is seen only when its unique-id names it alone and is recorded;
// one without an id of its own is new on every run.
bool Seen(const Selection& s, const ServerMessage& m, const UidlState& state) {
  return s.hasUidl && m.identified && state.Contains(m.uidl());
}

Selection Select(const Account& A, ServerListing listing, const UidlState& state, const RunMemory* run = nullptr) {
  Selection s;
  s.all = std::move(listing.messages);
  s.uidlText = std::move(listing.uidlText);
  s.hasUidl = listing.hasUidl;
  s.refusedLines = listing.refusedLines;
  for (const ServerMessage& m : s.all) {
    s.allBytes += m.size;
    const bool seen = Seen(s, m, state);
    if (!seen) {
      ++s.fresh;
      s.freshBytes += m.size;
    }
    if (run && run->laterSession) {
      // Messages without an id of their own cannot be told from those an
      // earlier session of this run delivered: they wait for the next run.
      // Those reported as left behind are not tried again.
      if (!m.identified || run->failed.count(m.uidl())) continue;
      if (run->delivered.count(m.uidl())) {
        s.oldSeen.push_back(&m);
        continue;
      }
    }
    if (!A.fetchAll && seen) {
      s.oldSeen.push_back(&m);
      if (Expired(A, state, m)) s.expired.push_back(&m);
      continue;
    }
    if (A.maxSize && m.size > A.maxSize) {
      s.tooBig.push_back(&m);
      continue;
    }
    s.fetch.push_back(&m);
    s.fetchBytes += m.size;
  }
  return s;
}

// How a message is named in messages: its number and unique-id.
std::string Named(int32_t number, const ServerMessage* m) {
  std::string s = "message " + std::to_string(number);
  if (!m || m->uidl().empty()) return s + " (no unique-id)";
  return s + " (" + (m->identified ? "" : "shared ") + "unique-id " + Printable(std::string(m->uidl()), 80) + ")";
}

// The counters of a whole run, over its sessions.
struct RunTotals {
  size_t planned = 0;  // messages the first session set out to fetch
  uint64_t plannedBytes = 0;
  size_t fetched = 0, deleted = 0, uncommitted = 0, leftBehind = 0, tooBig = 0, onServer = 0;
  uint64_t fetchedBytes = 0;
  std::string uncommittedWhy;
  bool fatal = false;
  ExitCode fatalCode = kExitOk;
  std::string fatalText;
  double seconds = 0;
};

// The fetching of one session, counted into the run's totals.
class Fetch {
 public:
  enum class End { Done, Reconnect };

  Fetch(const Account& A, Reporter& R, Pop3Session& S, Delivery& D, UidlState& St, const Selection& Sel, RunMemory& M,
        RunTotals& T)
      : a_(A), out_(R), session_(S), delivery_(D), state_(St), sel_(Sel), memory_(M), totals_(T) {}

  // Throws SessionError for a session that broke, or was stopped.
  Task<End> Run() {
    auto& cli = session_.Client();
    cli.OnMessageBegin = [this](TObject*) { Begin(); };
    cli.OnMessageLine = [this](TObject*) { Line(); };
    cli.OnBatchReply = [this](TObject*, TPop3BatchCommand C, int32_t N, uint16_t E) { Reply(C, N, E); };
    uint16_t e = 0;
    {
      const auto detach = detail::OnScopeExit([this] { Detach(); });
      e = co_await session_.RunBatch([this](TPipelinedPop3Cli& c) {
        for (const ServerMessage* m : a_.deleteAfter ? sel_.oldSeen : sel_.expired) c.QueueDele(m->number);
        for (const ServerMessage* m : sel_.fetch) c.QueueRetr(m->number, m->size);
      });
    }
    try {
      state_.Sync();
    } catch (const StateError& err) {
      Fatal(err.code, err.what());
    }
    if (stopped_) throw SessionError(kExitInterrupted, "stopped by a signal");
    // A new session only for what is left: messages not reached, or
    // deletions this one could not commit.
    if (dropped_ && !totals_.fatal)
      co_return handled_ < sel_.fetch.size() || (a_.deleteAfter && (recorded_ > 0 || !sel_.oldSeen.empty())) ||
              !sel_.expired.empty()
          ? End::Reconnect
          : End::Done;
    if (e == kPop3ConnectionLost && !totals_.fatal)
      throw SessionError(kExitNetwork, "the connection to " + session_.Where() +
                                           " broke off during the retrieval; what was delivered stays delivered, "
                                           "the rest comes next time");
    std::string why;
    const bool committed = co_await session_.Quit(why);
    if (committed) {
      totals_.deleted += deletions_;
    } else if (deletions_ > 0) {
      // Without the server's +OK to QUIT nothing may count as deleted: the
      // messages are recorded, so the next run deletes them.
      totals_.uncommitted += deletions_;
      totals_.uncommittedWhy = why;
    } else {
      out_.Note("QUIT not confirmed (" + why + "); nothing was to be committed");
    }
    if (committed && sel_.hasUidl) {
      try {
        state_.Compact(sel_.all);
      } catch (const StateError& err) {
        out_.Warning(std::string("the state file was not tidied: ") + err.what());
      }
    }
    co_return End::Done;
  }

 private:
  void Detach() {
    auto& cli = session_.Client();
    cli.OnMessageBegin = nullptr;
    cli.OnMessageLine = nullptr;
    cli.OnBatchReply = nullptr;
  }

  void Fatal(ExitCode code, const std::string& text) {
    if (totals_.fatal) return;
    totals_.fatal = true;
    totals_.fatalCode = code;
    totals_.fatalText = text;
    // Nothing more is asked for; what is on the wire is read and dropped.
    session_.Client().CancelQueued();
  }

  // Ends the session now: a stop asked by a signal (at the next safe point:
  // the message being received is dropped), or a message that cannot be read
  // to its end. Nothing more is read, nothing is committed.
  void Cut() {
    if (receiving_) delivery_.Discard();
    receiving_ = false;
    session_.Client().CancelQueued();
    session_.Abort();
  }

  bool StopNow() {
    if (stopped_) return true;
    if (!StopRequested()) return false;
    stopped_ = true;
    Cut();
    return true;
  }

  void LeaveBehind(int32_t number, const ServerMessage* m, const std::string& why) {
    ++totals_.leftBehind;
    if (m && m->identified) memory_.failed.emplace(m->uidl());
    out_.Warning(Named(number, m) + " is left on the server: " + why);
  }

  void Begin() {
    receiving_ = false;
    bytes_ = 0;
    if (totals_.fatal || dropped_ || StopNow()) return;
    try {
      delivery_.Begin();
      receiving_ = true;
    } catch (const DeliveryError& e) {
      Fatal(e.code, e.what());
    }
  }

  void Line() {
    auto& cli = session_.Client();
    const std::string& line = cli.CurrentLine();
    const bool piece = cli.LineContinues();
    bytes_ += line.size() + (piece ? 0 : 2);
    if (!receiving_ || StopNow()) return;
    const int32_t n = cli.MsgNum();
    const ServerMessage* m = Message(n);
    // A body far beyond the size the server listed (twice over, as LF line
    // ends counted once would give at most, and then some) is broken: it
    // might never end. The connection goes, the message stays, and the
    // others come through a new session.
    if (m && bytes_ > 2 * m->size + kBodySlack) {
      LeaveBehind(n, m,
                  "the server sent more than twice the " + FormatBytes(m->size) +
                      " it listed; the connection was dropped and made anew");
      dropped_ = true;
      ++handled_;
      Cut();
      return;
    }
    try {
      if (piece) delivery_.LinePart(line.data(), line.size());
      else delivery_.Line(line.data(), line.size());
    } catch (const DeliveryError& e) {
      receiving_ = false;
      delivery_.Discard();
      Fatal(e.code, e.what());
    }
    out_.ProgressAdvance(totals_.fetched, doneBytes_ + bytes_);
  }

  void Reply(TPop3BatchCommand c, int32_t n, uint16_t e) {
    auto& cli = session_.Client();
    if (c == pop3BatchDele) {
      // Only a plain +OK counts; even then the deletion is the server's
      // only once QUIT is confirmed.
      if (e == 0 && ConfirmedReply(cli.LastResponse())) ++deletions_;
      else if (e != kPop3ConnectionLost && !stopped_ && !dropped_)
        out_.Warning("the server refused to delete message " + std::to_string(n) + ": " +
                     Printable(cli.LastResponse()));
      return;
    }
    const ServerMessage* m = Message(n);
    const bool had = receiving_;
    receiving_ = false;
    if (e != kPop3ConnectionLost) ++handled_;
    if (e != 0 || !m) {
      if (had) delivery_.Discard();
      if (e == kPop3NegativeReply && !totals_.fatal)
        LeaveBehind(n, m, "the server refused to send it (" + Printable(cli.LastResponse()) + ")");
      bytes_ = 0;
      return;
    }
    if (!had) {  // dropped after a failure
      bytes_ = 0;
      return;
    }
    try {
      delivery_.Commit();
    } catch (const DeliveryError& err) {
      bytes_ = 0;
      // A delivery command ended by the stop is the stop, not a failed
      // delivery: the session ends as a stop does (no QUIT).
      if (StopNow()) return;
      Fatal(err.code, err.what());
      return;
    }
    // Recorded only now that it is stored; and deleted only once recorded.
    // A message without an id of its own is never recorded (another could
    // pass for it later); it may still be deleted right away.
    try {
      if (m->identified) state_.Record(std::string(m->uidl()));
    } catch (const StateError& err) {
      Fatal(err.code,
            Named(n, m) + " was delivered, but the state file could not record it (it may come again): " + err.what());
    }
    if (m->identified) {
      memory_.delivered.emplace(m->uidl());
      ++recorded_;
    }
    ++totals_.fetched;
    totals_.fetchedBytes += m->size;
    doneBytes_ += m->size;
    bytes_ = 0;
    out_.ProgressAdvance(totals_.fetched, doneBytes_);
    // With --all a message past keep_days comes again, and goes after it.
    if ((a_.deleteAfter || Expired(a_, state_, *m)) && !totals_.fatal) cli.QueueDele(n);
    session_.LocalWorkDone();
    // The safe point between messages: delivered and recorded, nothing begun.
    StopNow();
  }

  // Slack beyond twice the listed size before a body counts as broken.
  static constexpr uint64_t kBodySlack = 1u << 20;

  const Account& a_;
  Reporter& out_;
  Pop3Session& session_;
  Delivery& delivery_;
  UidlState& state_;
  const Selection& sel_;
  RunMemory& memory_;
  RunTotals& totals_;
  // The listed message numbered n, or nullptr. The listing is in number
  // order (each number once): a look-up per reply and per line costs no node.
  const ServerMessage* Message(int32_t n) const {
    auto it = std::lower_bound(sel_.all.begin(), sel_.all.end(), n,
                               [](const ServerMessage& m, int32_t v) { return m.number < v; });
    return it == sel_.all.end() || it->number != n ? nullptr : &*it;
  }
  bool receiving_ = false;
  bool stopped_ = false;
  bool dropped_ = false;
  size_t deletions_ = 0;  // DELE confirmed in this session
  size_t handled_ = 0;    // retrievals answered (or given up) in this session
  size_t recorded_ = 0;   // messages delivered and recorded in this session
  uint64_t doneBytes_ = 0, bytes_ = 0;
};

void Summary(const Account& A, Reporter& R, const RunTotals& t, const Delivery& d, bool complete) {
  std::string s = AccountLabel(A) + ": ";
  if (t.fetched == 0 && t.planned == 0) {
    s += "no new messages (" + Plural(t.onServer, "message", "messages") + " on the server)";
  } else {
    s += Plural(t.fetched, A.fetchAll ? "message" : "new message", A.fetchAll ? "messages" : "new messages") + " (" +
         FormatBytes(t.fetchedBytes) + ") delivered to " + d.Describe() + " in " + FormatDuration(t.seconds);
    const size_t accounted = t.fetched + t.leftBehind;
    if (t.planned > accounted) s += ", " + std::to_string(t.planned - accounted) + " left for next time";
  }
  if (A.deleteAfter || A.keepDays > 0) {
    if (t.uncommitted > 0) s += ", " + Plural(t.uncommitted, "deletion", "deletions") + " not committed";
    else s += complete ? ", " + std::to_string(t.deleted) + " deleted" : ", nothing deleted yet";
  }
  if (t.tooBig > 0)
    s += ", " + Plural(t.tooBig, "message", "messages") + " over " + FormatBytes(A.maxSize) + " skipped";
  if (t.leftBehind > 0) s += ", " + Plural(t.leftBehind, "message", "messages") + " left on the server";
  R.Summary(s);
}

// Opens a session: connection, capabilities, login, listings.
using SessionOpener = std::function<Task<ServerListing>(Pop3Session&)>;

// The whole fetch: the sessions it takes (a new one after a message forced
// the connection down), the summary and the exit status.
Task<int> RunFetch(const Account& A, Reporter& R, std::unique_ptr<Pop3Session> session, ServerListing listing,
                   const SessionOpener& reopen, Delivery& delivery, UidlState& state) {
  // Every message that breaks a session is left out of the next, so this
  // many are far more than a run needs; it only bounds a server gone mad.
  constexpr int kMostSessions = 8;
  RunMemory memory;
  RunTotals totals;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  for (int n = 1;; ++n) {
    Selection sel = Select(A, std::move(listing), state, &memory);
    if (n == 1) {
      totals.planned = sel.fetch.size();
      totals.plannedBytes = sel.fetchBytes;
      totals.onServer = sel.all.size();
      totals.tooBig = sel.tooBig.size();
      totals.leftBehind += sel.refusedLines;
      // Reported on every run, by number and unique-id: they stay until
      // the limit or the mailbox changes.
      for (const ServerMessage* m : sel.tooBig)
        R.Warning(Named(m->number, m) + " is left on the server: " + FormatBytes(m->size) +
                  ", over the size limit of " + FormatBytes(A.maxSize));
      R.ProgressBegin(totals.planned, totals.plannedBytes);
    }
    Fetch::End end;
    delivery.Expect(sel.fetch.size());
    try {
      Fetch fetch(A, R, *session, delivery, state, sel, memory, totals);
      end = co_await fetch.Run();
    } catch (const SessionError& e) {
      R.ProgressEnd();
      totals.seconds = elapsed();
      if (e.code != kExitInterrupted) Summary(A, R, totals, delivery, false);
      throw;
    }
    if (end == Fetch::End::Done) break;
    session.reset();
    if (n == kMostSessions) {
      R.ProgressEnd();
      totals.seconds = elapsed();
      Summary(A, R, totals, delivery, false);
      throw SessionError(kExitProtocol, "the server broke " + std::to_string(n) + " sessions in one run; giving up");
    }
    R.Note("connecting anew for the messages after the one left behind");
    memory.laterSession = true;
    session = std::make_unique<Pop3Session>(A, R);
    try {
      listing = co_await reopen(*session);
    } catch (const SessionError& e) {
      R.ProgressEnd();
      totals.seconds = elapsed();
      if (e.code != kExitInterrupted) Summary(A, R, totals, delivery, false);
      throw;
    }
  }
  R.ProgressEnd();
  totals.seconds = elapsed();
  Summary(A, R, totals, delivery, totals.uncommitted == 0);
  if (totals.fatal) {
    R.Error(totals.fatalText);
    co_return totals.fatalCode;
  }
  if (totals.uncommitted > 0) {
    R.Error(Plural(totals.uncommitted, "deletion was", "deletions were") + " not committed: " + totals.uncommittedWhy +
            "; the messages stay on the server and the next run deletes them");
    co_return kExitNetwork;
  }
  if (totals.leftBehind > 0 || totals.tooBig > 0) co_return kExitPartial;
  // A run that only deleted what earlier runs delivered did something too.
  co_return totals.fetched > 0 || totals.deleted > 0 ? kExitOk : kExitNothingNew;
}

int Status(const Account& A, Reporter& R, const Selection& s) {
  std::string line =
      AccountLabel(A) + ": " + Plural(s.all.size(), "message", "messages") + " (" + FormatBytes(s.allBytes) + ")";
  if (s.hasUidl)
    line += ", " + std::to_string(s.fresh) + " new (" + FormatBytes(s.freshBytes) + "), " +
            std::to_string(s.all.size() - s.fresh) + " seen";
  else line += "; the server gives no UIDLs, so new and seen cannot be told apart";
  R.Output(line + "\n");
  return s.hasUidl && s.fresh == 0 ? kExitNothingNew : kExitOk;
}

int List(const Account& A, Reporter& R, const Selection& s, const UidlState& state) {
  std::string out = "# " + AccountLabel(A) + ": number size uidl status\n";
  for (const ServerMessage& m : s.all) {
    const bool seen = Seen(s, m, state);
    char b[48];
    std::snprintf(b, sizeof b, "%6d %10llu ", m.number, static_cast<unsigned long long>(m.size));
    out += b + Printable(m.uidl().empty() ? "-" : std::string(m.uidl()), std::string::npos, Escaping::kTerminal) +
           (seen ? " seen" : " new");
    if (A.maxSize && m.size > A.maxSize) out += " too-big";
    out += "\n";
  }
  R.Output(out);
  return kExitOk;
}

Task<int> Headers(const Account& A, const CommandLine& Cl, Reporter& R, Pop3Session& session, const Selection& s) {
  std::vector<const ServerMessage*> which = s.fetch;
  which.insert(which.end(), s.tooBig.begin(), s.tooBig.end());
  std::sort(which.begin(), which.end(), [](auto* x, auto* y) { return x->number < y->number; });
  std::map<int32_t, const ServerMessage*> byNumber;
  for (auto* m : which) byNumber[m->number] = m;
  auto& cli = session.Client();
  std::string text;
  size_t refused = 0;
  // What a server sends beyond the lines asked for is not kept without bound.
  constexpr size_t kMaxShown = 1u << 20;
  cli.OnMessageBegin = [&](TObject*) {
    const ServerMessage* m = byNumber[cli.MsgNum()];
    text = "==> message " + std::to_string(cli.MsgNum()) + " (" + FormatBytes(m ? m->size : 0) + ")" +
           (m && !m->uidl().empty() ? " " + Printable(std::string(m->uidl()), std::string::npos, Escaping::kTerminal)
                                    : "") +
           "\n";
  };
  cli.OnMessageLine = [&](TObject*) {
    // A long line comes in pieces; its line end only with the last.
    if (text.size() < kMaxShown)
      text += Printable(cli.CurrentLine(), std::string::npos, Escaping::kTerminal) + (cli.LineContinues() ? "" : "\n");
  };
  cli.OnBatchReply = [&](TObject*, TPop3BatchCommand, int32_t n, uint16_t e) {
    if (e == 0) {
      R.Output(text + "\n");
    } else if (e == kPop3NegativeReply) {
      ++refused;
      R.Warning("the server refused TOP for message " + std::to_string(n) + ": " + Printable(cli.LastResponse()));
    }
    text.clear();
  };
  uint16_t e = 0;
  {
    const auto detach = detail::OnScopeExit([&cli] {
      cli.OnMessageBegin = nullptr;
      cli.OnMessageLine = nullptr;
      cli.OnBatchReply = nullptr;
    });
    e = co_await session.RunBatch([&](TPipelinedPop3Cli& c) {
      for (auto* m : which) c.QueueTop(m->number, int32_t(Cl.headerLines));
    });
  }
  if (e == kPop3ConnectionLost) throw SessionError(kExitNetwork, "the connection to " + session.Where() + " broke off");
  if (which.empty()) R.Output(AccountLabel(A) + ": no " + (A.fetchAll ? "" : "new ") + "messages\n");
  co_return refused > 0 ? kExitProtocol : kExitOk;
}

// Opens a session: connection, capabilities, login, listings.
Task<ServerListing> OpenSession(Pop3Session& S, const Secret* ProxyPassword, const Secret& Password) {
  co_await S.Connect(ProxyPassword);
  co_await S.ReadCapabilities();
  co_await S.Login(Password);
  ServerListing listing = co_await S.Listing();
  co_return listing;
}

int DryRun(const Account& A, Reporter& R, const Selection& s, Delivery* d) {
  std::string line = AccountLabel(A) + ": would fetch " + Plural(s.fetch.size(), "message", "messages") + " (" +
                     FormatBytes(s.fetchBytes) + ") into " + (d ? d->Describe() : std::string("?"));
  if (A.deleteAfter) line += " and delete " + std::to_string(s.fetch.size() + s.oldSeen.size()) + " from the server";
  else if (A.keepDays > 0)
    line += " and delete " + std::to_string(s.expired.size()) + " delivered more than " +
            Plural(size_t(A.keepDays), "day", "days") + " ago";
  if (!s.tooBig.empty()) line += "; " + Plural(s.tooBig.size(), "message", "messages") + " over the size limit";
  R.Output(line + "\n");
  return s.fetch.empty() ? kExitNothingNew : kExitOk;
}

}  // namespace

std::string AccountLabel(const Account& A) {
  return Printable(A.name.empty() ? A.user + "@" + HostPortText(A.connection.host, "") : A.name, 80);
}

Task<int> RunAccount(const Account& A, const CommandLine& Cl, Reporter& R) {
  R.SetAccount(AccountLabel(A));
  const bool fetching = Cl.mode == Mode::Fetch && !Cl.dryRun;
  UidlState state;
  state.SetKeepDates(A.keepDays > 0);
  state.Open(A.stateFile, !fetching);
  std::unique_ptr<Delivery> delivery;
  if (Cl.mode == Mode::Fetch) delivery = MakeDelivery(A);
  if (fetching) delivery->Prepare();
  Secret password, proxyPassword;
  const bool proxyAuth = A.connection.proxy == ProxyKind::Socks5 && !A.connection.proxyUser.empty();
  auto warn = [&R](const std::string& w) { R.Warning(w); };
  const TSaslMechanismInfo* sasl = A.auth == AuthMethod::Sasl ? SaslFindMechanism(A.saslMechanism) : nullptr;
  password = ObtainSecret(A.password,
                          std::string(sasl && sasl->TakesToken ? "OAuth 2.0 access token" : "Password") + " for " +
                              Printable(A.user) + "@" + HostPortText(A.connection.host, "") + ": ",
                          warn);
  if (proxyAuth)
    proxyPassword = ObtainSecret(
        A.connection.proxyPassword,
        "Password for " + Printable(A.connection.proxyUser) + " on the proxy " + A.connection.proxyHost + ": ", warn);

  const SessionOpener open = [&](Pop3Session& s) {
    return OpenSession(s, proxyAuth ? &proxyPassword : nullptr, password);
  };
  auto session = std::make_unique<Pop3Session>(A, R);
  ServerListing listing = co_await open(*session);
  std::string why;
  if (!listing.hasUidl && !A.fetchAll && (Cl.mode == Mode::Fetch || Cl.mode == Mode::Headers)) {
    co_await session->Quit(why);
    R.Error("the server gives no UIDLs, so popfetch cannot tell new messages from old ones; use --all");
    co_return kExitProtocol;
  }
  if (listing.hasUidl && listing.unidentified > 0)
    R.Warning(Plural(listing.unidentified, "message has", "messages have") +
              " no unique-id of its own (none, or one the server gives twice): fetched on every run, never taken "
              "as seen, and deleted only right after its own delivery");
  if (fetching) {
    const int code = co_await RunFetch(A, R, std::move(session), std::move(listing), open, *delivery, state);
    co_return code;
  }
  Selection sel = Select(A, std::move(listing), state);
  int code = kExitOk;
  switch (Cl.mode) {
    case Mode::Status: code = Status(A, R, sel); break;
    case Mode::List: code = List(A, R, sel, state); break;
    case Mode::Headers: code = co_await Headers(A, Cl, R, *session, sel); break;
    case Mode::Fetch: code = DryRun(A, R, sel, delivery.get()); break;
  }
  co_await session->Quit(why);
  co_return code;
}

}  // namespace popfetch
