#include "Delivery.h"

#include <cctype>

#include "Text.h"

namespace popfetch {

std::unique_ptr<Delivery> MakeDelivery(const Account& A) {
  switch (A.delivery) {
    case DeliveryKind::Maildir: return MakeMaildirDelivery(A.target);
    case DeliveryKind::Mbox: return MakeMboxDelivery(A.target);
    case DeliveryKind::Pipe: return MakePipeDelivery(A.target, A.pipeTimeoutSeconds);
    case DeliveryKind::None: break;
  }
  return nullptr;
}

bool NeedsFromQuote(const char* Line, size_t Len) {
  size_t i = 0;
  while (i < Len && Line[i] == '>') ++i;
  // i never exceeds Len, so the subtraction cannot wrap. For ">>From x" i is 2 and six bytes
  // remain; ">From" leaves four and fails before a letter is compared.
  return Len - i >= 5 && Line[i] == 'F' && Line[i + 1] == 'r' && Line[i + 2] == 'o' && Line[i + 3] == 'm' &&
         Line[i + 4] == ' ';
}

std::string EnvelopeSender(const std::string& Head) {
  size_t pos = 0;
  while (pos < Head.size()) {
    size_t nl = Head.find('\n', pos);
    std::string line = Head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;  // end of the header
    if (ToLower(line.substr(0, 12)) == "return-path:") {
      std::string v = Trim(line.substr(12));
      if (!v.empty() && v.front() == '<') v.erase(0, 1);
      if (!v.empty() && v.back() == '>') v.pop_back();
      std::string out;
      // Bytes outside the set become _, so a blank cannot split the separator line: a b@x gives
      // a_b@x.
      for (unsigned char c : v) {
        if (std::isalnum(c) || std::string(".@_-+=/").find(char(c)) != std::string::npos) out += char(c);
        else out += '_';
      }
      // The null path <> ends here, as nothing is left without the brackets.
      if (out.empty() || out.size() > 255) return "MAILER-DAEMON";
      return out;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return "MAILER-DAEMON";
}

}  // namespace popfetch
