// popdemo: a small POP3 server for trying popfetch (and other POP3 clients)
// on this machine. It serves one Maildir folder to one user on 127.0.0.1
// only; the password comes from a file, never from the command line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DemoServer.h"
#include "Framework.h"
#include "WSocket.h"
#include "WinApi.h"
#if POPDEMO_TLS
#include "DemoCertificate.h"
#endif

using namespace popdemo;

namespace {

// This text goes to stdout for --help and to stderr, after the message, when an argument is
// refused. An option added to the chain in main has to be described here too, and the defaults
// named here have to match ServerOptions.
const char* kUsage =
    "usage: popdemo --maildir DIR --password-file FILE [options]\n"
    "\n"
    "Serves the Maildir folder DIR over POP3 on 127.0.0.1 (USER/PASS, APOP, STAT,\n"
    "LIST, UIDL, RETR, TOP, DELE, RSET, NOOP, QUIT, CAPA with PIPELINING, and\n"
    "STLS with --tls). Messages are numbered in file-name order (new/ and cur/);\n"
    "DELE removes files at QUIT.\n"
    "\n"
    "  --maildir DIR         the folder to serve (with new/ and cur/)\n"
    "  --password-file FILE  the password (first line of the file)\n"
    "  --user NAME           the user name (default: demo)\n"
    "  --listen ADDR         the address to listen on (default 127.0.0.1): IPv4 or\n"
    "                        IPv6 (::1, [::1]; :: serves both), optionally with\n"
    "                        the port (127.0.0.1:1100, [::1]:1100)\n"
    "  --port N              the port (default 0: any free port)\n"
    "  --port-file FILE      write the port there once listening (for scripts)\n"
    "  --no-apop             no APOP timestamp in the greeting\n"
    "  --no-pipelining       leave PIPELINING out of the CAPA list\n"
    "  --tls                 make a self-signed certificate (in memory, for 127.0.0.1\n"
    "                        and localhost), offer STLS, and print the certificate's\n"
    "                        SHA-256 fingerprint for clients to pin\n"
    "  --tls-port N          also listen on port N with TLS from the first byte\n"
    "                        (0: any free port; implies --tls)\n"
    "  --tls-port-file FILE  write that port there once listening\n"
    "  --fingerprint-file FILE  write the fingerprint there (for scripts)\n"
    "  --idle-timeout SECONDS  close a connection idle this long, deleting nothing\n"
    "                        (default 600; 0: never)\n"
    "  --login-delay SECONDS answer a refused login after this (default 1; doubling\n"
    "                        with each refusal beyond three a minute, up to 16 times;\n"
    "                        0: at once)\n"
    "  --rate BYTES          send at most BYTES a second (k and M suffixes), to watch\n"
    "                        a client's progress on a fast machine\n"
    "  --once                stop after the first session has ended\n"
    "  --fault KIND:N        after N reply bytes of a session, KIND is close (the\n"
    "                        server goes away), reset (a TCP reset) or stall (no more\n"
    "                        output); only the first session that gets that far,\n"
    "                        unless --fault-every-session\n"
    "  --quiet               print nothing but errors\n"
    "\n"
    "It prints \"popdemo: serving DIR on ADDR:PORT\" ([ADDR]:PORT for IPv6) when\n"
    "ready (and, with --tls, \"popdemo: certificate SHA-256 fingerprint FP\") and\n"
    "stops on SIGINT or SIGTERM.\n";

// Set by the signal thread and read by the loop in main, hence atomic; once true it stays true.
std::atomic<bool> gStop{false};

// Reads a decimal count with an optional k or M suffix in either case: "4k" gives 4096 and "2M"
// gives 2097152. Empty text, text without digits and other suffixes return false and leave out as
// it was.
bool ParseBytes(const std::string& s, uint64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoull reports a number too large for its type through errno and does not reset errno on
  // success, so an older error has to be cleared first.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno || end == s.c_str()) return false;
  std::string unit = end;
  if (unit == "k" || unit == "K") v *= 1024;
  else if (unit == "m" || unit == "M") v *= 1024 * 1024;
  else if (!unit.empty()) return false;
  out = v;
  return true;
}

// Writes the text beside the target and renames it into place, so a script polling for path finds
// the whole text or nothing new, never half a line. The temporary name stays in the same directory
// because rename cannot cross file systems.
void WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  // The result of fclose counts too, since buffered text may reach the file only then. The rename
  // comes last, so a failed write leaves an existing file at path untouched.
  if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot write " + path);
}

// Returns the text up to the first newline, or all of it when there is none, and stops reading
// once 64 KiB are collected. A file written with CRLF works too: "secret\r\n" gives "secret". An
// empty first line gives an empty string, which main refuses as a password.
std::string ReadFirstLine(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, size_t(n));
  ::close(fd);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// Runs in three stages, each with its own exit code: 64 for refused arguments (with the usage
// text), 78 for a password file that cannot be used, 69 for an exception while starting or
// serving. A stop by signal, a finished --once run and --help return 0.
int main(int argc, char** argv) {
  ServerOptions o;
  o.credentials.user = "demo";
  std::string passwordFile, portFile, tlsPortFile, fingerprintFile;
  uint16_t port = 0;
  int tlsPort = -1;  // -1: no TLS port
  bool quiet = false, tls = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Takes the next argument as the option's value and moves i onto it, so the for loop does
      // not read it as an option. The reference a stays bound to the option itself, which is why
      // the message can still name it.
      auto value = [&]() -> std::string {
        if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
        return args[++i];
      };
      if (a == "--maildir") o.maildir = value();
      else if (a == "--password-file") passwordFile = value();
      else if (a == "--user") o.credentials.user = value();
      else if (a == "--port") {
        uint64_t v = 0;
        if (!ParseBytes(value(), v) || v > 65535) throw std::invalid_argument("--port takes 0 to 65535");
        port = uint16_t(v);
      } else if (a == "--port-file") portFile = value();
      else if (a == "--listen") {
        std::string host, listenPort;
        const std::string v = value();
        if (!brelvik::WSocketSplitHostPort(v, host, listenPort) || host.empty())
          throw std::invalid_argument("--listen takes an address, such as 127.0.0.1, ::1 or [::1]:1100");
        uint64_t n = 0;
        if (!listenPort.empty() && (!ParseBytes(listenPort, n) || n > 65535))
          throw std::invalid_argument("--listen: the port is 0 to 65535");
        // A port in --listen replaces an earlier --port and the reverse, so the last one given
        // wins. An address without a port leaves port alone: "--port 1100 --listen ::1" still
        // listens on 1100.
        if (!listenPort.empty()) port = uint16_t(n);
        o.listenAddr = host;
      } else if (a == "--tls") tls = true;
      else if (a == "--tls-port") {
        uint64_t v = 0;
        if (!ParseBytes(value(), v) || v > 65535) throw std::invalid_argument("--tls-port takes 0 to 65535");
        tlsPort = int(v);
        tls = true;
      } else if (a == "--tls-port-file") tlsPortFile = value();
      else if (a == "--fingerprint-file") fingerprintFile = value();
      else if (a == "--idle-timeout") {
        uint64_t v = 0;
        if (!ParseBytes(value(), v) || v > 86400)
          throw std::invalid_argument("--idle-timeout takes 0 to 86400 seconds");
        o.idleTimeoutSeconds = int(v);
      } else if (a == "--login-delay") {
        std::string v = value();
        char* end = nullptr;
        double d = std::strtod(v.c_str(), &end);
        // *end refuses text after the number, such as "2s". The range is written as a negated
        // "inside" test because strtod also accepts "nan", for which both comparisons are false.
        if (v.empty() || *end || !(d >= 0 && d <= 60))
          throw std::invalid_argument("--login-delay takes 0 to 60 seconds");
        o.loginDelaySeconds = d;
      } else if (a == "--no-apop") o.protocol.apop = false;
      else if (a == "--no-pipelining") o.protocol.pipelining = false;
      else if (a == "--rate") {
        if (!ParseBytes(value(), o.rateBytesPerSecond)) throw std::invalid_argument("--rate takes bytes a second");
      } else if (a == "--once") o.once = true;
      else if (a == "--fault") {
        std::string v = value();
        size_t colon = v.find(':');
        std::string kind = v.substr(0, colon);
        if (kind == "close") o.fault.kind = FaultKind::Close;
        else if (kind == "reset") o.fault.kind = FaultKind::Reset;
        else if (kind == "stall") o.fault.kind = FaultKind::Stall;
        else throw std::invalid_argument("--fault takes close:N, reset:N or stall:N");
        // Without a colon, substr above yields the whole text, so a bare "close" passes the kind
        // test and is refused only here. "reset:4k" ends up as FaultKind::Reset with afterBytes
        // 4096.
        if (colon == std::string::npos || !ParseBytes(v.substr(colon + 1), o.fault.afterBytes))
          throw std::invalid_argument("--fault takes close:N, reset:N or stall:N");
      } else if (a == "--fault-every-session") o.fault.everySession = true;
      else if (a == "--quiet") quiet = true;
      else if (a == "-h" || a == "--help") {
        // Help ends the run at once, before the check for required options, so it works alone; a
        // bad option standing before it is still reported first.
        std::fputs(kUsage, stdout);
        return 0;
      } else throw std::invalid_argument("unknown option " + a);
    }
    if (o.maildir.empty() || passwordFile.empty())
      throw std::invalid_argument("--maildir and --password-file are needed");
    // Checks that involve several options wait until the whole line is read, so their order does
    // not matter: --tls-port-file may stand before the --tls it needs.
    if (!tls && (!tlsPortFile.empty() || !fingerprintFile.empty()))
      throw std::invalid_argument("--tls-port-file and --fingerprint-file go with --tls");
    // Refusing here keeps a build without TLS from reaching the certificate step below, which is
    // compiled out there and would leave the fingerprint empty.
    if (tls && !DemoServer::TlsAvailable()) throw std::invalid_argument("this popdemo was built without TLS");
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "popdemo: %s\n\n%s", e.what(), kUsage);
    return 64;
  }
  try {
    o.credentials.password = ReadFirstLine(passwordFile);
    if (o.credentials.password.empty()) throw std::runtime_error("the password file " + passwordFile + " is empty");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "popdemo: %s\n", e.what());
    return 78;
  }

  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGTERM);
  sigaddset(&stopSet, SIGHUP);
  // The signals must be blocked before the thread below starts: it inherits this mask, and sigwait
  // needs them blocked in every thread, or one could be delivered with its default action and kill
  // the process.
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
  const uint64_t mainThread = brelvik::CurrentThreadId();
  // Turns a stop signal into an ordinary message for the main loop, outside any signal handler,
  // where few calls are allowed. The captures are copies because the detached thread is never
  // joined and must not depend on main's locals.
  std::thread([stopSet, mainThread] {
    int sig = 0;
    sigwait(&stopSet, &sig);
    // Set before the quit is posted, so that the loop already finds the flag true when the post
    // wakes it.
    gStop = true;
    brelvik::PostThreadQuit(mainThread, 0);
  }).detach();

  try {
    std::string fingerprint;
#if POPDEMO_TLS
    if (tls) {
      DemoCertificate cert = MakeDemoCertificate();
      o.certPem = cert.certPem;
      o.keyPem = cert.keyPem;
      fingerprint = cert.fingerprint;
    }
#endif
    // The server takes its own copy of the options, so certificate and key must be in o by now,
    // while o stays usable for the messages below.
    DemoServer server(o);
    uint16_t bound = server.Start(port);
    // Port 0 is a real request (any free port), so "no TLS port" has to be -1 and the test is >=
    // 0; boundTls follows the same convention.
    int boundTls = tlsPort >= 0 ? server.StartImplicitTls(uint16_t(tlsPort)) : -1;
    // The fingerprint and the TLS port first: a script that sees the port
    // file may connect at once.
    if (!fingerprintFile.empty()) WriteFileAtomically(fingerprintFile, fingerprint + "\n");
    if (!tlsPortFile.empty() && boundTls >= 0) WriteFileAtomically(tlsPortFile, std::to_string(boundTls) + "\n");
    if (!portFile.empty()) WriteFileAtomically(portFile, std::to_string(bound) + "\n");
    if (!quiet) {
      std::printf("popdemo: serving %s on %s", o.maildir.c_str(),
                  brelvik::WSocketHostPortText(o.listenAddr, std::to_string(bound)).c_str());
      if (tls) std::printf(" (with STLS)");
      if (boundTls >= 0)
        std::printf(", with TLS from the first byte on %s",
                    brelvik::WSocketHostPortText(o.listenAddr, std::to_string(boundTls)).c_str());
      std::printf("\n");
      if (tls) std::printf("popdemo: certificate SHA-256 fingerprint %s\n", fingerprint.c_str());
      // Output to a pipe is buffered in blocks, so without the flush a script waiting for the
      // "serving" line would not see it while the server runs.
      std::fflush(stdout);
    }
    while (!gStop && !server.Finished()) {
      brelvik::Application.ProcessMessages();
      server.Tick();
      // Tick may just have cleaned up the last session of a --once run, or a signal may have come;
      // testing again before the wait avoids sleeping through one more interval.
      if (gStop || server.Finished()) break;
      // The wait is bounded because paced output, held replies and idle time-outs advance in Tick,
      // even when no network message arrives.
      brelvik::WaitMessageTimeout(server.TickIntervalMs());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "popdemo: %s\n", e.what());
    return 69;
  }
  return 0;
}
