// The client side of SASL mechanisms (RFC 4422), as the POP3 AUTH part
// (Pop3Auth.h) runs them: PLAIN (RFC 4616), LOGIN, CRAM-MD5 (RFC 2195, on
// the MD5 unit's HMAC), SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802, 7677; on
// OpenSSL, so only in a build that found it), XOAUTH2 and OAUTHBEARER
// (RFC 7628). A mechanism sees the decoded challenges and gives the decoded
// responses; the base64 framing and the protocol are the caller's.
//
// A mechanism copies the credentials it is given and wipes its copies (and
// every secret it derived) when it is destroyed. Its failure texts never
// carry a credential or anything derived from one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brelvik {

// ---- base64 (RFC 4648, padded), the encoding of every SASL message
std::string SaslBase64Encode(const std::string& Bytes);
// Strict: the standard alphabet only, a length that is a multiple of 4, and
// '=' only as the padding the length needs. False (Bytes emptied) otherwise.
bool SaslBase64Decode(const std::string& Text, std::string& Bytes);

// What a login needs. Secret is the password, or for XOAUTH2 and
// OAUTHBEARER the OAuth 2.0 access token.
struct TSaslCredentials {
  std::string UserName;  // the authentication identity
  std::string Secret;
  std::string AuthzId;  // authorization identity; empty: the same as UserName
  // OAUTHBEARER only, both optional: the server's name and numeric port.
  std::string Host;
  std::string Port;
  ~TSaslCredentials();  // wipes Secret
};

// The client's half of one exchange.
class TSaslMechanism {
 public:
  virtual ~TSaslMechanism();
  TSaslMechanism(const TSaslMechanism&) = delete;
  TSaslMechanism& operator=(const TSaslMechanism&) = delete;

  // The registered name, in upper case ("SCRAM-SHA-256").
  virtual const char* Name() const = 0;
  // The client speaks first: InitialResponse is its first message, sent on
  // the AUTH line (where allowed) or in answer to the server's empty
  // challenge.
  virtual bool ClientFirst() const = 0;
  // Whether the first message goes on the AUTH line when the server allows
  // it and nothing else is asked for. The OAuth mechanisms say no: a
  // widely used server refuses the token there and wants it after "+".
  virtual bool InitialResponseByDefault() const { return ClientFirst(); }
  // Empty, or why these credentials cannot be used (a NUL where the
  // mechanism separates fields, for instance); never shows a value.
  virtual std::string CredentialProblem() const { return {}; }
  virtual std::string InitialResponse() { return {}; }
  // Answers a server challenge (decoded). False: cancel the exchange;
  // Failure() says why.
  virtual bool Respond(const std::string& Challenge, std::string& Response) = 0;
  // The server accepted the login: whether the mechanism agrees (SCRAM: the
  // server proved that it knows the password; none after a failure of its
  // own). False: Failure() says why.
  virtual bool Accept() { return FFailure.empty(); }

  const std::string& Failure() const { return FFailure; }
  // What the server said about a refusal inside the exchange (the OAuth
  // mechanisms' status object), made printable; empty if nothing.
  const std::string& ServerDetail() const { return FServerDetail; }

 protected:
  TSaslMechanism() = default;
  bool Fail(std::string Why);
  void NoteServerDetail(const std::string& Raw);

  std::string FFailure;
  std::string FServerDetail;
};

// A mechanism as callers choose one.
struct TSaslMechanismInfo {
  const char* Name;
  // The secret is an OAuth 2.0 access token, not a password.
  bool TakesToken;
  // The secret itself crosses the wire (base64 is no protection), so it
  // belongs on an encrypted connection only.
  bool SendsSecret;
};

// The mechanisms this build can run, strongest first among the password
// mechanisms (SCRAM-SHA-256, SCRAM-SHA-1, CRAM-MD5, PLAIN, LOGIN), then the
// token mechanisms (OAUTHBEARER, XOAUTH2). SCRAM needs a build with OpenSSL.
const std::vector<TSaslMechanismInfo>& SaslMechanisms();
// The entry for Name (case-insensitive), or nullptr when not supported.
const TSaslMechanismInfo* SaslFindMechanism(const std::string& Name);
// A new exchange of mechanism Name (case-insensitive); nullptr when this
// build does not support it.
std::unique_ptr<TSaslMechanism> SaslCreateMechanism(const std::string& Name, const TSaslCredentials& Credentials);

// SCRAM with a client nonce of the caller's choosing (for a reproducible
// exchange; SaslCreateMechanism draws a random one). Hash is "SHA-1" or
// "SHA-256"; nullptr when SCRAM is not built or the hash is unknown.
std::unique_ptr<TSaslMechanism> SaslCreateScram(const std::string& Hash, const TSaslCredentials& Credentials,
                                                const std::string& ClientNonce);

}  // namespace brelvik
