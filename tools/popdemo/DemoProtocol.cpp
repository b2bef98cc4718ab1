#include "DemoProtocol.h"

#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "MD5.h"

namespace popdemo {

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

DemoReply Ok(const std::string& text) { return {"+OK " + text + "\r\n", false}; }
DemoReply Err(const std::string& text) { return {"-ERR " + text + "\r\n", false}; }

// A message number: digits only, at most 9 of them.
long ParseNumber(const std::string& s) {
  // Nine digits fit even a 32-bit long, so stol cannot overflow. Zero is returned as a valid
  // number: TOP accepts it as a line count, while the message lookup refuses it.
  if (s.empty() || s.size() > 9) return -1;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return -1;
  return std::stol(s);
}

// Comparing secrets in time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  // A difference in length is recorded first and the loop still runs over all of a, with zeros
  // standing in past the end of b. Both callers pass the client's text as a, so the number of
  // rounds follows what was sent.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

}  // namespace

DemoSession::DemoSession(std::string MaildirPath, DemoCredentials Credentials, DemoOptions Options, std::string Stamp)
    : maildir_(std::move(MaildirPath)), creds_(std::move(Credentials)), options_(Options), stamp_(std::move(Stamp)) {}

DemoSession::~DemoSession() { Drop(); }

std::string DemoSession::MakeStamp() {
  std::random_device rd;
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  char b[96];
  // The angle brackets belong to the stamp: the client hashes it with them, so Greeting and the
  // APOP check must use the identical string.
  std::snprintf(b, sizeof b, "<%ld.%lld.%08x@popdemo>", static_cast<long>(::getpid()),
                static_cast<long long>(tv.tv_sec), rd());
  return b;
}

std::string DemoSession::Greeting() const {
  return "+OK popdemo ready" + (options_.apop ? " " + stamp_ : std::string()) + "\r\n";
}

// Can be called again after the session has ended, as the destructor does after QUIT: box_ is then
// null and is skipped. Marked messages are not deleted here.
void DemoSession::Drop() {
  if (box_) box_->Close();
  box_.reset();
  state_ = State::Done;
}

DemoReply DemoSession::Capa() const {
  std::string s = "+OK capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\n";
  if (options_.pipelining) s += "PIPELINING\r\n";
  if (options_.stls && !tls_ && state_ == State::Authorization) s += "STLS\r\n";
  s += "RESP-CODES\r\nAUTH-RESP-CODE\r\nIMPLEMENTATION popdemo\r\n.\r\n";
  return {s, false};
}

DemoReply DemoSession::Handle(const std::string& Line) {
  if (state_ == State::Done) return {"", true};
  size_t sp = Line.find(' ');
  // Without a space, sp is npos and the whole line is the command. Only the command is raised to
  // upper case; the arguments keep their case and any further spaces, which passwords need.
  std::string cmd = Upper(Line.substr(0, sp));
  std::string args = sp == std::string::npos ? std::string() : Line.substr(sp + 1);
  if (cmd == "CAPA") return Capa();
  if (cmd == "QUIT") {
    DemoReply r = Ok("popdemo signing off");
    if (state_ == State::Transaction) {
      // The commit has to come before Drop, which closes the mailbox and with it loses the marks.
      size_t n = box_->Commit();
      r = Ok("popdemo signing off (" + std::to_string(n) + " messages deleted)");
    }
    Drop();
    r.close = true;
    return r;
  }
  return state_ == State::Authorization ? Authorization(cmd, args) : Transaction(cmd, args);
}

DemoReply DemoSession::Refuse() {
  userGiven_ = false;
  DemoReply r = Err("[AUTH] invalid user name or password");
  if (++failures_ >= 3) {
    Drop();
    r = {"-ERR [AUTH] invalid user name or password; too many failures, good bye\r\n", true};
  }
  r.loginFailed = true;
  return r;
}

// A mailbox that is locked or unreadable is not a failed login: the counter stays as it was,
// state_ does not change, and the client can send its password again later.
DemoReply DemoSession::Login() {
  box_ = std::make_unique<DemoMailbox>(maildir_);
  bool opened = false;
  try {
    opened = box_->Open();
  } catch (const std::runtime_error&) {
    box_.reset();
    return Err("[SYS/TEMP] the mailbox cannot be read");
  }
  if (!opened) {
    box_.reset();
    return Err("[IN-USE] the mailbox is in use by another session");
  }
  // Set only once the mailbox is open, because Transaction dereferences box_ without a test.
  state_ = State::Transaction;
  return Ok("logged in, " + std::to_string(box_->Count()) + " messages (" + std::to_string(box_->LiveSize()) +
            " octets)");
}

DemoReply DemoSession::Authorization(const std::string& cmd, const std::string& args) {
  if (cmd == "STLS") {
    if (!options_.stls) return Err("unknown command");
    if (tls_) return Err("TLS is already on");
    // What the client said before TLS is not carried over (RFC 2595).
    userGiven_ = false;
    DemoReply r = Ok("begin TLS");
    r.startTls = true;
    return r;
  }
  if (cmd == "USER") {
    if (args.empty()) return Err("USER needs a name");
    user_ = args;
    userGiven_ = true;
    return Ok("send the password");
  }
  if (cmd == "PASS") {
    if (!userGiven_) return Err("USER first");
    if (user_ == creds_.user && SameSecret(args, creds_.password)) return Login();
    return Refuse();
  }
  if (cmd == "APOP") {
    if (!options_.apop) return Err("APOP is not offered here");
    size_t sp = args.rfind(' ');
    if (sp == std::string::npos) return Err("APOP needs a name and a digest");
    std::string name = args.substr(0, sp), digest = args.substr(sp + 1);
    std::string want = brelvik::StrMD5(stamp_ + creds_.password);
    std::string got;
    for (char c : digest) got += char(std::toupper(static_cast<unsigned char>(c)));
    if (name == creds_.user && SameSecret(got, want)) return Login();
    return Refuse();
  }
  if (cmd == "STAT" || cmd == "LIST" || cmd == "UIDL" || cmd == "RETR" || cmd == "TOP" || cmd == "DELE" ||
      cmd == "NOOP" || cmd == "RSET")
    return Err("log in first");
  return Err("unknown command");
}

DemoReply DemoSession::Transaction(const std::string& cmd, const std::string& args) {
  DemoMailbox& box = *box_;
  auto message = [&](const std::string& arg, DemoMessage*& m) -> std::string {
    long n = ParseNumber(arg);
    m = n > 0 ? box.Get(n) : nullptr;
    if (!m) return "no such message";
    if (m->deleted) return "message " + std::to_string(n) + " is deleted";
    return "";
  };
  if (cmd == "STAT") return Ok(std::to_string(box.LiveCount()) + " " + std::to_string(box.LiveSize()));
  if (cmd == "NOOP") return Ok("");
  if (cmd == "RSET") {
    box.UndeleteAll();
    return Ok(std::to_string(box.LiveCount()) + " messages");
  }
  if (cmd == "LIST" || cmd == "UIDL") {
    const bool list = cmd == "LIST";
    if (!args.empty()) {
      DemoMessage* m = nullptr;
      std::string why = message(args, m);
      if (!why.empty()) return Err(why);
      return Ok(args + " " + (list ? std::to_string(m->size) : m->uidl));
    }
    std::string s = list ? "+OK " + std::to_string(box.LiveCount()) + " messages\r\n" : "+OK unique-ids follow\r\n";
    for (size_t i = 1; i <= box.Count(); ++i) {
      DemoMessage* m = box.Get(long(i));
      if (m->deleted) continue;
      s += std::to_string(i) + " " + (list ? std::to_string(m->size) : m->uidl) + "\r\n";
    }
    return {s + ".\r\n", false};
  }
  if (cmd == "RETR" || cmd == "TOP") {
    std::string num = args, lines;
    long bodyLines = -1;
    if (cmd == "TOP") {
      size_t sp = args.find(' ');
      if (sp == std::string::npos) return Err("TOP needs a message number and a line count");
      num = args.substr(0, sp);
      bodyLines = ParseNumber(args.substr(sp + 1));
      if (bodyLines < 0) return Err("TOP needs a line count");
    }
    DemoMessage* m = nullptr;
    std::string why = message(num, m);
    if (!why.empty()) return Err(why);
    std::string text;
    if (!box.WireText(*m, bodyLines, text)) return Err("[SYS/TEMP] the message cannot be read");
    return {"+OK " + std::to_string(m->size) + " octets\r\n" + text, false};
  }
  if (cmd == "DELE") {
    DemoMessage* m = nullptr;
    std::string why = message(args, m);
    if (!why.empty()) return Err(why);
    m->deleted = true;
    return Ok("message " + args + " deleted");
  }
  if (cmd == "USER" || cmd == "PASS" || cmd == "APOP") return Err("already logged in");
  if (cmd == "STLS" && options_.stls) return Err("STLS only before the login");
  return Err("unknown command");
}

}  // namespace popdemo
