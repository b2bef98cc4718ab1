// Asynchronous look-ups by name and by address: completion, replacement,
// cancelling, stale completions and the refused arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestHostsFile.h"
#include "TestPump.h"
#include "TestingSeams.h"
#include "WSocket.h"

namespace brelvik {
namespace {

// Reaches the look-up's task handle, buffer and window.
class LookupProbe : public TCustomWSocket {
 public:
  using TCustomWSocket::TCustomWSocket;
  // Returned by reference so that a test can also plant a handle and make the socket believe a
  // look-up is running.
  HANDLE& LookupRequest() { return Lookup().FLookupRequest; }
  // The memory in which the socket expects Winsock's host entry; tests write their own entries
  // there.
  char* EntryBuffer() { return HostEntryBuffer(); }
  HWND& HiddenWindow() { return FHiddenWindow; }
};

// Both handlers append to one list, so a test can check the order of an error and a completion as
// well as their number.
struct Event {
  std::string kind;  // "done" or "error"
  uint16_t code;
};

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the hosts file could not be set up, the fatal failure here keeps the test body from
    // running against the machine's own names.
    ASSERT_TRUE(hosts.Ok());
    s.OnDnsLookupDone = [this](TObject* sender, uint16_t err) {
      EXPECT_EQ(sender, &s);
      events.push_back({"done", err});
    };
    // An exception caught while a message is being handled would otherwise not reach the test;
    // here it becomes a failure.
    s.OnBgException = [](TObject*, Exception& e, bool&) { ADD_FAILURE() << "background exception: " << e.what(); };
  }
  // The delay is shared by the whole process, so a test that sets it must not slow down the next
  // one.
  void TearDown() override { testing_seams::SetLookupDelay(0); }

  void UseOnError() {
    // Setting OnError changes how errors come out: with a handler they are recorded here, without
    // one the call throws ESocketException.
    s.OnError = [this](TObject*) { events.push_back({"error", uint16_t(s.LastError())}); };
  }
  // Returns at the first event of either kind. A test that must rule out a second one has to pump
  // on afterwards.
  bool WaitDone(int timeoutMs = 5000) {
    return test::PumpUntil([&] { return !events.empty(); }, timeoutMs);
  }
  std::vector<std::string> Results() { return s.DnsResultList().Items(); }
  // Waits, without dispatching anything, until the look-up's completion is queued.
  bool CompletionQueued(UINT msg) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    MSG m;
    // PM_NOREMOVE leaves the message in the queue, and the filter looks at this one message for
    // this window only. The look-up is then finished for Winsock but not yet seen by the socket,
    // which is the state the stale-completion tests need.
    while (!PeekMessageA(&m, s.Handle(), msg, msg, PM_NOREMOVE)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Declared before the socket, so the test names exist before the socket is built and outlast it.
  test::TestHostsFile hosts{test::TestHostsFile::DefaultContent(test::HostName())};
  LookupProbe s{nullptr};
  std::vector<Event> events;
};

template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const ESocketException& e) {
    return e.Message();
  }
  return "(no ESocketException)";
}

// ---------------------------------------------------------------- by name

TEST_F(LookupTest, DottedAddressCompletesInsideTheCall) {
  struct Case {
    const char* text;
    // inet_addr puts the last part of a short form into all remaining bytes, so "127.1" is
    // 127.0.0.1. The result shows the parsed address, not the text passed in.
    const char* result;  // the canonical dotted form
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"127.1", "127.0.0.1"}, {"10.0.0.255", "10.0.0.255"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A previous name look-up's list must not survive.
    events.clear();
    s.DnsLookup("multi.test");
    ASSERT_TRUE(WaitDone());
    ASSERT_EQ(s.DnsResultList().Count(), 3);

    events.clear();
    s.DnsLookup(c.text);
    // Nothing was pumped since the call, so the event can only have come from inside DnsLookup. No
    // task was started, which is why the handle below is 0.
    ASSERT_EQ(events.size(), 1u);  // before DnsLookup returned
    EXPECT_EQ(events[0].code, 0);
    EXPECT_EQ(s.DnsResult(), c.result);
    EXPECT_TRUE(Results().empty());
    EXPECT_EQ(s.LookupRequest(), 0u);
  }
}

TEST_F(LookupTest, BroadcastAddressIsLookedUpAsAName) {
  // inet_addr returns the same all-ones value for this address as for text it cannot parse. The
  // socket cannot tell the two apart and takes the route for names.
  s.DnsLookup("255.255.255.255");
  EXPECT_TRUE(events.empty());
  EXPECT_NE(s.LookupRequest(), 0u);
  ASSERT_TRUE(WaitDone());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(s.DnsResult(), "255.255.255.255");
  EXPECT_EQ(Results(), (std::vector<std::string>{"255.255.255.255"}));
}

TEST_F(LookupTest, NameGivesAllAddressesInOrder) {
  s.DnsLookup("multi.test");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(s.DnsResult(), "");
  ASSERT_TRUE(WaitDone());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(Results(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  // The single result is the first entry of the list.
  EXPECT_EQ(s.DnsResult(), "127.0.0.2");
  EXPECT_EQ(s.LookupRequest(), 0u);
  // Pumps on after the completion to catch a second report of the same look-up.
  test::PumpFor(100);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(LookupTest, UnknownNameReportsTheLookupError) {
  // A successful look-up first, so that there is an old result for the failing one to clear.
  s.DnsLookup("single.test");
  ASSERT_TRUE(WaitDone());
  ASSERT_EQ(s.DnsResult(), "127.0.0.5");

  events.clear();
  s.DnsLookup("missing.test");
  EXPECT_EQ(s.DnsResult(), "");  // cleared when the look-up starts
  ASSERT_TRUE(WaitDone());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, WSAHOST_NOT_FOUND);
  EXPECT_EQ(s.DnsResult(), "");
  EXPECT_TRUE(Results().empty());
}

TEST_F(LookupTest, LookupsRunOnAClosedSocketAndSurviveClose) {
  ASSERT_EQ(s.State(), wsClosed);
  // The delay keeps the look-up running while Close is called; without it the completion might
  // already be queued.
  testing_seams::SetLookupDelay(200);
  s.DnsLookup("single.test");
  s.Close();
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(s.DnsResult(), "127.0.0.5");
  s.Close();
  EXPECT_EQ(s.DnsResult(), "127.0.0.5");
}

// ---------------------------------------------------------------- replacing and cancelling

TEST_F(LookupTest, NewLookupReplacesAnOutstandingOne) {
  testing_seams::SetLookupDelay(300);
  s.DnsLookup("multi.test");
  const HANDLE first = s.LookupRequest();
  ASSERT_NE(first, 0u);
  s.DnsLookup("single.test");
  // Completions are matched to the running look-up by task handle, so the replacement needs a
  // handle that differs from the first.
  EXPECT_NE(s.LookupRequest(), first);
  ASSERT_TRUE(WaitDone());
  test::PumpFor(600);  // the first would have finished by now
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(s.DnsResult(), "127.0.0.5");
  EXPECT_EQ(Results(), (std::vector<std::string>{"127.0.0.5"}));
}

TEST_F(LookupTest, ReplacedLookupWhoseCompletionIsQueuedStaysSilent) {
  s.DnsLookup("multi.test");
  // The first look-up's message is already in the queue, so cancelling the task can no longer stop
  // it from arriving.
  ASSERT_TRUE(CompletionQueued(WM_ASYNCGETHOSTBYNAME));
  s.ReverseDnsLookup("127.0.0.9");
  ASSERT_TRUE(WaitDone());
  test::PumpFor(100);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(s.DnsResult(), "reverse.test");
  // Only the second look-up's answer is listed: the stale message was dispatched too but neither
  // reported nor added its addresses.
  EXPECT_EQ(Results(), (std::vector<std::string>{"reverse.test"}));
}

TEST_F(LookupTest, CancelReportsInterruptedAtOnceAndIgnoresLateCompletions) {
  testing_seams::SetLookupDelay(500);  // still running when the cancel comes
  s.DnsLookup("multi.test");
  const HANDLE cancelled = s.LookupRequest();
  ASSERT_NE(cancelled, 0u);
  s.CancelDnsLookup();
  // The cancelled look-up still gets its one completion event, with WSAEINTR in place of a result,
  // so a caller waiting for the end is not left hanging.
  ASSERT_EQ(events.size(), 1u);  // before CancelDnsLookup returned
  EXPECT_EQ(events[0].code, WSAEINTR);
  EXPECT_EQ(s.LookupRequest(), 0u);

  test::PumpFor(800);
  // A completion that still turns up for the cancelled task is dropped.
  PostMessageA(s.Handle(), WM_ASYNCGETHOSTBYNAME, WPARAM(cancelled), 0);
  test::PumpFor(100);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(s.DnsResult(), "");
  EXPECT_TRUE(Results().empty());

  // And it does not disturb the next look-up either.
  testing_seams::SetLookupDelay(200);
  events.clear();
  s.DnsLookup("single.test");
  // The forged message carries 0 in lParam, which means no error. Only the handle in wParam tells
  // it from the real completion, so a missing handle check would end the new look-up early.
  PostMessageA(s.Handle(), WM_ASYNCGETHOSTBYNAME, WPARAM(cancelled), 0);
  ASSERT_TRUE(WaitDone());
  test::PumpFor(50);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(s.DnsResult(), "127.0.0.5");
}

TEST_F(LookupTest, CancelWithNothingOutstandingDoesNothing) {
  UseOnError();
  s.CancelDnsLookup();
  s.DnsLookup("127.0.0.1");  // completes at once: nothing left to cancel
  // Removes the event of the completed look-up, so that anything recorded later must come from the
  // cancel.
  events.clear();
  s.CancelDnsLookup();
  test::PumpFor(50);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(s.DnsResult(), "127.0.0.1");
}

// Winsock can no longer cancel a look-up whose completion is already queued:
// the failed cancel is reported and the queued completion is dropped.
TEST_F(LookupTest, CancelAfterCompletionIsReportedAsFailedCancel) {
  UseOnError();
  s.DnsLookup("multi.test");
  ASSERT_TRUE(CompletionQueued(WM_ASYNCGETHOSTBYNAME));
  s.CancelDnsLookup();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "error");
  // WSAEALREADY, 10037, is Winsock's answer when the task to be cancelled has already completed.
  EXPECT_EQ(events[0].code, WSAEALREADY);
  // The handle is given up even though the cancel failed. That is what makes the socket ignore the
  // completion still waiting in the queue.
  EXPECT_EQ(s.LookupRequest(), 0u);
  test::PumpFor(100);
  EXPECT_EQ(events.size(), 1u);

  s.OnError = nullptr;
  s.DnsLookup("multi.test");
  ASSERT_TRUE(CompletionQueued(WM_ASYNCGETHOSTBYNAME));
  // rfind with position 0 can only match at the start, so a result of 0 means the message begins
  // with this text; what follows is left open.
  EXPECT_EQ(MessageOf([&] { s.CancelDnsLookup(); }).rfind("Error 10037 in function WSACancelAsyncRequest\r\n", 0), 0u);
}

TEST(LookupOwnership, OwnerFreeingTheSocketCancelsSilently) {
  test::TestHostsFile hosts(test::TestHostsFile::DefaultContent(test::HostName()));
  ASSERT_TRUE(hosts.Ok());
  testing_seams::SetLookupDelay(300);
  int done = 0;
  {
    // The owner deletes the socket when this block ends, with the look-up still outstanding. The
    // counter lives outside the block, so a late event could still be counted.
    TComponent owner(nullptr);
    auto* s = new TCustomWSocket(&owner);
    s->OnDnsLookupDone = [&](TObject*, uint16_t) { ++done; };
    s->DnsLookup("multi.test");
  }
  test::PumpFor(600);  // the look-up would have finished into freed memory
  EXPECT_EQ(done, 0);
  // This test does not use the fixture, so the delay must be reset by hand.
  testing_seams::SetLookupDelay(0);
}

// ---------------------------------------------------------------- refused arguments

TEST_F(LookupTest, RefusedArgumentsLeaveEverythingAsItWas) {
  // One character over the limit: 256 are accepted, as a later test shows. The address case
  // reaches 257 as well, with 9 characters of address and 248 spaces.
  const std::string tooLong(257, 'a');
  struct Case {
    const char* what;
    std::function<void(TCustomWSocket&)> start;
    const char* message;
  } cases[] = {
      {"empty name", [](TCustomWSocket& x) { x.DnsLookup(""); }, "DNS lookup: invalid host name."},
      {"empty address", [](TCustomWSocket& x) { x.ReverseDnsLookup(""); }, "DNS lookup: invalid host name."},
      {"long name", [&](TCustomWSocket& x) { x.DnsLookup(tooLong); }, "DNS lookup: host name too long."},
      {"long address", [&](TCustomWSocket& x) { x.ReverseDnsLookup("127.0.0.9" + std::string(248, ' ')); },
       "DNS lookup: host address too long."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.OnError = nullptr;
    events.clear();
    // Gives the socket a known result without leaving a task running, so that the checks below can
    // see whether a refused call touches it.
    s.DnsLookup("127.0.0.1");
    events.clear();

    // Without OnError: the exception, and nothing else.
    EXPECT_EQ(MessageOf([&] { c.start(s); }), c.message);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(s.DnsResult(), "127.0.0.1");

    // With OnError: OnError, then the look-up's end with "invalid argument".
    UseOnError();
    // With a handler set the call returns normally. The caller still gets a completion event after
    // the error, so code that waits only for the end of a look-up works here too.
    c.start(s);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "error");
    EXPECT_EQ(events[1].kind, "done");
    EXPECT_EQ(events[1].code, WSAEINVAL);
    // A refusal comes before the point where a started look-up clears the old result.
    EXPECT_EQ(s.DnsResult(), "127.0.0.1");

    // An outstanding look-up keeps running and reports.
    s.OnError = nullptr;
    events.clear();
    testing_seams::SetLookupDelay(200);
    s.DnsLookup("multi.test");
    // The arguments are checked before the running look-up is replaced, so the refused call must
    // neither cancel it nor change its handle.
    EXPECT_THROW(c.start(s), ESocketException);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(events[0].code, 0);
    EXPECT_EQ(s.DnsResult(), "127.0.0.2");
    testing_seams::SetLookupDelay(0);
  }
}

TEST_F(LookupTest, LongestAcceptedTextsGoToWinsock) {
  s.DnsLookup(std::string(256, 'a'));
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(events[0].code, WSAHOST_NOT_FOUND);

  events.clear();
  // Nine characters and 247 spaces make exactly 256. The spaces after the address do not keep it
  // from being parsed.
  s.ReverseDnsLookup("127.0.0.9" + std::string(247, ' '));
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(s.DnsResult(), "reverse.test");
}

TEST_F(LookupTest, StartRefusedByWinsock) {
  const HWND window = s.HiddenWindow();
  s.HiddenWindow() = 0;  // Winsock refuses a look-up without a window to report to
  EXPECT_EQ(MessageOf([&] { s.DnsLookup("multi.test"); }), "multi.test: can't start DNS lookup, error #10022");
  // The handle must stay 0 after a refused start, or the socket would count a look-up as running
  // that can never complete.
  EXPECT_EQ(s.LookupRequest(), 0u);
  EXPECT_EQ(MessageOf([&] { s.ReverseDnsLookup("127.0.0.9"); }), "127.0.0.9: can't start DNS lookup, error #10022");
  EXPECT_EQ(s.LookupRequest(), 0u);

  UseOnError();
  s.DnsLookup("multi.test");
  // Only the error is reported here. Unlike a refused argument, a start refused by Winsock brings
  // no completion event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "error");
  // The real window is put back before pumping, so that a completion could be delivered if there
  // were one.
  s.HiddenWindow() = window;
  test::PumpFor(50);
  EXPECT_EQ(events.size(), 1u);  // no look-up was started, so none reports
}

// ---------------------------------------------------------------- by address

TEST_F(LookupTest, ReverseLookupGivesTheOfficialName) {
  s.ReverseDnsLookup("127.0.0.9");
  EXPECT_TRUE(events.empty());  // no shortcut for dotted addresses
  ASSERT_TRUE(WaitDone());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(s.DnsResult(), "reverse.test");
  EXPECT_EQ(Results(), (std::vector<std::string>{"reverse.test"}));
}

TEST_F(LookupTest, ReverseLookupFailureLeavesResultsEmpty) {
  // Fills the list with three addresses, so that the empty list at the end proves the failed
  // look-up cleared it.
  s.DnsLookup("multi.test");
  ASSERT_TRUE(WaitDone());
  events.clear();
  s.ReverseDnsLookup("127.0.0.99");
  ASSERT_TRUE(WaitDone());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, WSAHOST_NOT_FOUND);
  EXPECT_EQ(s.DnsResult(), "");
  EXPECT_TRUE(Results().empty());
}

TEST_F(LookupTest, ReverseLookupOfNonAddressAsksForBroadcast) {
  // Text that inet_addr cannot parse yields the all-ones value, which is also 255.255.255.255. The
  // socket passes it on as an address, and the test's hosts file has a name for it.
  s.ReverseDnsLookup("not-an-address");
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(s.DnsResult(), "broadcast.test");
}

// ---------------------------------------------------------------- malformed answers

// Lays out, in the socket's buffer, a host entry whose pointers point inside it.
void PlantEntry(char* buf, const char* name, bool withAddress) {
  std::memset(buf, 0, 1025);
  auto* he = reinterpret_cast<hostent*>(buf);
  // The pieces lie one after another: the hostent, one alias slot, two address slots, the four
  // address bytes and the name. Each pointer is derived from the one before, so a change in one
  // size moves all that follow.
  char** aliases = reinterpret_cast<char**>(buf + sizeof(hostent));
  char** addrs = aliases + 1;
  char* addr = reinterpret_cast<char*>(addrs + 2);
  char* text = addr + 4;
  aliases[0] = nullptr;
  const unsigned char ip[4] = {127, 0, 0, 42};
  std::memcpy(addr, ip, 4);
  // A null first slot makes the address list empty, while the list pointer itself stays valid.
  addrs[0] = withAddress ? addr : nullptr;
  addrs[1] = nullptr;
  if (name) std::strcpy(text, name);
  he->h_name = name ? text : nullptr;
  he->h_aliases = aliases;
  he->h_addrtype = AF_INET;
  he->h_length = 4;
  he->h_addr_list = addrs;
}

TEST_F(LookupTest, AnswerWithoutAddressOrNameIsNoData) {
  struct Case {
    const char* what;
    UINT msg;
    const char* name;
    bool withAddress;
    uint16_t code;
    const char* result;
  } cases[] = {
      {"name look-up, no address", WM_ASYNCGETHOSTBYNAME, "empty.test", false, WSANO_DATA, ""},
      {"address look-up, no name", WM_ASYNCGETHOSTBYADDR, nullptr, true, WSANO_DATA, ""},
      {"name look-up, sound entry", WM_ASYNCGETHOSTBYNAME, "planted.test", true, 0, "127.0.0.42"},
      {"address look-up, sound entry", WM_ASYNCGETHOSTBYADDR, "planted.test", true, 0, "planted.test"},
  };
  // An arbitrary handle that no real task supplied; it has to match only between the socket and
  // the posted message.
  const HANDLE fake = 0x7777;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    PlantEntry(s.EntryBuffer(), c.name, c.withAddress);
    // With the handle planted, the socket takes the posted message for the end of its own look-up
    // and reads the planted entry. The entry and the handle must both be in place before the
    // message is dispatched.
    s.LookupRequest() = fake;
    PostMessageA(s.Handle(), c.msg, WPARAM(fake), 0);
    ASSERT_TRUE(WaitDone());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, c.code);
    EXPECT_EQ(s.DnsResult(), c.result);
    // A sound entry gives one list item and an answer without data gives none, so the count
    // follows from whether a result text is expected.
    EXPECT_EQ(s.DnsResultList().Count(), *c.result ? 1 : 0);
    EXPECT_EQ(s.LookupRequest(), 0u);
  }
}

// While no look-up runs, no completion is taken, whatever its handle.
TEST_F(LookupTest, IdleSocketIgnoresCompletions) {
  // The entry is sound, so a completion accepted by mistake would produce a visible event and
  // result.
  PlantEntry(s.EntryBuffer(), "planted.test", true);
  // Handle 0 is the important case: an idle socket's own handle is 0 too, so comparing the handles
  // alone would accept this message.
  for (WPARAM h : {WPARAM(0), WPARAM(1), WPARAM(0x7777)}) {
    PostMessageA(s.Handle(), WM_ASYNCGETHOSTBYNAME, h, 0);
    PostMessageA(s.Handle(), WM_ASYNCGETHOSTBYADDR, h, 0);
  }
  test::PumpFor(100);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(s.DnsResult(), "");
}

}  // namespace
}  // namespace brelvik
