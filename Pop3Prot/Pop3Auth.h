// AUTH (RFC 5034) for any POP3 client (library brelvik::pop3auth): a part
// that attaches to a TCustomPop3Cli, as TWSocketTls attaches to a socket,
// and logs in with a SASL mechanism (Pop3Sasl.h) instead of USER/PASS or
// APOP. The user name and the secret (password or OAuth 2.0 access token)
// are the client's UserName and PassWord.
//
//   TSyncPop3Cli Pop3(nullptr);              // or TPop3Cli, TTlsPop3Cli ...
//   TPop3Auth Auth(Pop3);
//   Auth.SetMechanism("SCRAM-SHA-256");
//   Pop3.SetUserName("me");
//   Pop3.SetPassWord(Secret);
//   if (Pop3.ConnectSync() && Auth.AuthSync()) ... transaction state ...
//   else ... Pop3.ErrorMessage(), Auth.ResponseCode() ...
//
// Auth starts the exchange and returns at once; OnRequestDone(pop3Custom, 0)
// reports a login (ProtocolState is then pop3Transaction), 500 a refusal
// (the server's reply, "-ERR [AUTH] ..." say, in ErrorMessage and
// LastResponse; its response code in ResponseCode) or an exchange the client
// cancelled (its reason in ErrorMessage), 10004 a connection that closed
// meanwhile. Every request of the client keeps its own behaviour.
//
// On the wire: "AUTH <mechanism>" [initial response], then "+ <base64>"
// challenges answered with base64 lines; an empty challenge or response is
// an empty line ("+" or "+ " from the server). The initial response goes on
// the AUTH line only where the mechanism and the server allow it (see
// TSaslInitialResponse) and never longer than the 255 octets RFC 5034 allows
// that line; otherwise it follows the server's empty challenge. The client
// cancels with "*" when the application asks (Cancel) or the server's
// challenge is unusable (bad base64, a wrong SCRAM signature, too many
// rounds); the server then refuses and the request ends with 500.
//
// Credentials go out through the socket's SendSecret; OnDisplay shows
// "> AUTH PLAIN ********" and "> ********" for them (an empty response shows
// as "> ", a cancellation as "> *"); no text of the part carries them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Pop3ClientPart.h"
#include "Pop3Sasl.h"

namespace brelvik {

// Whether the first message of a client-first mechanism goes on the AUTH
// line.
enum TSaslInitialResponse : uint8_t {
  // When the server's capabilities (CAPA) list SASL and the mechanism sends
  // it there by default (PLAIN, SCRAM; not the OAuth mechanisms).
  saslIrAuto,
  // Never: always after the server's "+".
  saslIrNever,
  // Whenever the mechanism is client-first and the line stays within 255
  // octets.
  saslIrAlways
};

// Makes one exchange of a mechanism for the given credentials.
using TSaslMechanismFactory = std::function<std::unique_ptr<TSaslMechanism>(const TSaslCredentials& Credentials)>;

class TPop3Auth : public TPop3ClientPart {
 public:
  explicit TPop3Auth(TCustomPop3Cli& Client);
  ~TPop3Auth() override;

  // ---- settings, read when Auth starts
  // The SASL mechanism (case-insensitive); see SaslMechanisms() for what
  // this build supports. Empty by default: Auth refuses to start.
  const std::string& Mechanism() const { return FMechanism; }
  void SetMechanism(const std::string& v) { FMechanism = v; }
  // Authorization identity (the user to act as); empty: the one logged in.
  const std::string& AuthzId() const { return FAuthzId; }
  void SetAuthzId(const std::string& v) { FAuthzId = v; }
  // A mechanism of the application's own for this part (or one that
  // replaces a built-in one), under its registered name: 1 to 20 of A-Z,
  // 0-9, '-' and '_' (std::invalid_argument otherwise). Mechanism() picks
  // it by that name.
  void AddMechanism(const std::string& Name, TSaslMechanismFactory Factory);
  TSaslInitialResponse InitialResponse() const { return FInitialResponse; }
  void SetInitialResponse(TSaslInitialResponse v) { FInitialResponse = v; }
  // The server's CAPA lines; the SASL line says which mechanisms it offers.
  // Without a call, the Capabilities of a TPop3Pipeline attached to the same
  // client (a TPipelinedPop3Cli has one) are used.
  void SetServerCapabilities(const std::vector<std::string>& Lines);
  // The capabilities known have a SASL line: the server takes AUTH with an
  // initial response (RFC 5034).
  bool ServerListsSasl() const;
  // The mechanisms that line lists, in upper case (empty without one).
  std::vector<std::string> ServerMechanisms() const;
  bool ServerOffers(const std::string& Mechanism) const;

  // ---- requests
  // Starts the login. Raises Pop3Exception, sending nothing, when the
  // engine is busy or not connected, when the session is past the login
  // ("-ERR AUTH command invalid now", also in ErrorMessage and OnDisplay),
  // for an unknown or unsupported mechanism, or for credentials the
  // mechanism cannot carry. Clears ErrorMessage when it starts.
  void Auth();
  // Auth waited for in place, on any client: a TSyncPop3Cli's Timeout and
  // MultiThreaded apply, on any other client Pop3Synchronize's defaults
  // (15 seconds; for other settings call Pop3Synchronize with Auth
  // yourself). True when the login succeeded. False when it failed, timed
  // out or could not start (ErrorMessage says why; the exception is
  // swallowed).
  bool AuthSync();
  // Asks for the exchange to be cancelled: "*" answers the server's next
  // challenge. Without an exchange in progress nothing happens; a final
  // reply already on its way still decides.
  void Cancel();

  // ---- results of the last exchange
  // The response code of the refusal (RFC 2449, 3206): "AUTH", "SYS/TEMP",
  // "SYS/PERM", "IN-USE", "LOGIN-DELAY" ...; empty when it had none.
  const std::string& ResponseCode() const { return FResponseCode; }
  // What the server said inside the exchange about a refused token (the
  // OAuth mechanisms' JSON status), printable; empty otherwise.
  const std::string& ServerDetail() const { return FServerDetail; }
  // The client sent "*" (asked by Cancel, or because of the server).
  bool Cancelled() const { return FCancelSent; }

 protected:
  void ClientDestroyed() override;

 private:
  void OnLine();
  void Answer(const std::string& Challenge);
  void SendResponse(std::string& Response);
  void CancelExchange(const std::string& Why);
  void Finish(int32_t Outcome, const std::string& Text = {});
  void Drop();
  const std::string* SaslLine() const;

  std::string FMechanism;
  std::string FAuthzId;
  TSaslInitialResponse FInitialResponse = saslIrAuto;
  std::map<std::string, TSaslMechanismFactory> FOwnMechanisms;
  std::vector<std::string> FCapabilities;
  bool FCapabilitiesGiven = false;

  std::unique_ptr<TSaslMechanism> FExchange;
  bool FFirstSent = false;     // a client-first mechanism's first message went out
  bool FCancelWanted = false;  // by the application, for the next challenge
  bool FCancelSent = false;
  std::string FCancelReason;
  int32_t FRounds = 0;
  std::string FResponseCode;
  std::string FServerDetail;
};

}  // namespace brelvik
