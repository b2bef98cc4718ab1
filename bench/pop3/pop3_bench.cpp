// Retrieval from Dovecot: TPop3Cli retrieving every message of a mailbox with
// Retr, one after the other, beside mpop and curl retrieving the same
// messages from the same server, in the same run. Each peer runs as a child
// process (ours re-executes this program), timed from start to exit, in
// interleaved rounds; every peer logs in with USER/PASS, retrieves all
// messages, keeps them and logs out. Prints each time, the medians and the
// ratios, and checks that every peer received everything.
//
//   bench/pop3/run.sh [messages] [size] [rounds]     (as root: starts Dovecot)
//   pop3_bench ACCOUNT [rounds]                       (inside the namespace)
//
// mpop runs twice: as users run it (pipelining, which Dovecot announces) and
// with --pipelining=off, which is the one-command-at-a-time discipline of Retr.
// Both deliver to mbox /dev/null; curl writes to a file in /dev/shm (it is
// one invocation with a URL range, reusing its connection).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Pop3Prot.h"

extern char** environ;

using namespace brelvik;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---------------------------------------------------------------- our client

// Child mode: log in, Retr 1..N one after the other from OnRequestDone, QUIT.
// Prints the message count and the bytes received (lines with LF ends).
int FetchWithTPop3Cli(const std::string& account) {
  TPop3Cli cli(nullptr);
  cli.SetHost("127.0.0.1");
  cli.SetPort(Env("BRELVIK_POP3_PORT"));
  cli.SetUserName(account);
  cli.SetPassWord(Env("BRELVIK_POP3_PASSWORD"));
  int32_t next = 0, count = 0;
  long long bytes = 0;
  bool finished = false;
  int failure = 0;
  cli.OnMessageLine = [&](TObject*) { bytes += int64_t(cli.LastResponse().size()) + 1; };
  cli.OnMessageEnd = [&](TObject*) { ++count; };
  cli.OnRequestDone = [&](TObject*, TPop3Request kind, uint16_t error) {
    if (error) {
      std::fprintf(stderr, "pop3_bench: request %d failed (%u): %s\n", int(kind), error, cli.ErrorMessage().c_str());
      failure = 1;
      finished = true;
      return;
    }
    switch (kind) {
      case pop3Connect: cli.User(); break;
      case pop3User: cli.Pass(); break;
      case pop3Pass: cli.Stat(); break;
      case pop3Stat:
      case pop3Retr:
        if (next < cli.MsgCount()) {
          cli.SetMsgNum(++next);
          cli.Retr();
        } else {
          cli.Quit();
        }
        break;
      default: finished = true;
    }
  };
  cli.Connect();
  while (!finished) {
    Application.ProcessMessages();
    if (!finished) WaitMessageTimeout(1000);
  }
  std::printf("%d %lld\n", count, bytes);
  return failure;
}

// ---------------------------------------------------------------- the driver

struct Run {
  double ms;
  double cpuMs;  // user + system of the child
};

// Runs argv with stdout to `out`; returns wall and CPU time, or ms < 0.
Run Spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto t0 = Clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {-1, 0};
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  double cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pop3_bench: %s exited with status %d\n", args[0].c_str(), status);
    return {-1, cpu};
  }
  return {ms, cpu};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--fetch") return FetchWithTPop3Cli(argv[2]);
  if (argc < 2 || Env("BRELVIK_POP3_PORT").empty()) {
    std::fprintf(stderr, "usage: %s ACCOUNT [rounds]   (inside the peers' namespace; see bench/pop3/run.sh)\n",
                 argv[0]);
    return 2;
  }
  const std::string account = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string port = Env("BRELVIK_POP3_PORT");
  const std::string password = Env("BRELVIK_POP3_PASSWORD");

  // What every peer must receive: the stored messages (LF ends), and the
  // same with CR LF as curl writes them.
  long long stored = 0, wire = 0, messages = 0;
  fs::path maildir = fs::path(Env("BRELVIK_POP3_HOMES")) / account / "Maildir";
  for (const char* sub : {"new", "cur"})
    for (auto& e : fs::directory_iterator(maildir / sub)) {
      std::string b = Slurp(e.path().string());
      stored += (long long)b.size();
      wire += (long long)(b.size() + std::count(b.begin(), b.end(), '\n'));
      ++messages;
    }

  char tmpl[] = "/dev/shm/pop3_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string tmp = tmpl;
  {
    std::ofstream(tmp + "/password") << password;
    std::ofstream(tmp + "/netrc") << "machine 127.0.0.1 login " << account << " password " << password << "\n";
    ::chmod((tmp + "/password").c_str(), 0600);
    ::chmod((tmp + "/netrc").c_str(), 0600);
  }
  std::string self = fs::canonical("/proc/self/exe").string();
  auto mpop = [&](bool pipelining) {
    return std::vector<std::string>{"/usr/bin/mpop",
                                    "-C",
                                    "/dev/null",
                                    "-q",
                                    "--host=127.0.0.1",
                                    "--port=" + port,
                                    "--user=" + account,
                                    "--passwordeval=cat " + tmp + "/password",
                                    "--auth=user",
                                    "--tls=off",
                                    pipelining ? "--pipelining=auto" : "--pipelining=off",
                                    "--only-new=off",
                                    "--keep=on",
                                    "--delivery=mbox,/dev/null",
                                    "--uidls-file=" + tmp + "/uidls"};
  };
  struct Peer {
    std::string name;
    std::vector<std::string> args;
    std::vector<double> ms, cpu;
  };
  std::vector<Peer> peers = {
      {"TPop3Cli (Retr)", {self, "--fetch", account}, {}, {}},
      {"mpop", mpop(true), {}, {}},
      {"mpop --pipelining=off", mpop(false), {}, {}},
      {"curl",
       {"/usr/bin/curl", "-s", "-S", "--netrc-file", tmp + "/netrc",
        "pop3://127.0.0.1:" + port + "/[1-" + std::to_string(messages) + "]"},
       {},
       {}},
  };
  for (auto& p : peers)
    if (::access(p.args[0].c_str(), X_OK) != 0) {
      std::fprintf(stderr, "pop3_bench: %s is not installed\n", p.args[0].c_str());
      return 2;
    }

  std::printf("pop3_bench: %lld messages, %lld bytes stored (%lld on the wire), %d rounds, Dovecot on 127.0.0.1:%s\n",
              messages, stored, wire, rounds, port.c_str());
  int bad = 0;
  // One warm-up of each, so Dovecot's indexes and the page cache are built
  // before anything is timed.
  for (int r = -1; r < rounds; ++r)
    for (auto& p : peers) {
      std::string out = tmp + "/out";
      Run run = Spawn(p.args, out);
      std::string o = Slurp(out);
      bool complete = run.ms >= 0;
      if (p.name == "curl") complete = complete && (long long)o.size() == wire;
      if (p.args[0] == self) complete = complete && o == std::to_string(messages) + " " + std::to_string(stored) + "\n";
      if (!complete) {
        std::fprintf(stderr, "pop3_bench: %s did not receive everything (%s)\n", p.name.c_str(),
                     o.size() < 80 ? o.c_str() : "output size differs");
        ++bad;
      }
      if (r >= 0) {
        p.ms.push_back(run.ms);
        p.cpu.push_back(run.cpuMs);
      }
    }

  std::printf("%-24s %10s %10s %10s %12s\n", "peer", "median ms", "best ms", "cpu ms", "MB/s");
  for (auto& p : peers)
    std::printf("%-24s %10.1f %10.1f %10.1f %12.1f\n", p.name.c_str(), Median(p.ms),
                *std::min_element(p.ms.begin(), p.ms.end()), Median(p.cpu), wire / 1e3 / Median(p.ms));
  double ours = Median(peers[0].ms);
  std::printf("ratio TPop3Cli / mpop                  %.2f   (target at most 1.10)\n", ours / Median(peers[1].ms));
  std::printf("ratio TPop3Cli / mpop --pipelining=off %.2f\n", ours / Median(peers[2].ms));
  std::printf("ratio TPop3Cli / curl                  %.2f\n", ours / Median(peers[3].ms));
  fs::remove_all(tmp);
  return bad ? 1 : 0;
}
