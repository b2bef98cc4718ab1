#include "Fetcher.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "Delivery.h"
#include "HostSetting.h"
#include "Password.h"
#include "Pop3Session.h"
#include "Signals.h"
#include "Text.h"
#include "UidlState.h"

namespace popfetch {

using namespace brelvik;

namespace {

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

struct Selection {
  std::vector<ServerMessage> all;
  bool hasUidl = false;
  std::vector<const ServerMessage*> fetch;    // to retrieve
  std::vector<const ServerMessage*> tooBig;   // selected, but over the size limit
  std::vector<const ServerMessage*> oldSeen;  // delivered before (deleted with --delete)
  size_t fresh = 0;
  uint64_t freshBytes = 0, allBytes = 0, fetchBytes = 0;
};

Selection Select(const Account& A, std::vector<ServerMessage> msgs, bool hasUidl, const UidlState& state) {
  Selection s;
  s.all = std::move(msgs);
  s.hasUidl = hasUidl;
  for (const ServerMessage& m : s.all) {
    s.allBytes += m.size;
    const bool seen = hasUidl && !m.uidl.empty() && state.Contains(m.uidl);
    if (!seen) {
      ++s.fresh;
      s.freshBytes += m.size;
    }
    if (!A.fetchAll && seen) {
      s.oldSeen.push_back(&m);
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

// The fetching proper, with its counters.
class Fetch {
 public:
  Fetch(const Account& A, Reporter& R, Pop3Session& S, Delivery& D, UidlState& St, const Selection& Sel)
      : a_(A), out_(R), session_(S), delivery_(D), state_(St), sel_(Sel) {
    for (const ServerMessage* m : sel_.fetch) byNumber_[m->number] = m;
  }

  // Returns the exit status; SessionError for a session that broke.
  int Run() {
    auto& cli = session_.Client();
    const auto start = std::chrono::steady_clock::now();
    out_.ProgressBegin(sel_.fetch.size(), sel_.fetchBytes);
    cli.OnMessageBegin = [this](TObject*) { Begin(); };
    cli.OnMessageLine = [this](TObject*) { Line(); };
    cli.OnBatchReply = [this](TObject*, TPop3BatchCommand C, int32_t N, uint16_t E) { Reply(C, N, E); };
    uint16_t e = 0;
    try {
      e = session_.RunBatch([this](TPipelinedPop3Cli& c) {
        if (a_.deleteAfter)
          for (const ServerMessage* m : sel_.oldSeen) c.QueueDele(m->number);
        for (const ServerMessage* m : sel_.fetch) c.QueueRetr(m->number);
      });
    } catch (...) {
      Detach();
      out_.ProgressEnd();
      throw;
    }
    Detach();
    out_.ProgressEnd();
    try {
      state_.Sync();
    } catch (const StateError& err) {
      Fatal(kExitDelivery, err.what());
    }
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (e == 10004 && !fatal_) {
      Summary(false);
      throw SessionError(kExitNetwork, "the connection to " + session_.Where() + " broke off during the retrieval; " +
                                           "what was delivered stays delivered, the rest comes next time");
    }
    bool quitOk = true;
    try {
      session_.Quit();
    } catch (const SessionError& err) {
      quitOk = false;
      if (!fatal_) {
        Summary(false);
        throw;
      }
    }
    if (quitOk && sel_.hasUidl) {
      std::vector<std::string> listed;
      for (const ServerMessage& m : sel_.all) listed.push_back(m.uidl);
      try {
        state_.Compact(listed);
      } catch (const StateError& err) {
        out_.Warning(std::string("the state file was not tidied: ") + err.what());
      }
    }
    Summary(quitOk);
    if (fatal_) {
      out_.Error(fatalText_);
      return fatalCode_;
    }
    if (refused_ > 0) return kExitProtocol;
    // A run that only deleted what earlier runs delivered did something too.
    return fetched_ > 0 || deleted_ > 0 ? kExitOk : kExitNothingNew;
  }

 private:
  void Detach() {
    auto& cli = session_.Client();
    cli.OnMessageBegin = nullptr;
    cli.OnMessageLine = nullptr;
    cli.OnBatchReply = nullptr;
  }

  void Fatal(ExitCode code, const std::string& text) {
    if (fatal_) return;
    fatal_ = true;
    fatalCode_ = code;
    fatalText_ = text;
    // Nothing more is asked for; what is on the wire is read and dropped.
    session_.Client().CancelQueued();
  }

  void Begin() {
    receiving_ = false;
    if (fatal_) return;
    try {
      delivery_.Begin();
      receiving_ = true;
    } catch (const DeliveryError& e) {
      Fatal(kExitDelivery, e.what());
    }
  }

  void Line() {
    const std::string& line = session_.Client().CurrentLine();
    bytes_ += line.size() + 2;
    if (!receiving_) return;
    try {
      delivery_.Line(line.data(), line.size());
    } catch (const DeliveryError& e) {
      receiving_ = false;
      delivery_.Discard();
      Fatal(kExitDelivery, e.what());
    }
    out_.ProgressAdvance(fetched_, doneBytes_ + bytes_);
  }

  void Reply(TPop3BatchCommand c, int32_t n, uint16_t e) {
    if (c == pop3BatchDele) {
      if (e == 0) ++deleted_;
      else if (e != 10004) out_.Warning("the server refused to delete message " + std::to_string(n));
      return;
    }
    auto it = byNumber_.find(n);
    const ServerMessage* m = it == byNumber_.end() ? nullptr : it->second;
    const bool had = receiving_;
    receiving_ = false;
    if (e != 0 || !m) {
      if (had) delivery_.Discard();
      if (e == 500 && !fatal_) {
        ++refused_;
        out_.Warning("the server refused message " + std::to_string(n) + ": " +
                     Printable(session_.Client().LastResponse()));
      }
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
      Fatal(kExitDelivery, std::string(err.what()));
      bytes_ = 0;
      return;
    }
    // Recorded only now that it is stored; and deleted only once recorded.
    try {
      if (!m->uidl.empty()) state_.Record(m->uidl);
    } catch (const StateError& err) {
      Fatal(kExitDelivery,
            std::string("message ") + std::to_string(n) +
                " was delivered, but the state file could not record it (it may come again): " + err.what());
    }
    ++fetched_;
    fetchedBytes_ += m->size;
    doneBytes_ += m->size;
    bytes_ = 0;
    out_.ProgressAdvance(fetched_, doneBytes_);
    if (a_.deleteAfter && !fatal_ && (!m->uidl.empty() || a_.fetchAll)) session_.Client().QueueDele(n);
  }

  void Summary(bool complete) {
    std::string s = AccountLabel(a_) + ": ";
    if (fetched_ == 0 && sel_.fetch.empty()) {
      s += "no new messages (" + Plural(sel_.all.size(), "message", "messages") + " on the server)";
    } else {
      s += Plural(fetched_, a_.fetchAll ? "message" : "new message", a_.fetchAll ? "messages" : "new messages") + " (" +
           FormatBytes(fetchedBytes_) + ") delivered to " + delivery_.Describe() + " in " + FormatDuration(seconds_);
      if (fetched_ < sel_.fetch.size())
        s += ", " + std::to_string(sel_.fetch.size() - fetched_) + " left for next time";
    }
    if (a_.deleteAfter) s += complete ? ", " + std::to_string(deleted_) + " deleted" : ", nothing deleted yet";
    if (!sel_.tooBig.empty())
      s += ", " + Plural(sel_.tooBig.size(), "message", "messages") + " over " + FormatBytes(a_.maxSize) + " skipped";
    out_.Summary(s);
  }

  const Account& a_;
  Reporter& out_;
  Pop3Session& session_;
  Delivery& delivery_;
  UidlState& state_;
  const Selection& sel_;
  std::map<int32_t, const ServerMessage*> byNumber_;
  bool receiving_ = false;
  bool fatal_ = false;
  ExitCode fatalCode_ = kExitOk;
  std::string fatalText_;
  size_t fetched_ = 0, deleted_ = 0, refused_ = 0;
  uint64_t fetchedBytes_ = 0, doneBytes_ = 0, bytes_ = 0;
  double seconds_ = 0;
};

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
    const bool seen = s.hasUidl && !m.uidl.empty() && state.Contains(m.uidl);
    char b[48];
    std::snprintf(b, sizeof b, "%6d %10llu ", m.number, static_cast<unsigned long long>(m.size));
    out += b + TerminalSafe(m.uidl.empty() ? "-" : m.uidl) + (seen ? " seen" : " new");
    if (A.maxSize && m.size > A.maxSize) out += " too-big";
    out += "\n";
  }
  R.Output(out);
  return kExitOk;
}

int Headers(const Account& A, const CommandLine& Cl, Reporter& R, Pop3Session& session, const Selection& s) {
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
           (m && !m->uidl.empty() ? " " + TerminalSafe(m->uidl) : "") + "\n";
  };
  cli.OnMessageLine = [&](TObject*) {
    if (text.size() < kMaxShown) text += TerminalSafe(cli.CurrentLine()) + "\n";
  };
  cli.OnBatchReply = [&](TObject*, TPop3BatchCommand, int32_t n, uint16_t e) {
    if (e == 0) {
      R.Output(text + "\n");
    } else if (e == 500) {
      ++refused;
      R.Warning("the server refused TOP for message " + std::to_string(n) + ": " + Printable(cli.LastResponse()));
    }
    text.clear();
  };
  uint16_t e = 0;
  try {
    e = session.RunBatch([&](TPipelinedPop3Cli& c) {
      for (auto* m : which) c.QueueTop(m->number, int32_t(Cl.headerLines));
    });
  } catch (...) {
    cli.OnMessageBegin = nullptr;
    cli.OnMessageLine = nullptr;
    cli.OnBatchReply = nullptr;
    throw;
  }
  cli.OnMessageBegin = nullptr;
  cli.OnMessageLine = nullptr;
  cli.OnBatchReply = nullptr;
  if (e == 10004) throw SessionError(kExitNetwork, "the connection to " + session.Where() + " broke off");
  if (which.empty()) R.Output(AccountLabel(A) + ": no " + (A.fetchAll ? "" : "new ") + "messages\n");
  return refused > 0 ? kExitProtocol : kExitOk;
}

int DryRun(const Account& A, Reporter& R, const Selection& s, Delivery* d) {
  std::string line = AccountLabel(A) + ": would fetch " + Plural(s.fetch.size(), "message", "messages") + " (" +
                     FormatBytes(s.fetchBytes) + ") into " + (d ? d->Describe() : std::string("?"));
  if (A.deleteAfter) line += " and delete " + std::to_string(s.fetch.size() + s.oldSeen.size()) + " from the server";
  if (!s.tooBig.empty()) line += "; " + Plural(s.tooBig.size(), "message", "messages") + " over the size limit";
  R.Output(line + "\n");
  return s.fetch.empty() ? kExitNothingNew : kExitOk;
}

}  // namespace

std::string AccountLabel(const Account& A) {
  return Printable(A.name.empty() ? A.user + "@" + HostPortText(A.connection.host, "") : A.name, 80);
}

std::string TerminalSafe(const std::string& S) {
  std::string out;
  out.reserve(S.size());
  for (unsigned char c : S) {
    if ((c < 32 && c != '\t') || c == 127) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out;
}

int RunAccount(const Account& A, const CommandLine& Cl, Reporter& R) {
  R.SetAccount(AccountLabel(A));
  const bool fetching = Cl.mode == Mode::Fetch && !Cl.dryRun;
  try {
    UidlState state;
    try {
      state.Open(A.stateFile, !fetching);
    } catch (const StateBusy& e) {
      R.Error(e.what());
      return kExitNetwork;
    } catch (const StateError& e) {
      R.Error(e.what());
      return kExitDelivery;
    }
    std::unique_ptr<Delivery> delivery;
    if (Cl.mode == Mode::Fetch) delivery = MakeDelivery(A);
    if (fetching) {
      try {
        delivery->Prepare();
      } catch (const DeliveryError& e) {
        R.Error(e.what());
        return kExitDelivery;
      }
    }
    Secret password, proxyPassword;
    const bool proxyAuth = A.connection.proxy == ProxyKind::Socks5 && !A.connection.proxyUser.empty();
    try {
      auto warn = [&R](const std::string& w) { R.Warning(w); };
      password = ObtainSecret(
          A.password, "Password for " + Printable(A.user) + "@" + HostPortText(A.connection.host, "") + ": ", warn);
      if (proxyAuth)
        proxyPassword = ObtainSecret(
            A.connection.proxyPassword,
            "Password for " + Printable(A.connection.proxyUser) + " on the proxy " + A.connection.proxyHost + ": ",
            warn);
    } catch (const PasswordError& e) {
      R.Error(e.what());
      return StopRequested() ? 128 + StopSignal() : int(kExitConfig);
    }

    Pop3Session session(A, R);
    session.Connect(proxyAuth ? &proxyPassword : nullptr);
    session.ReadCapabilities();
    session.Login(password);
    bool hasUidl = false;
    auto listing = session.Listing(hasUidl);
    Selection sel = Select(A, std::move(listing), hasUidl, state);
    if (!hasUidl && !A.fetchAll && (Cl.mode == Mode::Fetch || Cl.mode == Mode::Headers)) {
      session.Quit();
      R.Error("the server gives no UIDLs, so popfetch cannot tell new messages from old ones; use --all");
      return kExitProtocol;
    }
    int code = kExitOk;
    switch (Cl.mode) {
      case Mode::Status: code = Status(A, R, sel); break;
      case Mode::List: code = List(A, R, sel, state); break;
      case Mode::Headers: code = Headers(A, Cl, R, session, sel); break;
      case Mode::Fetch:
        if (Cl.dryRun) {
          code = DryRun(A, R, sel, delivery.get());
          break;
        }
        return Fetch(A, R, session, *delivery, state, sel).Run();
    }
    session.Quit();
    return code;
  } catch (const SessionError& e) {
    if (e.code == kExitInterrupted) {
      R.Error("stopped; every message delivered so far is recorded");
      return 128 + (StopSignal() ? StopSignal() : 2);
    }
    R.Error(e.what());
    return e.code;
  }
}

}  // namespace popfetch
