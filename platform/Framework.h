// The component framework the components are written against: objects and
// components with owner, name and tag, the exception base class with its
// format routine, string lists, hidden windows bound to a method, the
// application object, the component palette, packages with their units and
// resources, and the streaming of published properties to a text form and
// back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "WinApi.h"

namespace brelvik {

class TComponent;
class TClassInfo;

// ---------------------------------------------------------------- objects

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
  // The class's own name, e.g. "TWSocket".
  virtual const char* ClassName() const { return "TObject"; }
};

// ---------------------------------------------------------------- exceptions

// One argument of a format: an integer (%d) or a text (%s).
using TFormatArg = std::variant<int64_t, std::string>;

// Fills %s and %d directives (and %% for a percent sign) from the arguments in
// order. A directive without a matching argument, or of the wrong kind, is
// reported with EConvertError rather than read out of bounds.
std::string Format(const std::string& fmt, std::initializer_list<TFormatArg> args);

class Exception : public std::exception {
 public:
  explicit Exception(std::string msg) : FMessage(std::move(msg)) {}
  // CreateFmt: message made by Format.
  Exception(const std::string& fmt, std::initializer_list<TFormatArg> args) : FMessage(Format(fmt, args)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const { return FMessage; }
  void SetMessage(const std::string& m) { FMessage = m; }
  virtual const char* ClassName() const { return "Exception"; }

 private:
  std::string FMessage;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EConvertError"; }
};

class EReadError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EReadError"; }
};

class EComponentError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EComponentError"; }
};

// ---------------------------------------------------------------- string list

class TStringList : public TObject {
 public:
  const char* ClassName() const override { return "TStringList"; }
  int Add(const std::string& s);  // returns the new index
  void Insert(int index, const std::string& s);
  void Delete(int index);
  void Clear();
  int Count() const { return int(FItems.size()); }
  const std::string& Strings(int index) const;  // EListError-like Exception when out of range
  const std::string& operator[](int index) const { return Strings(index); }
  void SetStrings(int index, const std::string& s);
  int IndexOf(const std::string& s) const;  // -1 when absent
  // All strings, each followed by CR LF; SetText splits on CR LF, LF or CR.
  std::string Text() const;
  void SetText(const std::string& text);
  const std::vector<std::string>& Items() const { return FItems; }

 private:
  std::vector<std::string> FItems;
};

// ---------------------------------------------------------------- components

enum TOperation : uint8_t { opInsert, opRemove };

// Component state bits.
inline constexpr uint32_t csLoading = 0x01;
inline constexpr uint32_t csReading = 0x02;
inline constexpr uint32_t csWriting = 0x04;
inline constexpr uint32_t csDestroying = 0x08;
inline constexpr uint32_t csDesigning = 0x10;

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* AOwner);
  // Notifies the components that asked for it, then marks every owned
  // component as being destroyed and deletes it (last inserted first).
  ~TComponent() override;
  const char* ClassName() const override { return "TComponent"; }

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const;
  // Names are empty or identifiers, unique among the owner's components;
  // anything else raises EComponentError.
  void SetName(const std::string& NewName);
  intptr_t Tag() const { return FTag; }
  void SetTag(intptr_t v) { FTag = v; }

  int ComponentCount() const { return FLinks ? int(FLinks->Components.size()) : 0; }
  TComponent* Components(int index) const;
  TComponent* FindComponent(const std::string& name) const;

  uint32_t ComponentState() const { return FComponentState; }
  // The mark the framework sets on a component that is going away.
  void Destroying() { FComponentState |= csDestroying; }

  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);
  // AComponent gets Notification(this, opRemove) when this component goes away.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  // Published properties of the run-time class (a class overrides this to
  // return its own StaticClassInfo()).
  virtual const TClassInfo& ClassInfo() const;
  static const TClassInfo& StaticClassInfo();

 protected:
  // Told when a component is inserted into or removed from this owner, and
  // when a component this one asked about is destroyed.
  virtual void Notification(TComponent* AComponent, TOperation Operation);

 private:
  friend class TComponentAccess;
  TComponent* FOwner = nullptr;
  intptr_t FTag = 0;
  uint32_t FComponentState = 0;
  // The name, owned components and free-notification links. Most
  // components have none of them (a server's connections), so this is made
  // on first use.
  struct TLinks {
    std::string Name;
    std::vector<TComponent*> Components;
    std::vector<TComponent*> FreeNotifies;
  };
  TLinks& Links();
  std::unique_ptr<TLinks> FLinks;
};

// ---------------------------------------------------------------- published properties

enum TPropKind : uint8_t { pkString, pkInteger, pkBoolean, pkEnumeration, pkStrings, pkEvent };

struct TPropInfo {
  std::string Name;
  TPropKind Kind = pkString;
  std::string TypeName;                // "string", "Integer", "Boolean", "TSocketState", ...
  std::vector<std::string> EnumNames;  // ordinal order, for pkEnumeration
  bool ReadOnly = false;
  bool Stored = true;  // false: left out when writing, still read
  // Value as text: strings as they are, integers in decimal, booleans
  // "True"/"False", enumerations by name. Empty for events and string lists.
  std::function<std::string(const TComponent&)> Get;
  std::function<void(TComponent&, const std::string&)> Set;
};

class TClassInfo {
 public:
  using Factory = std::function<TComponent*(TComponent* AOwner)>;
  TClassInfo(std::string className, const TClassInfo* parent, Factory create = nullptr);

  const std::string& ClassName() const { return FClassName; }
  const TClassInfo* Parent() const { return FParent; }
  TComponent* Create(TComponent* AOwner) const;  // EComponentError when abstract
  bool InheritsFrom(const TClassInfo& other) const;

  // This class's own published properties, in declaration order.
  const std::vector<TPropInfo>& OwnProperties() const { return FProps; }
  // Every published property, the ancestors' first, each name once.
  std::vector<const TPropInfo*> PublishedProperties() const;
  const TPropInfo* FindProperty(const std::string& name) const;

  // Builders. G is a const member function returning the value; S a member
  // function taking it (nullptr for read-only).
  TClassInfo& Add(TPropInfo info);

  template <class T>
  TClassInfo& String(const std::string& name, std::string (T::*get)() const,
                     void (T::*set)(const std::string&) = nullptr, bool stored = true);
  template <class T, class I>
  TClassInfo& Integer(const std::string& name, I (T::*get)() const, void (T::*set)(I) = nullptr);
  template <class T>
  TClassInfo& Boolean(const std::string& name, bool (T::*get)() const, void (T::*set)(bool) = nullptr);
  template <class T, class E>
  TClassInfo& Enumeration(const std::string& name, const std::string& typeName, std::vector<std::string> names,
                          E (T::*get)() const, void (T::*set)(E) = nullptr);
  TClassInfo& Strings(const std::string& name);  // read-only list
  TClassInfo& Event(const std::string& name, const std::string& typeName);

 private:
  std::string FClassName;
  const TClassInfo* FParent;
  Factory FCreate;
  std::vector<TPropInfo> FProps;
};

// Text form of a component's published, writable, stored properties:
//   object Name: TClassName
//     Prop = value
//   end
// Strings are quoted with ' (doubled inside), bytes below 32 or above 126 as #nn.
std::string WriteComponentText(const TComponent& C);
// Reads such a text back into C (class name must match C's class or an
// ancestor of it). Unknown properties, read-only ones, bad values and syntax
// errors raise EReadError naming the line.
void ReadComponentText(const std::string& Text, TComponent& C);

// ---------------------------------------------------------------- palette

void RegisterComponents(const std::string& Page, std::initializer_list<const TClassInfo*> Classes);
// Class names registered on a page, in registration order.
std::vector<std::string> PaletteComponents(const std::string& Page);
std::vector<std::string> PalettePages();
const TClassInfo* FindRegisteredClass(const std::string& className);

// ---------------------------------------------------------------- packages and resources

// Resource type of a bitmap: a device-independent bitmap without the file
// header (BITMAPINFOHEADER, colour table, pixel rows from the bottom up).
inline constexpr uint16_t RT_BITMAP = 2;

// The framework's own run-time package, which any package may require.
inline constexpr const char* FrameworkPackageName = "vcl30";

struct TPackageResource {
  uint16_t Type = RT_BITMAP;
  std::string Name;       // compared without regard to case
  std::string_view Data;  // in static storage of the package
};

// One unit of a package; any of the three may be empty.
struct TPackageUnit {
  std::string Name;
  std::function<void()> Initialization;
  std::function<void()> Finalization;
  std::function<void()> Register;  // run by InstallPackage
};

struct TPackageInfo {
  std::string Name;  // compared without regard to case
  std::string Description;
  std::vector<std::string> Requires;  // packages loaded before this one
  bool DesignOnly = false;            // meant for the development environment only
  std::vector<std::string> Contains;  // units the package names; the others come in as their uses
  std::vector<TPackageUnit> Units;    // every unit, in initialization order
  std::vector<TPackageResource> Resources;
};

class EPackageError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EPackageError"; }
};

// The first load of a package in the process runs its units' initialization
// in unit order and makes its resources available; later loads only count.
// A required package that is not loaded, or another package of the same
// name, raises EPackageError. When a unit's initialization raises, the units
// already initialized are finalized again and the exception passes.
HMODULE LoadPackage(const TPackageInfo& Package);
// Undoes one load. The last one runs the finalization of every unit in
// reverse order (all of them, even after one raised; the first exception
// passes afterwards) and withdraws the resources and the palette entries
// that installing the package made. EPackageError for a handle not loaded.
void UnloadPackage(HMODULE Module);
// What the development environment does when it installs a package: load
// it, then call the Register of each unit that has one, in unit order.
HMODULE InstallPackage(const TPackageInfo& Package);
// How often a package is loaded; 0 when it is not.
int PackageLoadCount(const std::string& Name);
// The bytes of a resource of a loaded package, empty when there is none.
// Module 0 searches every loaded package.
std::string_view FindResourceData(HMODULE Module, uint16_t Type, const std::string& Name);
// The palette picture of a class: the bitmap resource named after the class
// in upper case. Empty for a class without one, which the environment shows
// with its default picture.
std::string_view PaletteBitmap(const std::string& ClassName);

// ---------------------------------------------------------------- hidden windows

struct TMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};
using TWndMethod = std::function<void(TMessage&)>;

// A hidden window of the calling thread whose messages reach Method.
HWND AllocateHWnd(TWndMethod Method);
void DeallocateHWnd(HWND Wnd);

// ---------------------------------------------------------------- application

class TApplication : public TObject {
 public:
  const char* ClassName() const override { return "TApplication"; }
  // Dispatches every pending message of the calling thread, then returns.
  // A quit message marks the application terminated.
  void ProcessMessages();
  // Waits for one message (sleeping in the kernel) and dispatches it.
  void HandleMessage();
  // Dispatches until terminated.
  void Run();
  bool Terminated() const { return FTerminated.load(); }
  // Asks the application to end; wakes a thread blocked in Run.
  void Terminate();
  // Clears the terminated mark (for tests and programs that run twice).
  void ResetTerminated() { FTerminated.store(false); }

 private:
  bool ProcessMessage(MSG& msg);
  std::atomic<bool> FTerminated{false};
  std::atomic<uint64_t> FRunThread{0};
};

extern TApplication Application;

// ---------------------------------------------------------------- templates

template <class T>
TClassInfo& TClassInfo::String(const std::string& name, std::string (T::*get)() const,
                               void (T::*set)(const std::string&), bool stored) {
  TPropInfo p;
  p.Name = name;
  p.Kind = pkString;
  p.TypeName = "string";
  p.ReadOnly = set == nullptr;
  p.Stored = stored;
  p.Get = [get](const TComponent& c) { return (static_cast<const T&>(c).*get)(); };
  if (set) p.Set = [set](TComponent& c, const std::string& v) { (static_cast<T&>(c).*set)(v); };
  return Add(std::move(p));
}

template <class T, class I>
TClassInfo& TClassInfo::Integer(const std::string& name, I (T::*get)() const, void (T::*set)(I)) {
  TPropInfo p;
  p.Name = name;
  p.Kind = pkInteger;
  p.TypeName = "Integer";
  p.ReadOnly = set == nullptr;
  p.Get = [get](const TComponent& c) { return std::to_string(int64_t((static_cast<const T&>(c).*get)())); };
  if (set)
    p.Set = [set](TComponent& c, const std::string& v) {
      size_t used = 0;
      long long n = 0;
      try {
        n = std::stoll(v, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used == 0 || used != v.size()) throw EConvertError("'" + v + "' is not a valid integer value");
      // Refused rather than cut to the property's width.
      if (!std::in_range<I>(n))
        throw EConvertError("'" + v + "' is out of range (" + std::to_string(std::numeric_limits<I>::min()) + ".." +
                            std::to_string(std::numeric_limits<I>::max()) + ")");
      (static_cast<T&>(c).*set)(I(n));
    };
  return Add(std::move(p));
}

template <class T>
TClassInfo& TClassInfo::Boolean(const std::string& name, bool (T::*get)() const, void (T::*set)(bool)) {
  TPropInfo p;
  p.Name = name;
  p.Kind = pkBoolean;
  p.TypeName = "Boolean";
  p.ReadOnly = set == nullptr;
  p.Get = [get](const TComponent& c) { return std::string((static_cast<const T&>(c).*get)() ? "True" : "False"); };
  if (set)
    p.Set = [set](TComponent& c, const std::string& v) {
      if (v == "True") (static_cast<T&>(c).*set)(true);
      else if (v == "False") (static_cast<T&>(c).*set)(false);
      else throw EConvertError("'" + v + "' is not a valid boolean value");
    };
  return Add(std::move(p));
}

template <class T, class E>
TClassInfo& TClassInfo::Enumeration(const std::string& name, const std::string& typeName,
                                    std::vector<std::string> names, E (T::*get)() const, void (T::*set)(E)) {
  TPropInfo p;
  p.Name = name;
  p.Kind = pkEnumeration;
  p.TypeName = typeName;
  p.EnumNames = names;
  p.ReadOnly = set == nullptr;
  p.Get = [get, names](const TComponent& c) {
    size_t v = size_t((static_cast<const T&>(c).*get)());
    return v < names.size() ? names[v] : std::to_string(v);
  };
  if (set)
    p.Set = [set, names, typeName](TComponent& c, const std::string& v) {
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == v) {
          (static_cast<T&>(c).*set)(E(i));
          return;
        }
      throw EConvertError("'" + v + "' is not a valid " + typeName + " value");
    };
  return Add(std::move(p));
}

}  // namespace brelvik
