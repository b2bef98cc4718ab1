// The component framework: format routine, string lists, components with
// ownership and free notification, class information, the palette, hidden
// windows bound to a method and the application object.
#include "Framework.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "detail/Packages.h"
#include "detail/ScopeGuard.h"
#include "detail/Text.h"

namespace brelvik {

namespace {

// Names of components, classes and properties compare without regard to case,
// as the framework always has; only ASCII letters fold.
using detail::AsciiLower;
using detail::IsIdent;
using detail::SameText;

[[noreturn]] void FormatError(const std::string& fmt) {
  throw EConvertError("Format '" + fmt + "' invalid or incompatible with argument");
}

[[noreturn]] void ListIndexError(int index) {
  throw Exception("List index out of bounds (" + std::to_string(index) + ")");
}

// Integers that fit in 32 bits print as the 32-bit pattern under %u and %x,
// so that -1 gives FFFFFFFF as it does for the classic Integer; wider values
// use all 64 bits.
uint64_t UnsignedPattern(int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return uint32_t(int32_t(v));
  return uint64_t(v);
}

std::string Digits(uint64_t v, bool hex) {
  char buf[24];
  std::snprintf(buf, sizeof buf, hex ? "%llx" : "%llu", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- Format

std::string Format(const std::string& fmt, std::initializer_list<TFormatArg> args) {
  // Widths and precisions beyond this are a malformed format, not a request
  // for a huge allocation.
  constexpr size_t kMaxField = 4096;
  auto readNumber = [&](size_t& i, size_t& out) {
    out = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      out = out * 10 + size_t(fmt[i] - '0');
      if (out > kMaxField) FormatError(fmt);
      ++i;
    }
  };

  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    if (++i >= fmt.size()) FormatError(fmt);
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    // %[-][width][.precision]type
    bool left = false;
    if (fmt[i] == '-') {
      left = true;
      ++i;
    }
    size_t width = 0, precision = 0;
    bool hasPrecision = false;
    readNumber(i, width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      hasPrecision = true;
      readNumber(i, precision);
    }
    if (i >= fmt.size()) FormatError(fmt);
    const char type = AsciiLower(fmt[i]);
    if (next == args.end()) FormatError(fmt);
    const TFormatArg& arg = *next++;

    std::string field;
    switch (type) {
      case 's': {
        const std::string* s = std::get_if<std::string>(&arg);
        if (!s) FormatError(fmt);
        field = hasPrecision ? s->substr(0, precision) : *s;
        break;
      }
      case 'd':
      case 'u':
      case 'x': {
        const int64_t* n = std::get_if<int64_t>(&arg);
        if (!n) FormatError(fmt);
        bool negative = false;
        std::string digits;
        if (type == 'd') {
          negative = *n < 0;
          digits = Digits(negative ? 0 - uint64_t(*n) : uint64_t(*n), false);
        } else {
          digits = Digits(UnsignedPattern(*n), type == 'x');
        }
        // The precision is the least number of digits, zero-filled.
        if (hasPrecision && digits.size() < precision) digits.insert(0, precision - digits.size(), '0');
        field = (negative ? "-" : "") + digits;
        break;
      }
      default: FormatError(fmt);
    }
    if (field.size() < width) {
      if (left) field.append(width - field.size(), ' ');
      else field.insert(0, width - field.size(), ' ');
    }
    out += field;
  }
  return out;
}

// ---------------------------------------------------------------- TStringList

int TStringList::Add(const std::string& s) {
  FItems.push_back(s);
  return int(FItems.size()) - 1;
}

void TStringList::Insert(int index, const std::string& s) {
  if (index < 0 || index > Count()) ListIndexError(index);
  FItems.insert(FItems.begin() + index, s);
}

void TStringList::Delete(int index) {
  if (index < 0 || index >= Count()) ListIndexError(index);
  FItems.erase(FItems.begin() + index);
}

void TStringList::Clear() { FItems.clear(); }

const std::string& TStringList::Strings(int index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return FItems[size_t(index)];
}

void TStringList::SetStrings(int index, const std::string& s) {
  if (index < 0 || index >= Count()) ListIndexError(index);
  FItems[size_t(index)] = s;
}

// Like the classic list, which compares without case unless told otherwise.
int TStringList::IndexOf(const std::string& s) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameText(FItems[i], s)) return int(i);
  return -1;
}

std::string TStringList::Text() const {
  std::string out;
  for (const std::string& s : FItems) {
    out += s;
    out += "\r\n";
  }
  return out;
}

void TStringList::SetText(const std::string& text) {
  FItems.clear();
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    FItems.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A last line without a line end is a line; a final line end opens none.
  if (start < text.size()) FItems.push_back(text.substr(start));
}

// ---------------------------------------------------------------- TComponent

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  if (FLinks) {
    // Tell everyone who asked. Each link is undone on both sides before the
    // call, so a Notification override that ignores the base class cannot
    // leave a pointer to this component behind, and the loop always shrinks.
    auto& notifies = FLinks->FreeNotifies;
    while (!notifies.empty()) {
      TComponent* other = notifies.back();
      notifies.pop_back();
      auto& theirs = other->Links().FreeNotifies;
      theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
      other->Notification(this, opRemove);
    }
    // Owned components go last-inserted first. They leave the list before
    // they are deleted, so their own destructors do not call back into an
    // owner that is half gone.
    auto& owned = FLinks->Components;
    while (!owned.empty()) {
      TComponent* child = owned.back();
      child->Destroying();
      owned.pop_back();
      child->FOwner = nullptr;
      delete child;
    }
  }
  if (FOwner) FOwner->RemoveComponent(this);
}

const std::string& TComponent::Name() const {
  static const std::string None;
  return FLinks ? FLinks->Name : None;
}

TComponent::TLinks& TComponent::Links() {
  if (!FLinks) FLinks = std::make_unique<TLinks>();
  return *FLinks;
}

void TComponent::SetName(const std::string& NewName) {
  if (NewName == Name()) return;
  if (!NewName.empty() && !IsIdent(NewName)) throw EComponentError("Component name \"" + NewName + "\" is not valid");
  if (FOwner && !NewName.empty()) {
    TComponent* found = FOwner->FindComponent(NewName);
    if (found && found != this) throw EComponentError("A component named " + NewName + " already exists");
  }
  Links().Name = NewName;
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) ListIndexError(index);
  return FLinks->Components[size_t(index)];
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  if (name.empty() || !FLinks) return nullptr;
  for (TComponent* c : FLinks->Components)
    if (SameText(c->Name(), name)) return c;
  return nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (!AComponent || AComponent == this || AComponent->FOwner == this) return;
  // Checked before anything changes, so a clash leaves both owners as they were.
  if (!AComponent->Name().empty() && FindComponent(AComponent->Name()))
    throw EComponentError("A component named " + AComponent->Name() + " already exists");
  // A component has one owner: moving it takes it from the previous one.
  if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
  Links().Components.push_back(AComponent);
  AComponent->FOwner = this;
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  if (!AComponent || AComponent->FOwner != this) return;
  // The owner hears of it while the component is still in its list, as in
  // the classic order.
  Notification(AComponent, opRemove);
  auto& owned = Links().Components;
  owned.erase(std::remove(owned.begin(), owned.end(), AComponent), owned.end());
  AComponent->FOwner = nullptr;
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  // Both sides record the link: whichever goes first tells the other and
  // strikes itself from the other's list.
  auto& mine = Links().FreeNotifies;
  if (std::find(mine.begin(), mine.end(), AComponent) == mine.end()) mine.push_back(AComponent);
  auto& theirs = AComponent->Links().FreeNotifies;
  if (std::find(theirs.begin(), theirs.end(), this) == theirs.end()) theirs.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  // A link is recorded on both sides: without both lists there is none.
  if (!AComponent || !FLinks || !AComponent->FLinks) return;
  auto& mine = Links().FreeNotifies;
  mine.erase(std::remove(mine.begin(), mine.end(), AComponent), mine.end());
  auto& theirs = AComponent->Links().FreeNotifies;
  theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

// The base class has nothing to forget: the destructor already undid the
// free-notification link before calling.
void TComponent::Notification(TComponent*, TOperation) {}

const TClassInfo& TComponent::ClassInfo() const { return StaticClassInfo(); }

const TClassInfo& TComponent::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassInfo ci("TComponent", nullptr, [](TComponent* AOwner) { return new TComponent(AOwner); });
    // Name is not stored with the properties: the text form carries it in
    // the object line. It is still read when a text lists it.
    TPropInfo name;
    name.Name = "Name";
    name.Kind = pkString;
    name.TypeName = "TComponentName";
    name.Stored = false;
    name.Get = [](const TComponent& c) { return c.Name(); };
    name.Set = [](TComponent& c, const std::string& v) { c.SetName(v); };
    ci.Add(std::move(name));
    ci.Integer("Tag", &TComponent::Tag, &TComponent::SetTag);
    return ci;
  }();
  return info;
}

// ---------------------------------------------------------------- TClassInfo

TClassInfo::TClassInfo(std::string className, const TClassInfo* parent, Factory create)
    : FClassName(std::move(className)), FParent(parent), FCreate(std::move(create)) {}

TComponent* TClassInfo::Create(TComponent* AOwner) const {
  if (!FCreate) throw EComponentError("Cannot create abstract class " + FClassName);
  return FCreate(AOwner);
}

bool TClassInfo::InheritsFrom(const TClassInfo& other) const {
  for (const TClassInfo* c = this; c; c = c->FParent)
    if (c == &other) return true;
  return false;
}

std::vector<const TPropInfo*> TClassInfo::PublishedProperties() const {
  std::vector<const TClassInfo*> chain;
  for (const TClassInfo* c = this; c; c = c->FParent) chain.push_back(c);
  std::vector<const TPropInfo*> out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const TPropInfo& p : (*it)->FProps) {
      // A descendant that publishes a name again keeps the ancestor's place.
      auto same = std::find_if(out.begin(), out.end(), [&p](const TPropInfo* q) { return SameText(q->Name, p.Name); });
      if (same != out.end()) *same = &p;
      else out.push_back(&p);
    }
  }
  return out;
}

const TPropInfo* TClassInfo::FindProperty(const std::string& name) const {
  for (const TClassInfo* c = this; c; c = c->FParent)
    for (const TPropInfo& p : c->FProps)
      if (SameText(p.Name, name)) return &p;
  return nullptr;
}

TClassInfo& TClassInfo::Add(TPropInfo info) {
  auto same =
      std::find_if(FProps.begin(), FProps.end(), [&info](const TPropInfo& p) { return SameText(p.Name, info.Name); });
  if (same != FProps.end()) *same = std::move(info);
  else FProps.push_back(std::move(info));
  return *this;
}

TClassInfo& TClassInfo::Strings(const std::string& name) {
  TPropInfo p;
  p.Name = name;
  p.Kind = pkStrings;
  p.TypeName = "TStrings";
  p.ReadOnly = true;
  return Add(std::move(p));
}

TClassInfo& TClassInfo::Event(const std::string& name, const std::string& typeName) {
  TPropInfo p;
  p.Name = name;
  p.Kind = pkEvent;
  p.TypeName = typeName;
  return Add(std::move(p));
}

// ---------------------------------------------------------------- palette

namespace {

struct PaletteEntry {
  const TClassInfo* Class;
  HMODULE Package;  // the package whose installation registered it, or 0
};

struct PalettePage {
  std::string Name;
  std::vector<PaletteEntry> Entries;
};

std::mutex gPaletteLock;

std::vector<PalettePage>& Palette() {
  static std::vector<PalettePage> pages;
  return pages;
}

}  // namespace

HMODULE& detail::InstallingPackage() {
  thread_local HMODULE installing = 0;
  return installing;
}

void detail::WithdrawPaletteEntries(HMODULE Package) {
  if (Package == 0) return;
  std::lock_guard<std::mutex> lock(gPaletteLock);
  auto& pages = Palette();
  auto ours = [Package](const PaletteEntry& e) { return e.Package == Package; };
  // A page goes only when this package emptied it.
  pages.erase(std::remove_if(pages.begin(), pages.end(),
                             [&ours](PalettePage& p) {
                               auto gone = std::remove_if(p.Entries.begin(), p.Entries.end(), ours);
                               if (gone == p.Entries.end()) return false;
                               p.Entries.erase(gone, p.Entries.end());
                               return p.Entries.empty();
                             }),
              pages.end());
}

void RegisterComponents(const std::string& Page, std::initializer_list<const TClassInfo*> Classes) {
  const HMODULE owner = detail::InstallingPackage();
  std::lock_guard<std::mutex> lock(gPaletteLock);
  auto& pages = Palette();
  auto page = std::find_if(pages.begin(), pages.end(), [&](const PalettePage& p) { return p.Name == Page; });
  if (page == pages.end()) {
    pages.push_back({Page, {}});
    page = pages.end() - 1;
  }
  for (const TClassInfo* c : Classes) {
    if (!c) continue;
    auto same = [c](const PaletteEntry& e) { return e.Class == c; };
    if (std::none_of(page->Entries.begin(), page->Entries.end(), same)) page->Entries.push_back({c, owner});
  }
}

std::vector<std::string> PaletteComponents(const std::string& Page) {
  std::lock_guard<std::mutex> lock(gPaletteLock);
  std::vector<std::string> out;
  for (const PalettePage& p : Palette())
    if (p.Name == Page)
      for (const PaletteEntry& e : p.Entries) out.push_back(e.Class->ClassName());
  return out;
}

std::vector<std::string> PalettePages() {
  std::lock_guard<std::mutex> lock(gPaletteLock);
  std::vector<std::string> out;
  for (const PalettePage& p : Palette()) out.push_back(p.Name);
  return out;
}

const TClassInfo* FindRegisteredClass(const std::string& className) {
  std::lock_guard<std::mutex> lock(gPaletteLock);
  for (const PalettePage& p : Palette())
    for (const PaletteEntry& e : p.Entries)
      if (SameText(e.Class->ClassName(), className)) return e.Class;
  return nullptr;
}

// ---------------------------------------------------------------- hidden windows

namespace {

constexpr const char* kUtilWindowClass = "TPUtilWindow";

// Methods running on this thread, innermost last, and those whose window was
// deallocated from inside them: a method that frees its own window (a
// component destroying itself in a handler) must not have its closure
// deleted under its feet, so the delete waits until it returns.
thread_local std::vector<TWndMethod*> tRunning;
thread_local std::vector<TWndMethod*> tDoomed;

bool IsRunning(TWndMethod* m) { return std::find(tRunning.begin(), tRunning.end(), m) != tRunning.end(); }

// The method has returned (or thrown): a delete that waited for it is done now.
void StoppedRunning(TWndMethod* m) {
  tRunning.pop_back();
  auto doomed = std::find(tDoomed.begin(), tDoomed.end(), m);
  if (doomed != tDoomed.end() && !IsRunning(m)) {
    tDoomed.erase(doomed);
    delete m;
  }
}

LRESULT UtilWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* method = reinterpret_cast<TWndMethod*>(GetWindowLongA(hwnd, 0));
  if (!method || !*method) return DefWindowProcA(hwnd, msg, wParam, lParam);
  TMessage m;
  m.Msg = msg;
  m.WParam = wParam;
  m.LParam = lParam;
  tRunning.push_back(method);
  const auto running = detail::OnScopeExit([method] { StoppedRunning(method); });
  (*method)(m);
  return m.Result;
}

// The class is registered once per process; a failed attempt is retried by
// the next caller.
bool EnsureUtilWindowClass() {
  static std::mutex lock;
  static bool registered = false;
  std::lock_guard<std::mutex> hold(lock);
  if (registered) return true;
  WNDCLASSA existing;
  if (GetClassInfoA(ModuleInstance(), kUtilWindowClass, &existing)) {
    registered = true;
    return true;
  }
  WNDCLASSA wc;
  wc.lpfnWndProc = UtilWndProc;
  wc.cbWndExtra = int(sizeof(void*));
  wc.hInstance = ModuleInstance();
  wc.lpszClassName = kUtilWindowClass;
  if (RegisterClassA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) registered = true;
  return registered;
}

}  // namespace

HWND AllocateHWnd(TWndMethod Method) {
  if (!EnsureUtilWindowClass()) return 0;
  HWND wnd =
      CreateWindowExA(WS_EX_TOOLWINDOW, kUtilWindowClass, "", WS_POPUP, 0, 0, 0, 0, 0, 0, ModuleInstance(), nullptr);
  if (!wnd) return 0;
  if (Method) SetWindowLongA(wnd, 0, reinterpret_cast<LONG_PTR>(new TWndMethod(std::move(Method))));
  return wnd;
}

void DeallocateHWnd(HWND Wnd) {
  if (!Wnd) return;
  auto* method = reinterpret_cast<TWndMethod*>(GetWindowLongA(Wnd, 0));
  // Cleared first: anything still reaching the window goes to the default
  // procedure, never to a deleted method.
  if (method) SetWindowLongA(Wnd, 0, 0);
  if (method) {
    if (IsRunning(method)) tDoomed.push_back(method);
    else delete method;
  }
  DestroyWindow(Wnd);
}

// ---------------------------------------------------------------- TApplication

TApplication Application;

bool TApplication::ProcessMessage(MSG& msg) {
  if (!DispatchNextMessage(msg)) return false;
  if (msg.message == WM_QUIT) FTerminated.store(true);
  return true;
}

// A quit marks the application terminated but does not stop the loop: what
// is queued behind it is still dispatched, as the classic loop does.
void TApplication::ProcessMessages() {
  MSG msg;
  while (ProcessMessage(msg)) {
  }
}

void TApplication::HandleMessage() {
  MSG msg;
  BOOL got = GetMessageA(&msg, 0, 0, 0);
  if (got == 0) {
    FTerminated.store(true);
  } else if (got > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

void TApplication::Run() {
  const uint64_t self = CurrentThreadId();
  FRunThread.store(self);
  // Cleared only if still ours, and also when a handler throws out of Run.
  struct Clear {
    std::atomic<uint64_t>& Slot;
    uint64_t Self;
    ~Clear() {
      uint64_t expected = Self;
      Slot.compare_exchange_strong(expected, 0);
    }
  } clear{FRunThread, self};
  // The thread id is published before the mark is read and Terminate sets
  // the mark before reading the id, so one of them always sees the other:
  // either the loop never starts or Terminate's quit reaches this thread.
  while (!Terminated()) HandleMessage();
}

void TApplication::Terminate() {
  FTerminated.store(true);
  const uint64_t runner = FRunThread.load();
  if (runner != 0) PostThreadQuit(runner, 0);
  else PostQuitMessage(0);
}

}  // namespace brelvik
