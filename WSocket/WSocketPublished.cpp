// The published socket classes, their published properties and events, and
// the unit's palette registration.

#include <string>
#include <vector>

#include "WSocket.h"

namespace brelvik {

namespace WSocketUnit {

// Adjacent literals join at compile time, so BRELVIK_VERSION must expand to a string literal.
const char* const CopyRight = " TWSocket (c) 2026 brelvik V" BRELVIK_VERSION " ";

// Asking for the class info here builds the whole property table if nothing has used it yet.
void Register() { RegisterComponents("Brelvik", {&TWSocket::StaticClassInfo()}); }

}  // namespace WSocketUnit

namespace {

// Some views are not const member functions (they ask Winsock); the
// property readers call them on the component they were given.
TCustomWSocket& Mutable(const TComponent& C) {
  // Neither cast checks anything at run time: C must really be a TCustomWSocket, and the object
  // itself must not have been declared const.
  return const_cast<TCustomWSocket&>(static_cast<const TCustomWSocket&>(C));
}

// Get is a plain function pointer, so callers can pass only lambdas without captures. No setter is
// assigned, in line with ReadOnly.
TPropInfo ReadOnlyString(const std::string& Name, std::string (*Get)(TCustomWSocket&)) {
  TPropInfo p;
  p.Name = Name;
  p.Kind = pkString;
  p.TypeName = "string";
  p.ReadOnly = true;
  // Get is captured by value because the reader outlives this call.
  p.Get = [Get](const TComponent& C) { return Get(Mutable(C)); };
  return p;
}

const std::vector<std::string> SocketStateNames = {"wsInvalidState", "wsOpened",    "wsBound",     "wsConnecting",
                                                   "wsConnected",    "wsAccepting", "wsListening", "wsClosed"};
const std::vector<std::string> SendFlagsNames = {"wsSendNormal", "wsSendUrgent"};
const std::vector<std::string> LingerNames = {"wsLingerOff", "wsLingerOn", "wsLingerNoSet"};
const std::vector<std::string> SocksAuthNames = {"socksNoAuthentication", "socksAuthenticateUsercode"};
const std::vector<std::string> SocketFamilyNames = {"sfAny", "sfIPv4", "sfIPv6"};

}  // namespace

const TClassInfo& TWSocket::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassInfo ci("TWSocket", &TCustomSyncWSocket::StaticClassInfo(),
                  [](TComponent* AOwner) -> TComponent* { return new TWSocket(AOwner); });
    ci.String("Addr", &TCustomWSocket::Addr, &TCustomWSocket::SetAddr);
    ci.String("Port", &TCustomWSocket::Port, &TCustomWSocket::SetPort);
    ci.String("Proto", &TCustomWSocket::Proto, &TCustomWSocket::SetProto);
    ci.String("LocalPort", &TCustomWSocket::LocalPort, &TCustomWSocket::SetLocalPort);
    ci.Add(ReadOnlyString("PeerPort", [](TCustomWSocket& S) { return S.PeerPort(); }));
    ci.Add(ReadOnlyString("PeerAddr", [](TCustomWSocket& S) { return S.PeerAddr(); }));
    ci.Add(ReadOnlyString("DnsResult", [](TCustomWSocket& S) { return S.DnsResult(); }));
    ci.Strings("DnsResultList");
    ci.Enumeration("State", "TSocketState", SocketStateNames, &TCustomWSocket::State);
    ci.Integer("ReadCount", &TCustomWSocket::ReadCount);
    {
      TPropInfo p;
      p.Name = "RcvdCount";
      p.Kind = pkInteger;
      p.TypeName = "Integer";
      p.ReadOnly = true;
      p.Get = [](const TComponent& C) { return std::to_string(Mutable(C).RcvdCount()); };
      ci.Add(std::move(p));
    }
    ci.Integer("LastError", &TCustomWSocket::LastError);
    ci.Boolean("MultiThreaded", &TCustomWSocket::MultiThreaded, &TCustomWSocket::SetMultiThreaded);
    ci.Event("OnDataAvailable", "TDataAvailable");
    ci.Event("OnDataSent", "TDataSent");
    ci.Event("OnSessionClosed", "TSessionClosed");
    ci.Event("OnSessionAvailable", "TSessionAvailable");
    ci.Event("OnSessionConnected", "TSessionConnected");
    ci.Event("OnSocksConnected", "TSessionConnected");
    ci.Event("OnChangeState", "TChangeState");
    ci.Event("OnLineTooLong", "TNotifyEvent");
    ci.Event("OnDnsLookupDone", "TDnsLookupDone");
    ci.Event("OnError", "TNotifyEvent");
    ci.Event("OnBgException", "TBgExceptionEvent");
    ci.Integer("FlushTimeout", &TCustomWSocket::FlushTimeout, &TCustomWSocket::SetFlushTimeout);
    {
      TPropInfo p;
      p.Name = "SendFlags";
      p.Kind = pkEnumeration;
      p.TypeName = "TSocketSendFlags";
      p.EnumNames = SendFlagsNames;
      p.Get = [](const TComponent& C) {
        const size_t v = size_t(Mutable(C).SendFlags());
        return v < SendFlagsNames.size() ? SendFlagsNames[v] : std::to_string(v);
      };
      p.Set = [](TComponent& C, const std::string& v) {
        for (size_t i = 0; i < SendFlagsNames.size(); ++i)
          if (SendFlagsNames[i] == v) {
            static_cast<TCustomWSocket&>(C).SetSendFlags(TSocketSendFlags(i));
            return;
          }
        throw EConvertError("'" + v + "' is not a valid TSocketSendFlags value");
      };
      ci.Add(std::move(p));
    }
    ci.Enumeration("LingerOnOff", "TSocketLingerOnOff", LingerNames, &TCustomWSocket::LingerOnOff,
                   &TCustomWSocket::SetLingerOnOff);
    ci.Integer("LingerTimeout", &TCustomWSocket::LingerTimeout, &TCustomWSocket::SetLingerTimeout);
    ci.String("SocksLevel", &TCustomSocksWSocket::SocksLevel, &TCustomSocksWSocket::SetSocksLevel);
    ci.String("SocksServer", &TCustomSocksWSocket::SocksServer, &TCustomSocksWSocket::SetSocksServer);
    ci.String("SocksPort", &TCustomSocksWSocket::SocksPort, &TCustomSocksWSocket::SetSocksPort);
    ci.String("SocksUsercode", &TCustomSocksWSocket::SocksUsercode, &TCustomSocksWSocket::SetSocksUsercode);
    // A password is never written out with the other properties; a text
    // that carries one still sets it.
    ci.String("SocksPassword", &TCustomSocksWSocket::SocksPassword, &TCustomSocksWSocket::SetSocksPassword, false);
    ci.Enumeration("SocksAuthentication", "TSocksAuthentication", SocksAuthNames,
                   &TCustomSocksWSocket::SocksAuthentication, &TCustomSocksWSocket::SetSocksAuthentication);
    ci.Event("OnSocksError", "TSocksErrorEvent");
    ci.Event("OnSocksAuthState", "TSocksAuthStateEvent");
    ci.Enumeration("SocketFamily", "TSocketFamily", SocketFamilyNames, &TCustomWSocket::SocketFamily,
                   &TCustomWSocket::SetSocketFamily);
    // Beyond the classic set: the listener's queue of connections.
    ci.Integer("ListenBacklog", &TCustomWSocket::ListenBacklog, &TCustomWSocket::SetListenBacklog);
    return ci;
  }();
  return info;
}

// The entry is still needed for its own class name and for a factory that creates a TSocksWSocket;
// the properties come through the parent link.
const TClassInfo& TSocksWSocket::StaticClassInfo() {
  // Same interface as TWSocket: nothing of its own to publish.
  static const TClassInfo info("TSocksWSocket", &TWSocket::StaticClassInfo(),
                               [](TComponent* AOwner) -> TComponent* { return new TSocksWSocket(AOwner); });
  return info;
}

}  // namespace brelvik
