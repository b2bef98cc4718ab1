// The component text reader (ReadComponentText) fed any text, read into the
// published socket and POP3 classes. A text is either read in full or refused with
// EReadError, never another exception; what was read is written back, and
// that text reads into a fresh component and writes back the same again;
// an integer property refuses a number beyond its type and holds one of 0
// and above exactly.

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Pop3Prot.h"
#include "WSocket.h"

using namespace brelvik;
using namespace brelvik::fuzz;

namespace {

std::string Trim(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && (S[B] == ' ' || S[B] == '\t')) ++B;
  while (E > B && (S[E - 1] == ' ' || S[E - 1] == '\t')) --E;
  return S.substr(B, E - B);
}

// Last value given to each integer property in a text that was read.
std::map<std::string, std::string> IntegerValues(const std::string& Text, const TComponent& C) {
  std::map<std::string, std::string> Values;
  size_t Start = 0;
  while (Start <= Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(Start, End - Start);
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Start = End + 1;
    const size_t Eq = Line.find('=');
    if (Eq == std::string::npos) continue;
    const TPropInfo* P = C.ClassInfo().FindProperty(Trim(Line.substr(0, Eq)));
    if (P && P->Kind == pkInteger) Values[P->Name] = Trim(Line.substr(Eq + 1));
  }
  return Values;
}

// Whether an integer property is 64 bits wide (Tag is pointer-sized): it
// then keeps 2^32, which a 32-bit one refuses.
template <class T>
bool Holds64Bits(const std::string& Name) {
  static std::map<std::string, bool> Known;
  if (auto It = Known.find(Name); It != Known.end()) return It->second;
  auto C = std::make_unique<T>(nullptr);
  const TPropInfo* P = C->ClassInfo().FindProperty(Name);
  bool Wide = false;
  try {
    P->Set(*C, "4294967296");
    Wide = true;
  } catch (const Exception&) {
  }
  if (Wide) FUZZ_CHECK(P->Get(*C) == "4294967296", "an integer property wraps 2^32", Name);
  return Known[Name] = Wide;
}

template <class T>
void ReadInto(const std::string& Text) {
  auto C = std::make_unique<T>(nullptr);
  try {
    ReadComponentText(Text, *C);
  } catch (const EReadError&) {
    return;
  }
  for (const auto& [Name, Value] : IntegerValues(Text, *C)) {
    const std::string Got = C->ClassInfo().FindProperty(Name)->Get(*C);
    long long N = 0;
    try {
      N = std::stoll(Value);
    } catch (const std::exception&) {
      Fail("stoll", "an integer property took a text that is no number", Name + " = " + Value);
    }
    // A number beyond the property's type must have been refused; one of 0
    // and above is kept as it is (a setter may give a negative one a
    // meaning of its own).
    if (!Holds64Bits<T>(Name))
      FUZZ_CHECK(N >= INT32_MIN && N <= INT32_MAX, "an integer property took a number beyond 32 bits",
                 Name + " = " + Value + " holds " + Got);
    if (N >= 0)
      FUZZ_CHECK(Got == std::to_string(N), "an integer property holds another number than its text",
                 Name + " = " + Value + " holds " + Got);
  }
  const std::string Written = WriteComponentText(*C);
  auto Again = std::make_unique<T>(nullptr);
  try {
    ReadComponentText(Written, *Again);
  } catch (const EReadError& E) {
    Fail("ReadComponentText", "a written text does not read back", E.Message());
  }
  FUZZ_CHECK(WriteComponentText(*Again) == Written, "a written text reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  ReadInto<TWSocket>(Text);
  ReadInto<TSocksWSocket>(Text);
  ReadInto<TPop3Cli>(Text);
  // Reading may post to a component's window (line mode switched on).
  PumpQuiet();
  return 0;
}
