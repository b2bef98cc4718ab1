// The hosts-file reader behind every name look-up of the Winsock stand-in,
// fed any file. The words of the file are looked up by name, their
// addresses back by address, through every entry point: the blocking
// gethostbyname and gethostbyaddr, WSocketResolveHost, the component's
// DnsLookup, and WSAAsyncGetHostByName into a caller's buffer of any size and
// alignment. All must agree with each other and with the file: a name has
// the addresses of the lines that list it (as name or alias), in file order;
// a host entry's pointers all point into its buffer; a buffer too small is
// reported as such with the size needed, and nothing is written past it.
//
// Input: 2 setting bytes, then the hosts file.
//   0  offset of the caller's buffer from an 8-byte boundary (0 to 7)
//   1  its size: 0 the usual MAXGETHOSTSTRUCT, else 8 bytes per unit

#include <arpa/inet.h>
#include <net/if.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "WSocket.h"

using namespace brelvik;
using namespace brelvik::fuzz;

namespace {

constexpr UINT kLookupDone = WM_USER + 7;
constexpr size_t kMaxNames = 6;

const std::string& HostsPath() {
  static const std::string Path = [] {
    char Dir[] = "/tmp/brelvik-fuzz-XXXXXX";
    if (!::mkdtemp(Dir)) Fail("mkdtemp", "no folder for the hosts file");
    return std::string(Dir) + "/hosts";
  }();
  return Path;
}

// A window that notes the completion message of a direct look-up.
struct Completion {
  bool Done = false;
  WPARAM Handle = 0;
  LPARAM Result = 0;
};
Completion gCompletion;

LRESULT LookupWindowProc(HWND H, UINT Msg, WPARAM W, LPARAM L) {
  if (Msg == kLookupDone) {
    gCompletion.Done = true;
    gCompletion.Handle = W;
    gCompletion.Result = L;
    return 0;
  }
  return DefWindowProcA(H, Msg, W, L);
}

HWND LookupWindow() {
  static const HWND W = [] {
    WNDCLASSA C{};
    C.lpfnWndProc = LookupWindowProc;
    C.hInstance = ModuleInstance();
    C.lpszClassName = "BrelvikFuzzLookup";
    RegisterClassA(&C);
    return CreateWindowExA(0, "BrelvikFuzzLookup", "", WS_POPUP, 0, 0, 0, 0, 0, 0, ModuleInstance(), nullptr);
  }();
  return W;
}

char Fold(char C) { return C >= 'A' && C <= 'Z' ? char(C - 'A' + 'a') : C; }
bool SameText(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (Fold(A[i]) != Fold(B[i])) return false;
  return true;
}

struct Entry {
  std::string Name;
  std::vector<std::string> Aliases;
  std::vector<uint32_t> Addrs;  // network order
};

// What the file says: the lines of the hosts format, '#' to the end of a
// line ignored, an IPv4 address followed by a name and its aliases.
std::vector<Entry> ReadReference(const std::string& Text) {
  std::vector<Entry> Lines;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) {
    if (auto Hash = Line.find('#'); Hash != std::string::npos) Line.resize(Hash);
    std::istringstream Words(Line);
    std::string Addr, Name;
    if (!(Words >> Addr >> Name)) continue;
    in_addr A;
    if (inet_pton(AF_INET, Addr.c_str(), &A) != 1) continue;
    Entry E;
    E.Name = Name;
    for (std::string W; Words >> W;) E.Aliases.push_back(W);
    E.Addrs.push_back(A.s_addr);
    Lines.push_back(std::move(E));
  }
  return Lines;
}

// An IPv6 address as the stand-in reads it (an optional "%zone", numeric or
// an interface name), or false.
bool ParseV6(const std::string& Word, in6_addr& A, uint32_t& Scope) {
  std::string Host = Word;
  Scope = 0;
  if (auto Pct = Host.find('%'); Pct != std::string::npos) {
    const std::string Zone = Host.substr(Pct + 1);
    Host.resize(Pct);
    if (Zone.empty() || Zone.find('\0') != std::string::npos) return false;
    if (Zone.find_first_not_of("0123456789") == std::string::npos) {
      if (Zone.size() > 10 || std::strtoul(Zone.c_str(), nullptr, 10) > 0xFFFFFFFFul) return false;
      Scope = uint32_t(std::strtoul(Zone.c_str(), nullptr, 10));
    } else if ((Scope = if_nametoindex(Zone.c_str())) == 0) {
      return false;
    }
  }
  return inet_pton(AF_INET6, Host.c_str(), &A) == 1;
}

// The text the component gives an address: dotted for IPv4 and for an
// IPv4-mapped IPv6 address, else the IPv6 form with "%scope".
std::string V6Text(const in6_addr& A, uint32_t Scope) {
  static const uint8_t Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  char Buf[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(A.s6_addr, Mapped, 12) == 0) return inet_ntop(AF_INET, A.s6_addr + 12, Buf, sizeof Buf);
  std::string T = inet_ntop(AF_INET6, &A, Buf, sizeof Buf);
  return Scope ? T + "%" + std::to_string(Scope) : T;
}

// What the component's DnsLookup of a name should list (both families, each
// text once, in file order): the lines that name it, IPv6 ones included.
std::vector<std::string> ExpectedTexts(const std::string& Text, const std::string& Name) {
  std::vector<std::string> R;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) {
    if (auto Hash = Line.find('#'); Hash != std::string::npos) Line.resize(Hash);
    std::istringstream Words(Line);
    std::string Addr, First;
    if (!(Words >> Addr >> First)) continue;
    bool Hit = SameText(First, Name);
    for (std::string W; Words >> W;) Hit = Hit || SameText(W, Name);
    if (!Hit) continue;
    std::string T;
    in_addr A4;
    in6_addr A6;
    uint32_t Scope;
    // The resolver reads an address as a C string, up to a zero byte, for
    // either family.
    const std::string AddrText = Addr.c_str();
    if (inet_pton(AF_INET, AddrText.c_str(), &A4) == 1) T = inet_ntoa(A4);
    else if (AddrText.find(':') != std::string::npos && ParseV6(AddrText, A6, Scope)) T = V6Text(A6, Scope);
    else continue;
    if (std::find(R.begin(), R.end(), T) == R.end()) R.push_back(T);
  }
  return R;
}

// An IPv6 literal, with or without brackets, that DnsLookup answers at once.
bool IsV6Literal(const std::string& Name) {
  std::string H = Name;
  if (H.size() >= 2 && H.front() == '[' && H.back() == ']') H = H.substr(1, H.size() - 2);
  in6_addr A;
  uint32_t Scope;
  return H.find(':') != std::string::npos && H.find_first_of("[] ") == std::string::npos && ParseV6(H, A, Scope);
}

// A host entry holds its texts up to a zero byte.
std::string AsText(const std::string& W) { return W.substr(0, W.find('\0')); }
Entry AsHostEntry(const Entry& E) {
  Entry R = E;
  R.Name = AsText(E.Name);
  for (auto& A : R.Aliases) A = AsText(A);
  return R;
}

// The entry a name look-up should give, or none (Addrs empty).
Entry Expected(const std::vector<Entry>& File, const std::string& Name) {
  Entry R;
  in_addr Numeric;
  if (inet_aton(Name.c_str(), &Numeric)) {
    R.Name = Name;
    R.Addrs.push_back(Numeric.s_addr);
    return R;
  }
  for (const Entry& E : File) {
    bool Hit = SameText(E.Name, Name);
    for (const auto& A : E.Aliases) Hit = Hit || SameText(A, Name);
    if (!Hit) continue;
    if (R.Addrs.empty()) {
      R.Name = E.Name;
      R.Aliases = E.Aliases;
    }
    R.Addrs.push_back(E.Addrs[0]);
  }
  return AsHostEntry(R);
}

// Reads a host entry back, checking that every pointer stays inside
// [Lo, Hi) when a buffer is given. The entry sits where the caller's buffer
// starts, at whatever alignment that has, so it is read byte-wise.
template <class T>
T Load(const void* At) {
  T V;
  std::memcpy(&V, At, sizeof V);
  return V;
}

Entry Unpack(const void* At, const char* Lo = nullptr, const char* Hi = nullptr) {
  auto Inside = [&](const void* P, size_t N) {
    if (!Lo) return;
    const char* C = static_cast<const char*>(P);
    FUZZ_CHECK(C >= Lo && C + N <= Hi, "a host entry points outside its buffer");
  };
  Inside(At, sizeof(hostent));
  const hostent H = Load<hostent>(At);
  FUZZ_CHECK(H.h_addrtype == AF_INET && H.h_length == 4, "host entry of the wrong type");
  FUZZ_CHECK(H.h_name != nullptr, "host entry without a name");
  Entry E;
  // Bounded by the buffer before a string is measured.
  auto text = [&](const char* P) {
    if (Lo) {
      Inside(P, 1);
      FUZZ_CHECK(std::memchr(P, 0, size_t(Hi - P)) != nullptr, "a host entry's text runs past its buffer");
    }
    return std::string(P);
  };
  E.Name = text(H.h_name);
  for (char* const* A = H.h_aliases;; ++A) {
    Inside(A, sizeof(char*));
    const char* P = Load<const char*>(A);
    if (!P) break;
    E.Aliases.push_back(text(P));
  }
  for (char* const* A = H.h_addr_list;; ++A) {
    Inside(A, sizeof(char*));
    const char* P = Load<const char*>(A);
    if (!P) break;
    Inside(P, 4);
    E.Addrs.push_back(Load<uint32_t>(P));
  }
  return E;
}

bool SameEntry(const Entry& A, const Entry& B) {
  return A.Name == B.Name && A.Aliases == B.Aliases && A.Addrs == B.Addrs;
}

std::string Dotted(uint32_t NetOrder) {
  in_addr A;
  A.s_addr = NetOrder;
  return WSocket_inet_ntoa(A);
}

// The words of the file worth looking up, each once, none with a zero byte.
std::vector<std::string> NamesIn(const std::string& Text) {
  std::vector<std::string> Names;
  std::string W;
  auto flush = [&] {
    if (!W.empty() && Names.size() < kMaxNames && std::find(Names.begin(), Names.end(), W) == Names.end())
      Names.push_back(W);
    W.clear();
  };
  for (char C : Text) {
    if (C == '\0' || C == '#' || std::isspace(static_cast<unsigned char>(C))) flush();
    else W += C;
  }
  flush();
  Names.push_back("missing.test");
  return Names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput In(Data, Size);
  const size_t Offset = In.Byte() % 8;
  const uint8_t SizeByte = In.Byte();
  const std::string Text = In.Rest();
  const int BufLen = SizeByte == 0 ? MAXGETHOSTSTRUCT : int(SizeByte) * 8;

  std::ofstream(HostsPath(), std::ios::binary | std::ios::trunc) << Text;
  winsock_settings::SetHostsFile(HostsPath());
  const std::vector<Entry> File = ReadReference(Text);

  auto* Sock = new TWSocket(nullptr);
  uint16_t LookupError = 0;
  bool LookupDone = false;
  Sock->OnDnsLookupDone = [&](TObject*, uint16_t E) {
    LookupDone = true;
    LookupError = E;
  };

  for (const std::string& Name : NamesIn(Text)) {
    const Entry Want = Expected(File, Name);

    // Blocking look-up.
    const hostent* H = WSocket_gethostbyname(Name.c_str());
    FUZZ_CHECK((H != nullptr) == !Want.Addrs.empty(), "gethostbyname disagrees with the file");
    if (H) FUZZ_CHECK(SameEntry(Unpack(H), Want), "gethostbyname gives another entry than the file's");

    // WSocketResolveHost trims the text and takes one that starts with a
    // digit for a dotted address: only other names go to the file.
    const bool Plain = static_cast<unsigned char>(Name.front()) > 32 && static_cast<unsigned char>(Name.back()) > 32 &&
                       !std::isdigit(static_cast<unsigned char>(Name.front()));
    if (Plain) {
      try {
        const in_addr A = WSocketResolveHost(Name);
        FUZZ_CHECK(!Want.Addrs.empty() && A.s_addr == Want.Addrs[0], "WSocketResolveHost gives another address");
      } catch (const ESocketException&) {
        // Also for names it takes for malformed addresses, which the file may still list.
      }
    }

    // Reverse look-ups of each address find the first line with it.
    for (uint32_t Addr : Want.Addrs) {
      const hostent* R = WSocketGetHostByAddr(Dotted(Addr));
      const Entry* First = nullptr;
      for (const Entry& E : File)
        if (E.Addrs[0] == Addr) {
          First = &E;
          break;
        }
      FUZZ_CHECK((R != nullptr) == (First != nullptr), "gethostbyaddr disagrees with the file");
      if (R) {
        const Entry Got = Unpack(R);
        const Entry Line = AsHostEntry(*First);
        FUZZ_CHECK(
            Got.Name == Line.Name && Got.Aliases == Line.Aliases && Got.Addrs.size() == 1 && Got.Addrs[0] == Addr,
            "gethostbyaddr gives another entry than the file's");
      }
    }

    // The component's look-up.
    LookupDone = false;
    try {
      Sock->DnsLookup(Name);
    } catch (const ESocketException&) {
      LookupDone = true;
      LookupError = 1;
    }
    for (int i = 0; i < 1000 && !LookupDone; ++i) {
      PumpQuiet();
      if (!LookupDone) WaitMessageTimeout(5);
    }
    FUZZ_CHECK(LookupDone, "DnsLookup never ended");
    // By default it asks for both families: the file's IPv6 lines count too,
    // and an IPv6 literal is answered at once.
    in_addr Numeric;
    const bool Literal = inet_aton(Name.c_str(), &Numeric) != 0;
    const std::vector<std::string> WantTexts =
        Literal ? std::vector<std::string>{Dotted(Want.Addrs[0])} : ExpectedTexts(Text, Name);
    if (LookupError == 0) {
      FUZZ_CHECK(!WantTexts.empty() || IsV6Literal(Name), "DnsLookup found a name the file does not list");
      const TStringList& L = Sock->DnsResultList();
      if (L.Count() > 0) {
        FUZZ_CHECK(size_t(L.Count()) == WantTexts.size(), "DnsLookup gives another number of addresses");
        for (int i = 0; i < L.Count(); ++i)
          FUZZ_CHECK(L.Strings(i) == WantTexts[size_t(i)], "DnsLookup gives another address");
      }
    } else if (Name.size() <= 255) {
      FUZZ_CHECK(
          (WantTexts.empty() && !IsV6Literal(Name)) || Name.find_first_not_of("0123456789.") == std::string::npos,
          "DnsLookup failed for a name the file lists");
    }

    // A direct look-up into the caller's buffer, fenced on both sides.
    std::vector<char> Block(size_t(BufLen) + 64, '\x5a');
    char* Buf = Block.data() + 8 + Offset;
    gCompletion = Completion{};
    const HANDLE Task = WSocket_WSAAsyncGetHostByName(LookupWindow(), kLookupDone, Name.c_str(), Buf, BufLen);
    FUZZ_CHECK(Task != 0, "WSAAsyncGetHostByName did not start");
    for (int i = 0; i < 1000 && !gCompletion.Done; ++i) {
      PumpQuiet();
      if (!gCompletion.Done) WaitMessageTimeout(5);
    }
    FUZZ_CHECK(gCompletion.Done && gCompletion.Handle == WPARAM(Task), "WSAAsyncGetHostByName never ended");
    const uint16_t Err = WSAGETASYNCERROR(gCompletion.Result);
    const uint16_t Len = WSAGETASYNCBUFLEN(gCompletion.Result);
    for (size_t i = 0; i < 8 + Offset; ++i) FUZZ_CHECK(Block[i] == '\x5a', "written before the buffer");
    for (size_t i = 8 + Offset + size_t(BufLen); i < Block.size(); ++i)
      FUZZ_CHECK(Block[i] == '\x5a', "written past the buffer");
    if (Want.Addrs.empty()) {
      FUZZ_CHECK(Err != 0, "WSAAsyncGetHostByName found a name the file does not list");
    } else if (Err == WSAENOBUFS) {
      FUZZ_CHECK(Len > BufLen, "too small a buffer reported with a size that fits");
    } else {
      FUZZ_CHECK(Err == 0, "WSAAsyncGetHostByName failed for a name the file lists");
      FUZZ_CHECK(Len <= BufLen, "the entry is longer than the buffer");
      FUZZ_CHECK(SameEntry(Unpack(Buf, Buf, Buf + BufLen), Want),
                 "WSAAsyncGetHostByName gives another entry than the file's");
    }
  }

  delete Sock;
  PumpQuiet();
  return 0;
}
