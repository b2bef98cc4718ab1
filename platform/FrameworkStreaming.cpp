// Text form of a component's published properties, written and read back:
//
//   object Name: TClassName        (a component without a name: object TClassName)
//     Prop = value
//   end
//
// Strings are literals of quoted runs and #nn bytes, so that any byte string
// survives the trip; integers are decimal, booleans and enumerations names.
#include <algorithm>
#include <string>
#include <vector>

#include "Framework.h"
#include "detail/Text.h"

namespace brelvik {

namespace {

using detail::AsciiLower;
using detail::IsIdent;
using detail::SameText;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Printable runs in quotes (a quote doubled), every other byte as #nn.
std::string QuoteString(const std::string& s) {
  // The loop below would write nothing for an empty string, and the reader refuses a property
  // without a value.
  if (s.empty()) return "''";
  std::string out;
  bool quoted = false;
  // Unsigned, so that bytes above 127 come out as #128 to #255 and not as negative numbers. For
  // the three bytes a, LF, 5 the loop gives 'a'#10'5': the LF closes the open run and the digit
  // opens a new one, so it cannot be read as part of the code.
  for (unsigned char c : s) {
    if (c >= 32 && c <= 126) {
      if (!quoted) out += '\'';
      quoted = true;
      if (c == '\'') out += '\'';
      out += char(c);
    } else {
      if (quoted) out += '\'';
      quoted = false;
      out += '#';
      out += std::to_string(unsigned(c));
    }
  }
  if (quoted) out += '\'';
  return out;
}

// Reports a fault in the text; the reader adds where it was.
struct SyntaxError {
  std::string What;
};

// The reverse of QuoteString. Parts may be separated by blanks; #$hh is
// accepted beside #nn.
std::string UnquoteString(const std::string& v) {
  std::string out;
  size_t i = 0;
  // Tells the empty literal '' from a value that holds no literal at all; both leave out empty.
  bool any = false;
  while (i < v.size()) {
    if (IsBlank(v[i])) {
      ++i;
      continue;
    }
    if (v[i] == '\'') {
      ++i;
      for (;;) {
        if (i >= v.size()) throw SyntaxError{"Unterminated string"};
        if (v[i] == '\'') {
          // Two quotes in a row stand for one and the run goes on; a single quote ends it. So
          // 'a''b' gives a'b, while 'a' 'b', with a blank between, is two runs and gives ab.
          if (i + 1 < v.size() && v[i + 1] == '\'') {
            out += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out += v[i++];
      }
    } else if (v[i] == '#') {
      ++i;
      const bool hex = i < v.size() && v[i] == '$';
      if (hex) ++i;
      unsigned code = 0;
      size_t digits = 0;
      for (; i < v.size(); ++i, ++digits) {
        char c = AsciiLower(v[i]);
        unsigned d;
        if (IsDigit(c)) d = unsigned(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else break;
        code = code * (hex ? 16 : 10) + d;
        // Checked after each digit, so code is at most 255 before the next multiplication and
        // cannot overflow, however many digits follow. #$41 goes 4, then 4 * 16 + 1 = 65; #256
        // goes 2, 25, 256 and is refused.
        if (code > 255) throw SyntaxError{"Character code out of range in string"};
      }
      if (digits == 0) throw SyntaxError{"Character code expected after #"};
      out += char(code);
    } else {
      throw SyntaxError{"Invalid string constant"};
    }
    any = true;
  }
  if (!any) throw SyntaxError{"String expected"};
  return out;
}

// Lines of the text, CR LF or LF ended, with their numbers (from 1).
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Runs one step past the last character, so that the end of the text closes a line too. A final
  // newline therefore yields an extra empty line, and empty text yields one empty line: the result
  // always has at least one entry.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n') continue;
    size_t end = i;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = i + 1;
  }
  return lines;
}

// The first word of a line, if it is `word` (any case) followed by a blank or the end.
bool StartsWithWord(const std::string& line, const std::string& word, std::string* rest) {
  if (line.size() < word.size() || !SameText(line.substr(0, word.size()), word)) return false;
  // The word must end here, so that a property such as EndDate is not taken for 'end'.
  if (line.size() > word.size() && !IsBlank(line[word.size()])) return false;
  if (rest) *rest = Trim(line.substr(word.size()));
  return true;
}

// Accepts the component's own class or one of its ancestors, so text written for a base class can
// be read into a descendant, but not the other way round.
bool ClassAccepts(const TComponent& C, const std::string& className) {
  if (SameText(className, C.ClassName())) return true;
  for (const TClassInfo* ci = &C.ClassInfo(); ci; ci = ci->Parent())
    if (SameText(ci->ClassName(), className)) return true;
  return false;
}

std::string DisplayName(const TComponent& C) { return C.Name().empty() ? C.ClassName() : C.Name(); }

[[noreturn]] void LineError(size_t line, const std::string& what) {
  throw EReadError("Error reading line " + std::to_string(line) + ": " + what);
}

[[noreturn]] void PropertyError(const TComponent& C, const std::string& prop, size_t line, const std::string& what) {
  throw EReadError("Error reading " + DisplayName(C) + "." + prop + ": " + what + " (line " + std::to_string(line) +
                   ")");
}

// Booleans and enumerations are names, which the framework matches without case.
std::string CanonicalName(const TPropInfo& p, const std::string& v) {
  if (p.Kind == pkBoolean) {
    if (SameText(v, "True")) return "True";
    if (SameText(v, "False")) return "False";
  } else if (p.Kind == pkEnumeration) {
    for (const std::string& n : p.EnumNames)
      if (SameText(n, v)) return n;
  }
  // An unknown name passes through unchanged; accepting or refusing it is left to the property's
  // setter.
  return v;
}

void ReadProperty(TComponent& C, const std::string& prop, const std::string& value, size_t line) {
  const TPropInfo* p = C.ClassInfo().FindProperty(prop);
  if (!p) PropertyError(C, prop, line, "Property " + prop + " does not exist");
  if (p->Kind == pkEvent || p->Kind == pkStrings)
    PropertyError(C, prop, line, "Property " + prop + " cannot be read from text");
  if (p->ReadOnly || !p->Set) PropertyError(C, prop, line, "Property " + prop + " is read-only");

  std::string text;
  // Needs a value that is not empty, which the caller has checked. A quote or # at the start marks
  // a string literal, and that has to agree with the property's kind: 5 is refused for a string
  // property, '5' for an integer one.
  const bool literal = value[0] == '\'' || value[0] == '#';
  if (p->Kind == pkString) {
    if (!literal) PropertyError(C, prop, line, "Invalid property value: string expected");
    try {
      text = UnquoteString(value);
    } catch (const SyntaxError& e) {
      PropertyError(C, prop, line, e.What);
    }
  } else {
    if (literal || std::any_of(value.begin(), value.end(), IsBlank))
      PropertyError(C, prop, line, "Invalid property value '" + value + "'");
    text = CanonicalName(*p, value);
  }
  // Exceptions of these two kinds from the setter become an EReadError that names the component,
  // the property and the line.
  try {
    p->Set(C, text);
  } catch (const Exception& e) {
    PropertyError(C, prop, line, e.Message());
  } catch (const std::exception& e) {
    PropertyError(C, prop, line, e.what());
  }
}

}  // namespace

std::string WriteComponentText(const TComponent& C) {
  std::string out = "object ";
  if (!C.Name().empty()) out += C.Name() + ": ";
  out += C.ClassName();
  out += '\n';
  for (const TPropInfo* p : C.ClassInfo().PublishedProperties()) {
    // Only what reading can restore: events and lists have no text value,
    // read-only values cannot be set back, unstored ones are left out on purpose.
    if (p->ReadOnly || !p->Set || !p->Get || !p->Stored) continue;
    if (p->Kind == pkEvent || p->Kind == pkStrings) continue;
    const std::string v = p->Get(C);
    // Only strings are quoted; other kinds are written just as Get returns them. Quoting turns CR
    // and LF into #13 and #10, so a string value stays on one line, as the line-based reader
    // needs.
    out += "  " + p->Name + " = " + (p->Kind == pkString ? QuoteString(v) : v) + '\n';
  }
  out += "end\n";
  return out;
}

// Goes through three states: the header checks the class and sets the name, the body sets one
// property per line, and after 'end' only blank lines may follow. Changes take effect at once, so
// when a later line throws, the name and the properties already read keep their new values.
void ReadComponentText(const std::string& Text, TComponent& C) {
  const std::vector<std::string> lines = SplitLines(Text);
  enum { Header, Body, Done } state = Header;
  for (size_t n = 0; n < lines.size(); ++n) {
    const size_t lineNo = n + 1;
    const std::string line = Trim(lines[n]);
    if (line.empty()) continue;
    std::string rest;
    switch (state) {
      case Header: {
        if (!StartsWithWord(line, "object", &rest) || rest.empty()) LineError(lineNo, "'object' expected");
        std::string name, className = rest;
        const size_t colon = rest.find(':');
        // Without a colon the whole rest is the class name, and the component keeps the name it
        // has.
        if (colon != std::string::npos) {
          name = Trim(rest.substr(0, colon));
          className = Trim(rest.substr(colon + 1));
        }
        if (!IsIdent(className)) LineError(lineNo, "Class name expected");
        if (!ClassAccepts(C, className))
          LineError(lineNo, "Class " + className + " cannot be read into a " + C.ClassName());
        if (!name.empty()) {
          try {
            C.SetName(name);
          } catch (const Exception& e) {
            LineError(lineNo, e.Message());
          }
        }
        state = Body;
        break;
      }
      case Body: {
        if (StartsWithWord(line, "end", nullptr)) {
          if (line.size() != 3) LineError(lineNo, "Unexpected text after 'end'");
          state = Done;
          break;
        }
        if (StartsWithWord(line, "object", nullptr)) LineError(lineNo, "Nested objects are not supported");
        // The first = splits the line and later ones belong to the value, so Caption = 'a=b' gives
        // the property Caption and the literal 'a=b'.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) LineError(lineNo, "'=' expected");
        const std::string prop = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (!IsIdent(prop)) LineError(lineNo, "Property name expected");
        if (value.empty()) LineError(lineNo, "Property value expected");
        ReadProperty(C, prop, value, lineNo);
        break;
      }
      case Done: LineError(lineNo, "Unexpected text after 'end'");
    }
  }
  // The text ran out too early, so the number of its last line is reported. For empty text that is
  // 1.
  if (state == Header) LineError(lines.size(), "'object' expected");
  if (state == Body) LineError(lines.size(), "'end' expected");
}

}  // namespace brelvik
