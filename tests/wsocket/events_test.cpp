// The socket's events as an application sees them: unassigned until given a
// handler, called with the handler's arguments, copied out into a handler of
// their type, assigned from handlers, nullptr or other events; and handlers
// that assign, replace or clear events of their own socket, or destroy it,
// while they run (each runs to its end with its own state intact).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "WSocket.h"

using namespace brelvik;

namespace {

// A value captured by a handler that knows whether the copy at its address
// still exists: a handler destroyed or moved while it runs finds its own
// capture gone.
std::set<const void*> gAlive;
struct Tracker {
  Tracker() { gAlive.insert(this); }
  Tracker(const Tracker&) { gAlive.insert(this); }
  Tracker(Tracker&&) noexcept { gAlive.insert(this); }
  Tracker& operator=(const Tracker&) = default;
  ~Tracker() { gAlive.erase(this); }
  bool Alive() const { return gAlive.count(this) == 1; }
};

// Every event of a SOCKS socket, with a handler that records its name.
struct Recorder {
  std::vector<std::string> calls;
  void AssignAll(TSocksWSocket& S) {
    S.OnSessionAvailable = [this](TObject*, uint16_t E) { calls.push_back("available " + std::to_string(E)); };
    S.OnSessionConnected = [this](TObject*, uint16_t E) { calls.push_back("connected " + std::to_string(E)); };
    S.OnSessionClosed = [this](TObject*, uint16_t E) { calls.push_back("closed " + std::to_string(E)); };
    S.OnChangeState = [this](TObject*, TSocketState O, TSocketState N) {
      calls.push_back("state " + std::to_string(O) + ">" + std::to_string(N));
    };
    S.OnDataAvailable = [this](TObject*, uint16_t E) { calls.push_back("data " + std::to_string(E)); };
    S.OnDataSent = [this](TObject*, uint16_t E) { calls.push_back("sent " + std::to_string(E)); };
    S.OnLineTooLong = [this](TObject*) { calls.push_back("too long"); };
    S.OnDnsLookupDone = [this](TObject*, uint16_t E) { calls.push_back("dns " + std::to_string(E)); };
    S.OnError = [this](TObject*) { calls.push_back("error"); };
    S.OnBgException = [this](TObject*, Exception& X, bool& CanClose) {
      calls.push_back(std::string("bg ") + X.what());
      CanClose = false;
    };
    S.OnSocksError = [this](TObject*, int32_t E, const std::string& M) {
      calls.push_back("socks error " + std::to_string(E) + " " + M);
    };
    S.OnSocksConnected = [this](TObject*, uint16_t E) { calls.push_back("socks connected " + std::to_string(E)); };
    S.OnSocksAuthState = [this](TObject*, TSocksAuthState A) { calls.push_back("auth " + std::to_string(A)); };
  }
  static void CallAll(TSocksWSocket& S) {
    Exception X("x");
    bool CanClose = true;
    S.OnSessionAvailable(&S, 1);
    S.OnSessionConnected(&S, 2);
    S.OnSessionClosed(&S, 3);
    S.OnChangeState(&S, wsConnecting, wsConnected);
    S.OnDataAvailable(&S, 5);
    S.OnDataSent(&S, 6);
    S.OnLineTooLong(&S);
    S.OnDnsLookupDone(&S, 8);
    S.OnError(&S);
    S.OnBgException(&S, X, CanClose);
    S.OnSocksError(&S, 20001, "m");
    S.OnSocksConnected(&S, 12);
    S.OnSocksAuthState(&S, socksAuthSuccess);
  }
};

const std::vector<std::string> kAllCalls = {"available 1",
                                            "connected 2",
                                            "closed 3",
                                            "state 3>4",
                                            "data 5",
                                            "sent 6",
                                            "too long",
                                            "dns 8",
                                            "error",
                                            "bg x",
                                            "socks error 20001 m",
                                            "socks connected 12",
                                            "auth 1"};

}  // namespace

TEST(Events, UnassignedUntilGivenAHandlerEachCallingItsOwn) {
  TSocksWSocket S(nullptr);
  EXPECT_FALSE(S.OnDataAvailable);
  EXPECT_TRUE(S.OnDataAvailable == nullptr);
  EXPECT_FALSE(S.OnSocksAuthState);
  EXPECT_THROW(S.OnDataAvailable(&S, 0), std::bad_function_call);
  EXPECT_FALSE(static_cast<const TDataAvailable&>(S.OnDataAvailable)) << "reads as an empty handler";

  Recorder R;
  R.AssignAll(S);
  EXPECT_TRUE(S.OnDataAvailable);
  EXPECT_TRUE(S.OnDataAvailable != nullptr);
  Recorder::CallAll(S);
  EXPECT_EQ(R.calls, kAllCalls) << "each event calls its own handler, whatever the order of assignment";

  // Replaced one by one, cleared one by one: the others keep theirs.
  R.calls.clear();
  S.OnDataSent = [&](TObject*, uint16_t) { R.calls.push_back("new sent"); };
  S.OnSessionConnected = nullptr;
  S.OnSocksError = nullptr;
  EXPECT_FALSE(S.OnSessionConnected);
  EXPECT_FALSE(S.OnSocksError);
  S.OnDataSent(&S, 0);
  S.OnDataAvailable(&S, 7);
  S.OnSocksAuthState(&S, socksAuthFailure);
  EXPECT_EQ(R.calls, (std::vector<std::string>{"new sent", "data 7", "auth 2"}));
  S.OnSessionAvailable = nullptr;
  S.OnSessionClosed = nullptr;
  S.OnDataAvailable = nullptr;
  S.OnDataSent = nullptr;
  S.OnDnsLookupDone = nullptr;
  S.OnSocksConnected = nullptr;
  S.OnChangeState = nullptr;
  S.OnLineTooLong = nullptr;
  S.OnError = nullptr;
  S.OnBgException = nullptr;
  S.OnSocksAuthState = nullptr;
  EXPECT_FALSE(S.OnDataAvailable || S.OnChangeState || S.OnError || S.OnBgException || S.OnSocksAuthState ||
               S.OnSessionClosed);
  // And given handlers again after all were cleared.
  R.calls.clear();
  R.AssignAll(S);
  Recorder::CallAll(S);
  EXPECT_EQ(R.calls, kAllCalls);
}

TEST(Events, CopiedOutAsHandlersAndAssignedFromOtherEvents) {
  TWSocket A(nullptr), B(nullptr);
  std::vector<std::string> calls;
  A.OnDataAvailable = [&](TObject* Sender, uint16_t E) {
    calls.push_back(std::string(Sender == &A ? "A" : "B") + " data " + std::to_string(E));
  };
  // Kept as a handler of its type: it outlives the event's next assignment.
  TDataAvailable Kept = A.OnDataAvailable;
  TDataAvailable Direct(A.OnDataAvailable);
  const TDataAvailable& Viewed = A.OnDataAvailable;
  EXPECT_TRUE(Viewed);
  A.OnDataAvailable = nullptr;
  Kept(&A, 1);
  Direct(&A, 2);
  // Another event of the same type, on this socket or another one.
  A.OnDataAvailable = Kept;
  A.OnDataSent = A.OnDataAvailable;
  B.OnDataAvailable = A.OnDataAvailable;
  A.OnDataAvailable = nullptr;
  A.OnDataSent(&A, 3);
  B.OnDataAvailable(&B, 4);
  // A wrapper around the handler installed before it, as a program adds to
  // what a layer below assigned.
  B.OnDataAvailable = [&, Inner = TDataAvailable(B.OnDataAvailable)](TObject* S, uint16_t E) {
    calls.push_back("wrapped");
    Inner(S, E);
  };
  B.OnDataAvailable(&B, 5);
  EXPECT_EQ(calls, (std::vector<std::string>{"A data 1", "A data 2", "A data 3", "B data 4", "wrapped", "B data 5"}));
}

// A handler may change any event of its own socket while it runs, its own
// included: it runs to its end with its captures where they were, and what it
// cleared or replaced is gone once it has returned.
TEST(Events, AHandlerMayChangeTheEventsOfItsSocketWhileItRuns) {
  struct Case {
    const char* name;
    std::function<void(TWSocket&, std::vector<std::string>&)> action;
    // What calling each event then gives: data, closed, sent, error, available.
    std::vector<std::string> after;
  } cases[] = {
      {"assigns the others",
       [](TWSocket& S, std::vector<std::string>& Log) {
         S.OnSessionClosed = [&Log](TObject*, uint16_t) { Log.push_back("closed"); };
         S.OnDataSent = [&Log](TObject*, uint16_t) { Log.push_back("sent"); };
         S.OnError = [&Log](TObject*) { Log.push_back("error"); };
         S.OnSessionAvailable = [&Log](TObject*, uint16_t) { Log.push_back("available"); };
       },
       {"data again", "closed", "sent", "error", "available"}},
      {"clears itself",
       [](TWSocket& S, std::vector<std::string>&) { S.OnDataAvailable = nullptr; },
       {"closed (before)"}},
      {"replaces itself",
       [](TWSocket& S, std::vector<std::string>& Log) {
         S.OnDataAvailable = [&Log](TObject*, uint16_t) { Log.push_back("replacement"); };
       },
       {"replacement", "closed (before)"}},
      {"replaces itself, then assigns another",
       [](TWSocket& S, std::vector<std::string>& Log) {
         S.OnDataAvailable = [&Log](TObject*, uint16_t) { Log.push_back("replacement"); };
         S.OnDataSent = [&Log](TObject*, uint16_t) { Log.push_back("sent"); };
       },
       {"replacement", "closed (before)", "sent"}},
      {"clears itself, then assigns it again and others",
       [](TWSocket& S, std::vector<std::string>& Log) {
         S.OnDataAvailable = nullptr;
         S.OnDataSent = [&Log](TObject*, uint16_t) { Log.push_back("sent"); };
         S.OnDataAvailable = [&Log](TObject*, uint16_t) { Log.push_back("second"); };
         S.OnDataSent = nullptr;
       },
       {"second", "closed (before)"}},
      {"clears every event",
       [](TWSocket& S, std::vector<std::string>&) {
         S.OnDataAvailable = nullptr;
         S.OnSessionClosed = nullptr;
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> Log;
    {
      TWSocket S(nullptr);
      S.OnSessionClosed = [&Log](TObject*, uint16_t) { Log.push_back("closed (before)"); };
      bool first = true;
      S.OnDataAvailable = [&, T = Tracker(), Text = std::string(100, 'k')](TObject*, uint16_t) {
        if (!first) {
          Log.push_back("data again");
          return;
        }
        first = false;
        c.action(S, Log);
        // Still this handler, with its own captures.
        EXPECT_TRUE(T.Alive()) << "the running handler was destroyed or moved";
        EXPECT_EQ(Text, std::string(100, 'k'));
        Log.push_back("end of first");
      };
      S.OnDataAvailable(&S, 0);
      ASSERT_EQ(Log, (std::vector<std::string>{"end of first"}));
      Log.clear();
      if (S.OnDataAvailable) S.OnDataAvailable(&S, 0);
      if (S.OnSessionClosed) S.OnSessionClosed(&S, 0);
      if (S.OnDataSent) S.OnDataSent(&S, 0);
      if (S.OnError) S.OnError(&S);
      if (S.OnSessionAvailable) S.OnSessionAvailable(&S, 0);
      EXPECT_EQ(Log, c.after);
    }
    EXPECT_TRUE(gAlive.empty()) << "every handler and copy was destroyed with the socket";
  }
}

// Nested: a handler calls another event of its socket, which changes the
// events again; and a handler destroys its socket.
TEST(Events, NestedHandlersAndAHandlerThatDestroysItsSocket) {
  std::vector<std::string> Log;
  {
    TWSocket S(nullptr);
    S.OnDataSent = [&, T = Tracker()](TObject*, uint16_t) {
      S.OnDataAvailable = nullptr;  // the one calling it
      S.OnSessionClosed = [&Log](TObject*, uint16_t) { Log.push_back("closed"); };
      S.OnDataSent = nullptr;  // itself
      EXPECT_TRUE(T.Alive());
      Log.push_back("sent");
    };
    S.OnDataAvailable = [&, T = Tracker()](TObject*, uint16_t) {
      S.OnDataSent(&S, 0);
      EXPECT_TRUE(T.Alive());
      Log.push_back("data");
    };
    S.OnDataAvailable(&S, 0);
    EXPECT_FALSE(S.OnDataAvailable);
    EXPECT_FALSE(S.OnDataSent);
    ASSERT_TRUE(S.OnSessionClosed);
    S.OnSessionClosed(&S, 0);
  }
  EXPECT_EQ(Log, (std::vector<std::string>{"sent", "data", "closed"}));
  EXPECT_TRUE(gAlive.empty());

  // The socket goes while its handler runs; the handler still ends.
  Log.clear();
  auto* S = new TWSocket(nullptr);
  S->OnSessionClosed = [&Log](TObject*, uint16_t) { Log.push_back("closed"); };
  S->OnDataAvailable = [&, T = Tracker()](TObject*, uint16_t) {
    delete S;
    EXPECT_TRUE(T.Alive());
    Log.push_back("after delete");
  };
  S->OnDataAvailable(S, 0);
  EXPECT_EQ(Log, (std::vector<std::string>{"after delete"}));
  EXPECT_TRUE(gAlive.empty()) << "freed once the handler returned";

  // A handler that throws after changing the events: the change holds.
  TWSocket E(nullptr);
  E.OnDataAvailable = [&](TObject*, uint16_t) {
    E.OnDataSent = [&Log](TObject*, uint16_t) { Log.push_back("sent after throw"); };
    E.OnDataAvailable = nullptr;
    throw std::runtime_error("handler failed");
  };
  EXPECT_THROW(E.OnDataAvailable(&E, 0), std::runtime_error);
  EXPECT_FALSE(E.OnDataAvailable);
  E.OnDataSent(&E, 0);
  EXPECT_EQ(Log.back(), "sent after throw");
}
