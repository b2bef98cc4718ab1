// A program of a project that uses the installed or embedded library: the
// socket unit, the MD5 unit, and where they were built the POP3 unit and TLS
// (so that OpenSSL has to come with the link), linked and run. The installed
// package offers only the prefixed header form; the build tree and an
// embedding project also take the short one.
#if defined(CONSUMER_INSTALLED) && __has_include(<WSocket.h>)
#error "the installed package puts the short include form (include/brelvik) on the include path"
#endif
#if !defined(CONSUMER_INSTALLED)
#include <WSocket.h>  // the short form beside the prefixed one
#endif
#if __has_include(<brelvik/Pop3Prot.h>)
#include <brelvik/Pop3Prot.h>
#define CONSUMER_HAS_POP3 1
#endif
#if __has_include(<brelvik/WSocketTls.h>)
#include <brelvik/WSocketTls.h>
#define CONSUMER_HAS_TLS 1
#endif
#include <brelvik/MD5.h>
#include <brelvik/WSocket.h>

#include <cstdio>
#include <string>

using namespace brelvik;

int main() {
  if (StrMD5("abc") != "900150983CD24FB0D6963F7D28E17F72") {
    std::printf("consumer: wrong MD5 of \"abc\": %s\n", StrMD5("abc").c_str());
    return 1;
  }
  TWSocket sock(nullptr);
  sock.SetAddr("127.0.0.1");
  sock.SetPort("0");
  sock.Listen();
  const bool listening = sock.State() == wsListening;
  sock.Close();
  if (!listening) {
    std::printf("consumer: the socket did not listen\n");
    return 1;
  }
#ifdef CONSUMER_HAS_POP3
  TPop3Cli pop3(nullptr);  // links the POP3 unit and what it needs
#endif
#ifdef CONSUMER_HAS_TLS
  TWSocketTls tls(sock);  // links the TLS unit and OpenSSL
  if (tls.Established()) {
    std::printf("consumer: TLS established on a closed socket\n");
    return 1;
  }
#endif
  std::printf("consumer: ok (%s)\n", WSocketErrorDesc(10061).c_str());
  return 0;
}
