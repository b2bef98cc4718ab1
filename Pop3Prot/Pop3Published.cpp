// The published client and its properties for the text form.
#include <string>
#include <utility>
#include <vector>

#include "Pop3Client.h"

namespace brelvik {

namespace {

const std::vector<std::string> ProtocolStateNames = {"pop3Disconnected", "pop3WaitingUser", "pop3WaitingPass",
                                                     "pop3Transaction"};
const std::vector<std::string> EngineStateNames = {"pop3Ready",           "pop3DnsLookup",     "pop3Connecting",
                                                   "pop3Connected",       "pop3InternalReady", "pop3WaitingBanner",
                                                   "pop3WaitingResponse", "pop3Abort"};

}  // namespace

// The lambda runs on the first call only; later calls return a reference to the same object. The
// parent is the info of TComponent, not one for TCustomPop3Cli, so the properties that class
// implements are listed here.
const TClassInfo& TPop3Cli::StaticClassInfo() {
  static const TClassInfo info = [] {
    // The factory lambda captures nothing and hands AOwner on to the constructor of the new
    // client.
    TClassInfo ci("TPop3Cli", &TComponent::StaticClassInfo(),
                  [](TComponent* AOwner) -> TComponent* { return new TPop3Cli(AOwner); });
    using C = TCustomPop3Cli;
    ci.String("Host", &C::Host, &C::SetHost);
    ci.String("Port", &C::Port, &C::SetPort);
    ci.String("UserName", &C::UserName, &C::SetUserName);
    // Never written out with the other properties; a text that carries one
    // still sets it.
    ci.String("PassWord", &C::PassWord, &C::SetPassWord, false);
    ci.String("ErrorMessage", &C::ErrorMessage);
    {
      // Filled in by hand, with a getter and no setter. The getter casts without a check, so it
      // may only be given a component that really is a TCustomPop3Cli.
      TPropInfo p;
      p.Name = "LastResponse";
      p.Kind = pkString;
      p.TypeName = "string";
      p.ReadOnly = true;
      p.Get = [](const TComponent& Comp) { return static_cast<const C&>(Comp).LastResponse(); };
      ci.Add(std::move(p));
    }
    ci.Enumeration("ProtocolState", "TPop3ProtocolState", ProtocolStateNames, &C::ProtocolState);
    // MsgCount and MsgSize are given a getter only, while MsgLines and MsgNum also get a setter,
    // so only the latter pair can be changed through this table.
    ci.Integer("MsgCount", &C::MsgCount);
    ci.Integer("MsgSize", &C::MsgSize);
    ci.Integer("MsgLines", &C::MsgLines, &C::SetMsgLines);
    ci.Integer("MsgNum", &C::MsgNum, &C::SetMsgNum);
    ci.String("MsgUidl", &C::MsgUidl);
    ci.Integer("Tag", &C::Tag, &C::SetTag);
    // An event entry carries just its name and the name of its handler type; no member pointer is
    // passed, unlike for the properties above.
    ci.Event("OnDisplay", "TPop3Display");
    ci.Event("OnMessageBegin", "TNotifyEvent");
    ci.Event("OnMessageEnd", "TNotifyEvent");
    ci.Event("OnMessageLine", "TNotifyEvent");
    ci.Event("OnListBegin", "TNotifyEvent");
    ci.Event("OnListEnd", "TNotifyEvent");
    ci.Event("OnListLine", "TNotifyEvent");
    ci.Event("OnUidlBegin", "TNotifyEvent");
    ci.Event("OnUidlEnd", "TNotifyEvent");
    ci.Event("OnUidlLine", "TNotifyEvent");
    ci.Event("OnStateChange", "TNotifyEvent");
    ci.Event("OnRequestDone", "TPop3RequestDone");
    ci.Event("OnResponse", "TPop3Display");
    ci.Event("OnSessionConnected", "TSessionConnected");
    ci.Event("OnSessionClosed", "TSessionClosed");
    // Beyond the classic set: the engine state, and the longest line taken.
    ci.Enumeration("State", "TPop3State", EngineStateNames, &C::State);
    // The receive code applies the limit only when it is above 0.
    ci.Integer("LineLimit", &C::LineLimit, &C::SetLineLimit);
    return ci;
  }();
  return info;
}

}  // namespace brelvik
