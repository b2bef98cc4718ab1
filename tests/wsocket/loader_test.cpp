// The Winsock loader: lazy load and start-up, entry points resolved once per
// load, the failure paths and their messages, unload; the decimal helpers and
// the error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "TestingSeams.h"
#include "WSocket.h"
#include "WSocketInternal.h"

using namespace brelvik;

namespace {

// The loader keeps its state in process-wide variables: the module handle, the start-up data and
// the F... procedure pointers. Unloading before and after each test makes a test begin with
// nothing loaded, whatever ran earlier.
class Loader : public ::testing::Test {
 protected:
  void SetUp() override { WSocketUnloadWinsock(); }
  void TearDown() override {
    testing_seams::ResetLoaderSeams();
    testing_seams::SetStartupError(0);
    WSocketUnloadWinsock();
  }
};

int gCleanups = 0;
// Takes the place of the real WSACleanup in FWSACleanup; 0 is that function's success value.
int CountingCleanup() {
  ++gCleanups;
  return 0;
}
int gGetErrorCalls = 0;
int FakeGetLastError() {
  ++gGetErrorCalls;
  return 4242;
}

// Returns a marker text when nothing is thrown, so a missing exception shows up as a text
// mismatch. Exceptions of other types pass through and fail the test.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ESocketException& e) {
    return e.Message();
  }
  return "(no exception)";
}

}  // namespace

TEST_F(Loader, FirstWrapperCallLoadsAndStartsEachEntryPointResolvedOnce) {
  ASSERT_EQ(WinsockHandle, 0u);
  EXPECT_EQ(FSend, nullptr);
  // Nothing is loaded yet, so this one call has to load the library, run WSAStartup and resolve
  // "socket" before it can return a socket.
  SOCKET s = WSocket_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET) << "started: the call works";
  EXPECT_NE(WinsockHandle, 0u);
  EXPECT_EQ(loader::ModuleLoadCount("wsock32.dll"), 1);
  // The low byte is the major version and the high byte the minor one, so 0x0101 is Winsock 1.1.
  EXPECT_EQ(WinsockStartupData.wVersion, 0x0101);
  ASSERT_NE(FOpenSocket, nullptr);
  // Hiding the export now changes nothing: the cached address is used.
  testing_seams::HideExport("wsock32.dll", "socket", true);
  SOCKET s2 = WSocket_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(s2, INVALID_SOCKET);
  WSocket_closesocket(s);
  WSocket_closesocket(s2);
  // After an unload the next call loads again and looks the entry up again.
  WSocketUnloadWinsock();
  EXPECT_EQ(WinsockHandle, 0u);
  EXPECT_EQ(FOpenSocket, nullptr);
  EXPECT_EQ(FCloseSocket, nullptr);
  EXPECT_EQ(loader::ModuleLoadCount("wsock32.dll"), 0);
  // The export is still hidden from above. That did no harm while the address was cached, but the
  // unload emptied the cache, so the new look-up fails with 127, the Windows code for a procedure
  // not found.
  EXPECT_EQ(MessageOf([] { WSocket_socket(AF_INET, SOCK_STREAM, 0); }),
            "Procedure socket not found in wsock32.dll Error #127");
  EXPECT_NE(WinsockHandle, 0u) << "loaded; only that entry point is missing";
  EXPECT_EQ(FOpenSocket, nullptr);
  testing_seams::HideExport("wsock32.dll", "socket", false);
  // The failure was not remembered: the pointer stayed null, so this call asks the module again.
  s = WSocket_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET) << "looked up again, found";
  WSocket_closesocket(s);
}

TEST_F(Loader, AWrapperCallsWhateverProcedureIsAssigned) {
  // An empty name loads and starts the library without asking for a procedure, so the fake goes in
  // over a library that is already running.
  WSocketGetProc("");
  FWSAGetLastError = FakeGetLastError;
  gGetErrorCalls = 0;
  EXPECT_EQ(WSocket_WSAGetLastError(), 4242);
  EXPECT_EQ(WSocket_WSAGetLastError(), 4242);
  // Two calls, two counts: the wrapper goes through the pointer each time and keeps neither the
  // result nor a private copy of the address.
  EXPECT_EQ(gGetErrorCalls, 2);
}

TEST_F(Loader, EmptyNameOnlyLoadsAndStarts) {
  // Null is the normal answer to an empty name. It is no sign of failure, because failures are
  // thrown as ESocketException.
  EXPECT_EQ(WSocketGetProc(""), nullptr);
  HMODULE h = WinsockHandle;
  EXPECT_NE(h, 0u);
  EXPECT_NE(FWSAStartup, nullptr) << "start-up resolved its own entry point";
  EXPECT_EQ(WSocketGetProc(""), nullptr);
  // Same handle and a module count still at 1: a repeated call must not load again, or a single
  // unload would no longer balance the loads.
  EXPECT_EQ(WinsockHandle, h);
  EXPECT_EQ(loader::ModuleLoadCount("wsock32.dll"), 1);
}

TEST_F(Loader, UnavailableLibraryReports126AndIsRetriedNextTime) {
  testing_seams::SetModuleUnavailable("wsock32.dll", true);
  // 126 is the Windows code for a module not found. The handle stays 0 after it, so the next call
  // begins again with the load.
  EXPECT_EQ(MessageOf([] { WSocket_WSAGetLastError(); }), "Unable to load wsock32.dll Error #126");
  EXPECT_EQ(WinsockHandle, 0u);
  EXPECT_EQ(FWSAGetLastError, nullptr);
  testing_seams::SetModuleUnavailable("wsock32.dll", false);
  EXPECT_NO_THROW(WSocket_WSAGetLastError());
  EXPECT_NE(WinsockHandle, 0u);
}

TEST_F(Loader, StartupErrorLeavesTheLibraryLoadedAndUnstarted) {
  testing_seams::SetStartupError(WSAVERNOTSUPPORTED);
  EXPECT_EQ(MessageOf([] { WSocketGetProc("socket"); }), "wsock32.dll: WSAStartup error #10092");
  EXPECT_NE(WinsockHandle, 0u);
  // With the forced error lifted a second start-up would succeed, so the failing calls below prove
  // that none was attempted.
  testing_seams::SetStartupError(0);
  // Start-up is not tried again: calls resolve and fail as unstarted.
  EXPECT_EQ(WSocket_socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSocket_WSAGetLastError(), WSANOTINITIALISED);
  // Until an unload.
  WSocketUnloadWinsock();
  SOCKET s = WSocket_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  WSocket_closesocket(s);
}

TEST_F(Loader, HiddenStartupEntryPointIsReported) {
  // WSAStartup is an entry point like the others, so its absence is reported in the same form as a
  // missing "socket".
  testing_seams::HideExport("wsock32.dll", "WSAStartup", true);
  EXPECT_EQ(MessageOf([] { WSocketGetProc(""); }), "Procedure WSAStartup not found in wsock32.dll Error #127");
}

TEST_F(Loader, WinsockInfoWithoutSocketsLeavesTheLibraryUnloaded) {
  // WinsockInfo unloads again only when no socket component is alive, so a count left above 0 by
  // another test would spoil the first half.
  ASSERT_LE(LiveSocketCount, 0);
  // The data is held by value, so it can still be read below, after the library is gone.
  WSADATA d = WinsockInfo();
  EXPECT_EQ(d.wVersion, 0x0101);
  EXPECT_EQ(d.wHighVersion, 0x0101);
  EXPECT_GT(d.iMaxSockets, 0);
  EXPECT_EQ(WinsockHandle, 0u);
  EXPECT_EQ(loader::ModuleLoadCount("wsock32.dll"), 0);
  // With a socket component alive it stays loaded.
  LiveSocketCount = 1;
  WinsockInfo();
  EXPECT_NE(WinsockHandle, 0u);
  // The fixture does not touch this counter, so it is put back by hand for the tests that follow.
  LiveSocketCount = 0;
}

TEST_F(Loader, UnloadOfAnUnloadedLibraryCallsNoCleanup) {
  ASSERT_EQ(WinsockHandle, 0u);
  // Planted while nothing is loaded: if the unload called through the pointer regardless of the
  // handle, the count would become 1.
  FWSACleanup = CountingCleanup;
  gCleanups = 0;
  WSocketUnloadWinsock();
  EXPECT_EQ(gCleanups, 0);
  FWSACleanup = nullptr;
  WSocketGetProc("");
  FWSACleanup = CountingCleanup;  // a loaded library is cleaned up through it
  WSocketUnloadWinsock();
  EXPECT_EQ(gCleanups, 1);
  // The unload also clears the pointer, so a replacement lasts only until the next unload and
  // cannot leak into a later load.
  EXPECT_EQ(FWSACleanup, nullptr);
}

// First use from several threads at once, while others destroy their last
// socket and so unload: every call still reaches the right entry point, and
// the cache is only ever read and written race-free (run under
// ThreadSanitizer, this is where a race on the procedure variables shows).
TEST_F(Loader, EntryPointsResolvedAndClearedFromSeveralThreads) {
  std::atomic<int> Wrong{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 6; ++T)
    Threads.emplace_back([&, T] {
      for (int I = 0; I < 200; ++I) {
        try {
          // Both checks have results known beforehand, so a call that reached the wrong entry
          // point shows as a wrong value. On a little-endian machine htons swaps the two bytes,
          // 0x1234 to 0x3412.
          if (WSocket_htons(0x1234) != 0x3412) ++Wrong;
          // inet_addr returns network byte order, which is what htonl makes of 0x01020304. The
          // line thus uses two more entry points that may be cleared between the calls.
          if (WSocket_inet_addr("1.2.3.4") != WSocket_htonl(0x01020304)) ++Wrong;
        } catch (const ESocketException&) {
          // An exception leaving a thread function would end the whole process, so it is counted
          // here and judged after the join.
          ++Wrong;
        }
        // Adding T staggers the unloads: thread 0 unloads at turns 0, 50, 100 and 150, thread 1 at
        // 49, 99, 149 and 199. They therefore fall among the other threads' calls.
        if ((I + T) % 50 == 0) WSocketUnloadWinsock();
      }
    });
  for (auto& Th : Threads) Th.join();
  EXPECT_EQ(Wrong.load(), 0);
}

TEST(DecimalHelpers, IsDecimalDigitAndParseDecimal) {
  EXPECT_TRUE(IsDecimalDigit('0'));
  EXPECT_TRUE(IsDecimalDigit('9'));
  // '/' and ':' are the characters just before '0' and just after '9' in ASCII, so an off-by-one
  // in the range test shows here.
  EXPECT_FALSE(IsDecimalDigit('/'));
  EXPECT_FALSE(IsDecimalDigit(':'));
  // Leading spaces are skipped, but a tab is not. Parsing stops at the first character that is no
  // digit, so "80abc" gives 80, and "-80" gives 0 because a minus sign is not accepted.
  struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"  80", 80},
      {"80abc", 80},
      {"-80", 0},
      {"", 0},
      {"\t80", 0},
      {"110", 110},
      {"4294967296", 0},          // wraps in 32 bits
      {"2147483648", INT32_MIN},  // likewise, into the sign bit
      {"007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(ErrorTexts, EveryCodeHasItsTextAndAnythingElseTheDefault) {
  struct {
    int32_t code;
    const char* text;
  } table[] = {
      {0, "No Error"},
      {10004, "Interrupted system call"},
      {10009, "Bad file number"},
      {10013, "Permission denied"},
      {10014, "Bad address"},
      {10022, "Invalid argument"},
      {10024, "Too many open files"},
      {10035, "Operation would block"},
      {10036, "Operation now in progress"},
      {10037, "Operation already in progress"},
      {10038, "Socket operation on non-socket"},
      {10039, "Destination address required"},
      {10040, "Message too long"},
      {10041, "Protocol wrong type for socket"},
      {10042, "Protocol not available"},
      {10043, "Protocol not supported"},
      {10044, "Socket type not supported"},
      {10045, "Operation not supported on socket"},
      {10046, "Protocol family not supported"},
      {10047, "Address family not supported by protocol family"},
      {10048, "Address already in use"},
      {10049, "Address not available"},
      {10050, "Network is down"},
      {10051, "Network is unreachable"},
      {10052, "Network dropped connection on reset"},
      {10053, "Connection aborted"},
      {10054, "Connection reset by peer"},
      {10055, "No buffer space available"},
      {10056, "Socket is already connected"},
      {10057, "Socket is not connected"},
      {10058, "Can't send after socket shutdown"},
      {10059, "Too many references: can't splice"},
      {10060, "Connection timed out"},
      {10061, "Connection refused"},
      {10062, "Too many levels of symbolic links"},
      {10063, "File name too long"},
      {10064, "Host is down"},
      {10065, "No route to host"},
      {10066, "Directory not empty"},
      {10067, "Too many processes"},
      {10068, "Too many users"},
      {10069, "Disc quota exceeded"},
      {10070, "Stale NFS file handle"},
      {10071, "Too many levels of remote in path"},
      {10091, "Network sub-system is unusable"},
      {10092, "WinSock DLL cannot support this application"},
      {10093, "WinSock not initialized"},
      {11001, "Host not found"},
      {11002, "Non-authoritative host not found"},
      {11003, "Non-recoverable error"},
      {11004, "No Data"},
  };
  for (const auto& e : table) EXPECT_EQ(WSocketErrorDesc(e.code), e.text) << e.code;
  // The values sit at the edges of the table's gaps: 10072 follows the last entry of one run,
  // 10090 and 10094 enclose 10091 to 10093, and 11000 and 11005 enclose 11001 to 11004. The
  // extremes check that no code outside the table is taken for an index.
  for (int32_t other : {10000, 10001, 10072, 10090, 10094, 11000, 11005, 12001, -1, INT32_MAX, INT32_MIN})
    EXPECT_EQ(WSocketErrorDesc(other), "Not a WinSock error") << other;
}
