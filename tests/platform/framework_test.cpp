// The component framework: ownership and notifications, names, Format,
// exceptions, string lists, class information, the palette, the text form of
// published properties, hidden windows and the application loop.
#include "Framework.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brelvik {
namespace {

using Log = std::vector<std::string>;

// Records what happens to it in a shared log: its destruction (with whether
// the framework had marked it destroying by then) and the notifications it gets.
class TLogged : public TComponent {
 public:
  TLogged(TComponent* AOwner, const std::string& name, std::shared_ptr<Log> log)
      : TComponent(AOwner), FLog(std::move(log)) {
    // The base constructor has already inserted this component into AOwner when the name is set
    // here, so a logging owner records the insert with an empty name. Most lists below therefore
    // start from a cleared log.
    SetName(name);
  }
  // The derived destructor runs before TComponent's, so this entry precedes the remove
  // notifications the same delete causes. It reads unmarked for a component deleted directly and
  // marked for one its owner deletes, because the owner sets csDestroying before the delete.
  ~TLogged() override {
    FLog->push_back("destroy " + Name() + ((ComponentState() & csDestroying) ? " marked" : " unmarked"));
  }
  const char* ClassName() const override { return "TLogged"; }

 protected:
  // During a delete, opRemove arrives after the derived destructor of AComponent has run. Only
  // what TComponent itself holds, such as the name, can still be used here; a cast back to the
  // derived class would reach a part that is gone.
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    FLog->push_back(Name() + (Operation == opInsert ? " insert " : " remove ") + AComponent->Name());
  }

 private:
  // Held by shared ownership, so the log outlives whichever component writes to it last, whatever
  // order the tests delete them in.
  std::shared_ptr<Log> FLog;
};

// ---------------------------------------------------------------- ownership

TEST(ComponentOwnership, OwnerDeletesOwnedComponentsLastFirstMarkedDestroying) {
  auto log = std::make_shared<Log>();
  auto* owner = new TLogged(nullptr, "Owner", log);
  new TLogged(owner, "A", log);
  new TLogged(owner, "B", log);
  auto* c = new TLogged(owner, "C", log);
  new TLogged(c, "C1", log);  // grandchildren go with their owner
  ASSERT_EQ(owner->ComponentCount(), 3);
  // Drops the insert entries, three from the owner and one from C, so the comparison sees the
  // destruction alone.
  log->clear();

  // Destruction goes depth first. C was inserted last and goes first, and its own base destructor
  // deletes C1 before the owner moves on to B, which gives C, C1, B, A.
  delete owner;
  // The owner's own log line comes first (its derived destructor runs before
  // the framework's part); owned components are never reported to it.
  EXPECT_EQ(*log, (Log{"destroy Owner unmarked", "destroy C marked", "destroy C1 marked", "destroy B marked",
                       "destroy A marked"}));
}

TEST(ComponentOwnership, OwnerIsToldOfInsertAndRemove) {
  auto log = std::make_shared<Log>();
  TLogged owner(nullptr, "Owner", log);
  auto* a = new TLogged(&owner, "", log);
  a->SetName("A");  // named after insertion so the log shows the name on removal
  EXPECT_EQ(a->Owner(), &owner);
  EXPECT_EQ(owner.Components(0), a);
  // Deleting an owned component directly takes it off its owner's list. Without that, the
  // destructor of the owner, a local here, would delete A a second time.
  delete a;
  EXPECT_EQ(owner.ComponentCount(), 0);
  EXPECT_EQ(*log, (Log{"Owner insert ", "destroy A unmarked", "Owner remove A"}));
}

TEST(ComponentOwnership, InsertComponentMovesFromPreviousOwner) {
  auto log = std::make_shared<Log>();
  TLogged first(nullptr, "First", log);
  TLogged second(nullptr, "Second", log);
  auto* a = new TLogged(&first, "A", log);
  log->clear();
  // The old owner hears of the removal before the new one hears of the insertion, so at no point
  // do both count A as theirs.
  second.InsertComponent(a);
  EXPECT_EQ(a->Owner(), &second);
  EXPECT_EQ(first.ComponentCount(), 0);
  EXPECT_EQ(second.ComponentCount(), 1);
  EXPECT_EQ(*log, (Log{"First remove A", "Second insert A"}));
  // Removing hands A back without deleting it. It then has no owner, so the test must delete it
  // itself.
  second.RemoveComponent(a);
  EXPECT_EQ(a->Owner(), nullptr);
  delete a;
}

TEST(ComponentOwnership, ComponentsIndexOutOfRangeRaises) {
  TComponent owner(nullptr);
  // The raw new needs no matching delete: the local owner deletes the component when it goes out
  // of scope.
  new TComponent(&owner);
  EXPECT_NO_THROW(owner.Components(0));
  // With one component the valid index is 0, so -1 and 1 are the nearest values on either side of
  // the range.
  for (int bad : {-1, 1}) {
    try {
      owner.Components(bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(bad) + ")");
    }
  }
}

TEST(ComponentFreeNotification, SurvivorIsToldWhenTheOtherGoes) {
  auto log = std::make_shared<Log>();
  auto* a = new TLogged(nullptr, "A", log);
  auto* b = new TLogged(nullptr, "B", log);
  a->FreeNotification(b);
  // B asked to hear of A's end, and the notice carries A's name. Telling B must also clear the
  // link on B's side, or the later delete of B would notify freed memory.
  delete a;
  EXPECT_EQ(*log, (Log{"destroy A unmarked", "B remove A"}));
  log->clear();
  delete b;  // must not reach the deleted A
  EXPECT_EQ(*log, (Log{"destroy B unmarked"}));
}

TEST(ComponentFreeNotification, LinkIsMutualSoEitherMayGoFirst) {
  auto log = std::make_shared<Log>();
  auto* a = new TLogged(nullptr, "A", log);
  auto* b = new TLogged(nullptr, "B", log);
  a->FreeNotification(b);
  delete b;  // B asked about A; A hears of B too, and forgets it
  EXPECT_EQ(*log, (Log{"destroy B unmarked", "A remove B"}));
  log->clear();
  delete a;
  EXPECT_EQ(*log, (Log{"destroy A unmarked"}));
}

TEST(ComponentFreeNotification, RemoveFreeNotificationUndoesBothSides) {
  auto log = std::make_shared<Log>();
  auto* a = new TLogged(nullptr, "A", log);
  auto* b = new TLogged(nullptr, "B", log);
  a->FreeNotification(b);
  a->FreeNotification(b);  // asked twice, told once
  // The link was asked for on A and is undone from B, so removal has to work from either end. Both
  // deletes then pass without a remove entry.
  b->RemoveFreeNotification(a);
  delete a;
  delete b;
  EXPECT_EQ(*log, (Log{"destroy A unmarked", "destroy B unmarked"}));
}

TEST(ComponentFreeNotification, SiblingsDestroyedByTheirOwner) {
  auto log = std::make_shared<Log>();
  // The owner is a plain TComponent and logs nothing, so the list holds just what the siblings
  // record.
  auto* owner = new TComponent(nullptr);
  auto* x = new TLogged(owner, "X", log);
  auto* y = new TLogged(owner, "Y", log);
  x->FreeNotification(y);
  delete owner;  // Y goes first and tells X; X then has nobody left to tell
  EXPECT_EQ(*log, (Log{"destroy Y marked", "X remove Y", "destroy X marked"}));
}

// ---------------------------------------------------------------- names

TEST(ComponentName, ValidAndInvalidNames) {
  // The rows sample the rule for names: a letter or underscore first, digits after that, and no
  // space, hyphen, dot or byte outside ASCII. The empty string is accepted and means no name.
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {{"", true},     {"A", true},    {"_x1", true}, {"Socket_9", true}, {"1a", false},
               {"a b", false}, {"a-b", false}, {" a", false}, {"a.b", false},     {"\xc3\xa4", false}};
  for (const Case& c : cases) {
    TComponent comp(nullptr);
    if (c.valid) {
      EXPECT_NO_THROW(comp.SetName(c.name)) << c.name;
      EXPECT_EQ(comp.Name(), c.name);
    } else {
      try {
        comp.SetName(c.name);
        ADD_FAILURE() << "accepted " << c.name;
      } catch (const EComponentError& e) {
        EXPECT_EQ(e.Message(), std::string("Component name \"") + c.name + "\" is not valid");
        // A refused name must leave the previous one in place, here the empty name of a new
        // component.
        EXPECT_EQ(comp.Name(), "");
      }
    }
  }
}

TEST(ComponentName, UniqueAmongTheOwnersComponentsIgnoringCase) {
  TComponent owner(nullptr);
  auto* a = new TComponent(&owner);
  auto* b = new TComponent(&owner);
  a->SetName("Sock");
  try {
    b->SetName("SOCK");
    ADD_FAILURE();
  } catch (const EComponentError& e) {
    EXPECT_EQ(e.Message(), "A component named SOCK already exists");
  }
  EXPECT_EQ(b->Name(), "");
  // The clash check has to skip the component being renamed, or changing the case of its own name
  // would be refused as a duplicate.
  EXPECT_NO_THROW(a->SetName("SOCK"));  // its own name in another case
  EXPECT_EQ(owner.FindComponent("sock"), a);
  // b is still nameless at this point, so an empty search string must find nothing rather than
  // match b.
  EXPECT_EQ(owner.FindComponent(""), nullptr);
  EXPECT_EQ(owner.FindComponent("Other"), nullptr);

  // Without an owner there is nothing to clash with.
  TComponent free1(nullptr), free2(nullptr);
  free1.SetName("Same");
  EXPECT_NO_THROW(free2.SetName("Same"));
}

TEST(ComponentName, InsertingANameClashIsRefusedAndChangesNothing) {
  TComponent first(nullptr), second(nullptr);
  auto* a = new TComponent(&first);
  a->SetName("Dup");
  auto* b = new TComponent(&second);
  b->SetName("Dup");
  // The clash has to be found before b leaves its old owner. If the check came after the removal,
  // a refused insert would leave b without an owner and nobody to delete it.
  EXPECT_THROW(first.InsertComponent(b), EComponentError);
  EXPECT_EQ(b->Owner(), &second);
  EXPECT_EQ(first.ComponentCount(), 1);
  EXPECT_EQ(second.ComponentCount(), 1);
}

// ---------------------------------------------------------------- Format and exceptions

TEST(FormatRoutine, Directives) {
  // The rows fix some less obvious results. %u and %x show -1 in 32 bits, as 4294967295 and
  // ffffffff, yet 0x123456789 keeps all nine digits, so cutting every value to 32 bits would fail.
  // A precision counts digits without the sign, so %.4d turns -7 into -0007, while for a string it
  // is the largest length, so %.2s keeps ab.
  struct Case {
    const char* fmt;
    std::vector<TFormatArg> args;
    const char* expected;
  } cases[] = {
      {"%s: WSAStartup error #%d",
       {std::string("wsock32.dll"), int64_t(10092)},
       "wsock32.dll: WSAStartup error #10092"},
      {"100%%", {}, "100%"},
      {"%d%%", {int64_t(5)}, "5%"},
      {"no directives", {int64_t(1), std::string("extra")}, "no directives"},
      {"%d|%d", {int64_t(-42), int64_t(INT64_MIN)}, "-42|-9223372036854775808"},
      {"%s", {std::string("")}, ""},
      {"%s", {std::string("50% off %d")}, "50% off %d"},  // arguments are not formats
      {"%u", {int64_t(-1)}, "4294967295"},
      {"%x", {int64_t(255)}, "ff"},
      {"%x", {int64_t(-1)}, "ffffffff"},
      {"%x", {int64_t(0x123456789)}, "123456789"},
      {"[%5d]", {int64_t(42)}, "[   42]"},
      {"[%-5d]", {int64_t(42)}, "[42   ]"},
      {"[%.4d]", {int64_t(-7)}, "[-0007]"},
      {"[%6s]", {std::string("ab")}, "[    ab]"},
      {"[%.2s]", {std::string("abcdef")}, "[ab]"},
      {"%S/%D", {std::string("up"), int64_t(1)}, "up/1"},
      {"%d %s %d", {int64_t(1), std::string("two"), int64_t(3)}, "1 two 3"},
  };
  for (const Case& c : cases) {
    // Format takes an initializer list; unpack the table row by its size.
    std::string got;
    switch (c.args.size()) {
      case 0: got = Format(c.fmt, {}); break;
      case 1: got = Format(c.fmt, {c.args[0]}); break;
      case 2: got = Format(c.fmt, {c.args[0], c.args[1]}); break;
      case 3: got = Format(c.fmt, {c.args[0], c.args[1], c.args[2]}); break;
      // FAIL leaves the test at once, so a row with four or more arguments needs a new case above
      // before it can run.
      default: FAIL() << "table row too long";
    }
    EXPECT_EQ(got, c.expected) << c.fmt;
  }
}

TEST(FormatRoutine, MismatchesRaiseConvertError) {
  // These rows cover a missing argument, one of the wrong type, a directive that is cut off or
  // unknown, and a width too large for any integer type. The message must quote the format text
  // unchanged.
  struct Case {
    const char* fmt;
    std::vector<TFormatArg> args;
  } cases[] = {
      {"%d", {}},
      {"%s %s", {std::string("one")}},
      {"%d", {std::string("text")}},
      {"%s", {int64_t(1)}},
      {"trailing %", {}},
      {"%q", {int64_t(1)}},
      {"%5", {int64_t(1)}},
      {"%0:s", {std::string("indexes are not supported")}},
      {"%99999999999999999999d", {int64_t(1)}},
  };
  for (const Case& c : cases) {
    try {
      // Just the first argument is passed on, so a row in this table may hold at most one. "%s %s"
      // with its single string fails at the second directive.
      if (c.args.empty()) Format(c.fmt, {});
      else Format(c.fmt, {c.args[0]});
      ADD_FAILURE() << "accepted " << c.fmt;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("Format '") + c.fmt + "' invalid or incompatible with argument");
    }
  }
}

TEST(Exceptions, ClassNameMessageAndWhat) {
  struct Case {
    // Held by pointer to the base class, so the derived object is not sliced and ClassName answers
    // for the real type.
    std::unique_ptr<Exception> e;
    const char* className;
  };
  // Filled with push_back because an initializer list would have to copy the rows, and a
  // unique_ptr cannot be copied.
  std::vector<Case> cases;
  cases.push_back({std::make_unique<Exception>("plain"), "Exception"});
  cases.push_back({std::make_unique<EConvertError>("plain"), "EConvertError"});
  cases.push_back({std::make_unique<EReadError>("plain"), "EReadError"});
  cases.push_back({std::make_unique<EComponentError>("plain"), "EComponentError"});
  for (const Case& c : cases) {
    EXPECT_STREQ(c.e->ClassName(), c.className);
    EXPECT_EQ(c.e->Message(), "plain");
    EXPECT_STREQ(c.e->what(), "plain");
  }

  EReadError fmt("Error %d in %s", {int64_t(7), std::string("x")});
  EXPECT_EQ(fmt.Message(), "Error 7 in x");
  // what() has to follow the changed message, so it may not keep text captured at construction.
  fmt.SetMessage("changed");
  EXPECT_STREQ(fmt.what(), "changed");

  try {
    throw EComponentError("thrown");
  } catch (const std::exception& e) {  // reachable as a standard exception
    EXPECT_STREQ(e.what(), "thrown");
  }
}

// ---------------------------------------------------------------- string list

TEST(StringList, EditingAndSearching) {
  TStringList l;
  EXPECT_EQ(l.Add("b"), 0);
  EXPECT_EQ(l.Add("d"), 1);
  l.Insert(0, "a");
  // After the insert at 0 the list is a, b, d, so index 2 puts c in front of d. The next insert
  // uses 4, which equals Count and is still allowed because it appends.
  l.Insert(2, "c");
  l.Insert(4, "e");  // at the end
  EXPECT_EQ(l.Items(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  l.Delete(4);
  l.SetStrings(0, "A");
  EXPECT_EQ(l[0], "A");
  EXPECT_EQ(l.Count(), 4);
  EXPECT_EQ(l.IndexOf("c"), 2);
  EXPECT_EQ(l.IndexOf("a"), 0);  // case does not matter
  EXPECT_EQ(l.IndexOf("zz"), -1);
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
}

TEST(StringList, OutOfRangeIndexesRaise) {
  TStringList l;
  l.Add("only");
  struct Case {
    const char* what;
    // The calls share the one list by reference, so the check of Items after the loop proves that
    // none of the refused calls changed it.
    std::function<void()> op;
    // The list has one item. Index 1 is already out of range for reading, setting and deleting,
    // but for Insert it would mean appending, so the first bad index there is 2.
    int index;
  } cases[] = {
      {"Strings", [&] { l.Strings(1); }, 1},      {"Strings", [&] { l.Strings(-1); }, -1},
      {"operator[]", [&] { (void)l[5]; }, 5},     {"SetStrings", [&] { l.SetStrings(1, "x"); }, 1},
      {"Delete", [&] { l.Delete(1); }, 1},        {"Insert", [&] { l.Insert(2, "x"); }, 2},
      {"Insert", [&] { l.Insert(-1, "x"); }, -1},
  };
  for (const Case& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << c.what << " " << c.index;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(c.index) + ")") << c.what;
    }
  }
  EXPECT_EQ(l.Items(), (std::vector<std::string>{"only"}));
}

TEST(StringList, TextAndSetText) {
  // CR LF together, a lone CR and a lone LF each end one line. A line end at the very end of the
  // text adds no further empty line, so "a\rb\r" gives two lines, while "\n" alone gives one empty
  // line.
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"a\n\rb", {"a", "", "b"}},  // LF then CR is two line ends
  };
  for (const Case& c : cases) {
    TStringList l;
    // The old entry shows that SetText replaces the contents instead of adding to them; the row
    // with empty text would otherwise pass unnoticed.
    l.Add("stale");
    l.SetText(c.text);
    EXPECT_EQ(l.Items(), c.lines) << c.text;
  }
  TStringList l;
  l.Add("one");
  l.Add("");
  l.Add("three");
  // Text puts CR LF after each line, the last one included. SetText does not count that final end
  // as a line of its own, which is what lets the round trip below return the same three items.
  EXPECT_EQ(l.Text(), "one\r\n\r\nthree\r\n");
  TStringList back;
  back.SetText(l.Text());
  EXPECT_EQ(back.Items(), l.Items());
}

// ---------------------------------------------------------------- class info and streaming

enum TProbeColor { pcRed, pcGreen, pcBlue };

// Has a property of every kind the text form knows, plus the ones it skips.
class TProbe : public TComponent {
 public:
  explicit TProbe(TComponent* AOwner) : TComponent(AOwner) {}
  const char* ClassName() const override { return "TProbe"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  // The description is built on the first call and then stays at one address. The tests compare
  // class infos by pointer, so it must be returned by reference and not copied.
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info = [] {
      TClassInfo ci("TProbe", &TComponent::StaticClassInfo(), [](TComponent* o) { return new TProbe(o); });
      // What a property is given here decides how the text form treats it. Version has no setter,
      // so it is not written and is refused on reading. The false after Password keeps it out of
      // written text, though the reader still accepts it. Lines and OnChange are left out on
      // writing and refused on reading.
      ci.String("Caption", &TProbe::Caption, &TProbe::SetCaption)
          .Integer("Count", &TProbe::Count, &TProbe::SetCount)
          .Boolean("Active", &TProbe::Active, &TProbe::SetActive)
          .Enumeration("Color", "TProbeColor", {"pcRed", "pcGreen", "pcBlue"}, &TProbe::Color, &TProbe::SetColor)
          .String<TProbe>("Version", &TProbe::Version)
          .String("Password", &TProbe::Password, &TProbe::SetPassword, false)
          .Strings("Lines")
          .Event("OnChange", "TNotifyEvent");
      return ci;
    }();
    return info;
  }

  std::string Caption() const { return FCaption; }
  void SetCaption(const std::string& v) { FCaption = v; }
  int Count() const { return FCount; }
  void SetCount(int v) { FCount = v; }
  bool Active() const { return FActive; }
  void SetActive(bool v) { FActive = v; }
  TProbeColor Color() const { return FColor; }
  void SetColor(TProbeColor v) { FColor = v; }
  std::string Version() const { return "1.0"; }
  std::string Password() const { return FPassword; }
  void SetPassword(const std::string& v) { FPassword = v; }

 private:
  std::string FCaption;
  int FCount = 0;
  bool FActive = false;
  TProbeColor FColor = pcRed;
  std::string FPassword;
};

// Publishes Count again (as a stored-out property) and adds one of its own.
class TProbeChild : public TProbe {
 public:
  explicit TProbeChild(TComponent* AOwner) : TProbe(AOwner) {}
  const char* ClassName() const override { return "TProbeChild"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info = [] {
      TClassInfo ci("TProbeChild", &TProbe::StaticClassInfo());  // abstract here: no factory
      ci.Integer("Extra", &TProbeChild::Extra, &TProbeChild::SetExtra);
      // The entry is copied before Stored is changed, so TProbe's own Count stays stored. Adding
      // the copy under the same name replaces the inherited entry for TProbeChild alone.
      TPropInfo count = *TProbe::StaticClassInfo().FindProperty("Count");
      count.Stored = false;
      ci.Add(count);
      return ci;
    }();
    return info;
  }
  int Extra() const { return FExtra; }
  void SetExtra(int v) { FExtra = v; }

 private:
  int FExtra = 0;
};

// Lists names in the order PublishedProperties returns them, so a test can check order and
// duplicates with one comparison.
std::vector<std::string> PropertyNames(const TClassInfo& ci) {
  std::vector<std::string> names;
  for (const TPropInfo* p : ci.PublishedProperties()) names.push_back(p->Name);
  return names;
}

TEST(ClassInfo, PublishedPropertiesAncestorsFirstEachNameOnce) {
  EXPECT_EQ(PropertyNames(TComponent::StaticClassInfo()), (std::vector<std::string>{"Name", "Tag"}));
  EXPECT_EQ(PropertyNames(TProbeChild::StaticClassInfo()),
            (std::vector<std::string>{"Name", "Tag", "Caption", "Count", "Active", "Color", "Version", "Password",
                                      "Lines", "OnChange", "Extra"}));
  // The descendant's entry wins, in the ancestor's place.
  const TPropInfo* count = TProbeChild::StaticClassInfo().PublishedProperties()[3];
  // Index 3 is Count, after Name, Tag and Caption. Had the child's entry been appended instead of
  // taking the ancestor's place, this would still be the stored one.
  EXPECT_FALSE(count->Stored);
  EXPECT_EQ(TProbeChild::StaticClassInfo().FindProperty("count"), count);
  EXPECT_TRUE(TProbe::StaticClassInfo().FindProperty("Count")->Stored);
  EXPECT_EQ(TProbe::StaticClassInfo().FindProperty("Extra"), nullptr);
}

TEST(ClassInfo, InheritanceAndCreation) {
  const TClassInfo& base = TComponent::StaticClassInfo();
  const TClassInfo& probe = TProbe::StaticClassInfo();
  const TClassInfo& child = TProbeChild::StaticClassInfo();
  EXPECT_TRUE(child.InheritsFrom(base));
  // A class counts as inheriting from itself; a caller that wants true descendants must rule out
  // equality separately.
  EXPECT_TRUE(child.InheritsFrom(child));
  EXPECT_FALSE(base.InheritsFrom(probe));
  EXPECT_EQ(base.Parent(), nullptr);

  TComponent owner(nullptr);
  TComponent* made = probe.Create(&owner);
  EXPECT_STREQ(made->ClassName(), "TProbe");
  EXPECT_EQ(made->Owner(), &owner);
  try {
    // A class info without a factory must raise before anything is made, so the owner still has
    // just the one component from the call above.
    child.Create(&owner);
    ADD_FAILURE();
  } catch (const EComponentError& e) {
    EXPECT_EQ(e.Message(), "Cannot create abstract class TProbeChild");
  }
  EXPECT_EQ(owner.ComponentCount(), 1);
}

TEST(ComponentText, WritesStoredWritablePropertiesAndReadsThemBack) {
  TProbe p(nullptr);
  p.SetName("Probe1");
  p.SetTag(-3);
  // The literal is split after the \xE9 escape because a hex escape takes in all the hex digits
  // that follow it, and the first letter of "end" is one.
  p.SetCaption(
      "it's\r\n\xE9"
      "end");
  // Spells the lowest int as a subtraction because 2147483648, the number without its sign, does
  // not fit an int.
  p.SetCount(-2147483647 - 1);
  p.SetActive(true);
  p.SetColor(pcBlue);
  p.SetPassword("secret");
  // The name goes into the header line and not into a property line. In the caption a quote is
  // doubled, and bytes outside printable ASCII leave the quotes as decimal codes, so CR, LF and
  // the byte E9 become #13#10#233 between two quoted runs.
  const std::string text = WriteComponentText(p);
  EXPECT_EQ(text,
            "object Probe1: TProbe\n"
            "  Tag = -3\n"
            "  Caption = 'it''s'#13#10#233'end'\n"
            "  Count = -2147483648\n"
            "  Active = True\n"
            "  Color = pcBlue\n"
            "end\n");

  TProbe q(nullptr);
  q.SetPassword("kept");
  ReadComponentText(text, q);
  EXPECT_EQ(q.Name(), "Probe1");
  EXPECT_EQ(q.Tag(), -3);
  EXPECT_EQ(q.Caption(), p.Caption());
  EXPECT_EQ(q.Count(), p.Count());
  EXPECT_TRUE(q.Active());
  EXPECT_EQ(q.Color(), pcBlue);
  EXPECT_EQ(q.Password(), "kept");  // never written, so untouched
}

TEST(ComponentText, StringValuesSurviveTheTrip) {
  // Holds all 256 byte values, the zero byte included, so no byte can be lost or changed on the
  // way through the text.
  std::string every;
  for (int c = 0; c < 256; ++c) every += char(c);
  struct Case {
    std::string value;
    const char* literal;  // nullptr: only the round trip is checked
  } cases[] = {
      {"", "''"},
      {"'", "''''"},
      {"ab\r\n", "'ab'#13#10"},
      {"\r\n", "#13#10"},
      {"\x7f\x80\xff", "#127#128#255"},
      {std::string("a\0b", 3), "'a'#0'b'"},
      {"  padded  ", "'  padded  '"},
      {every, nullptr},
  };
  for (const Case& c : cases) {
    TProbe p(nullptr);
    p.SetCaption(c.value);
    const std::string text = WriteComponentText(p);
    if (c.literal) {
      // The search text includes the indent before the property and the line end after the
      // literal, so the literal has to match in full and not just at its start.
      EXPECT_NE(text.find(std::string("  Caption = ") + c.literal + "\n"), std::string::npos) << text;
    }
    TProbe q(nullptr);
    // An empty caption must be read as a value too. Without the old text, a reader that skipped
    // the line would pass that row.
    q.SetCaption("stale");
    ReadComponentText(text, q);
    EXPECT_EQ(q.Caption(), c.value) << text;
  }
}

TEST(ComponentText, NamelessComponentWritesClassOnlyAndReadsBack) {
  TProbe p(nullptr);
  const std::string text = WriteComponentText(p);
  EXPECT_EQ(text.substr(0, text.find('\n')), "object TProbe");
  TProbe q(nullptr);
  q.SetName("Keep");
  ReadComponentText(text, q);
  EXPECT_EQ(q.Name(), "Keep");  // a text without a name leaves it alone
}

TEST(ComponentText, ReaderToleratesLayoutAndLiteralForms) {
  TProbe p(nullptr);
  // The caption mixes quoted runs with character codes, and blanks may stand between the pieces:
  // 'a', then $41, which is hexadecimal for A, then 66, which is B, then 'c', giving aABc. The
  // header first names the component Loose, and the later Name line overrides that.
  ReadComponentText(
      "\r\n"
      "   OBJECT   Loose :  TProbe   \r\n"
      "\r\n"
      "\tCaption='a' #$41 #66'c'\r\n"
      "  Count   =   +12\r\n"
      "  active = true\r\n"
      "  Color = PCGREEN\r\n"
      "  Password = 'pw'\r\n"   // not stored, still read
      "  Name = 'Renamed'\r\n"  // Name is read like any other property
      "End\r\n"
      "\r\n",
      p);
  EXPECT_EQ(p.Caption(), "aABc");
  EXPECT_EQ(p.Count(), 12);
  EXPECT_TRUE(p.Active());
  EXPECT_EQ(p.Color(), pcGreen);
  EXPECT_EQ(p.Password(), "pw");
  EXPECT_EQ(p.Name(), "Renamed");
}

TEST(ComponentText, ClassMustBeTheComponentsOrAnAncestor) {
  TProbeChild child(nullptr);
  // Text written for an ancestor can be read into a descendant, since the descendant has all the
  // ancestor's properties. The other direction is refused below, because a TProbe has no Extra.
  EXPECT_NO_THROW(ReadComponentText("object TProbe\n  Count = 4\nend\n", child));
  EXPECT_EQ(child.Count(), 4);
  EXPECT_NO_THROW(ReadComponentText("object c: TComponent\nend\n", child));
  EXPECT_NO_THROW(ReadComponentText("object tprobechild\n  Extra = 1\nend\n", child));

  TProbe probe(nullptr);
  EXPECT_THROW(ReadComponentText("object TProbeChild\nend\n", probe), EReadError);
  EXPECT_THROW(ReadComponentText("object TOther\nend\n", probe), EReadError);
}

TEST(ComponentText, BadInputRaisesReadError) {
  struct Case {
    const char* what;
    const char* text;
    const char* message;  // expected part of the message
  } cases[] = {
      {"empty", "", "'object' expected"},
      {"garbage", "\x01\x02 ))) \xff", "Error reading line 1: 'object' expected"},
      {"no class", "object\nend\n", "line 1"},
      {"bad class name", "object A: 1x\nend\n", "Class name expected"},
      {"wrong class", "object A: TSomethingElse\nend\n", "line 1: Class TSomethingElse"},
      {"bad name", "object 9lives: TProbe\nend\n", "Component name \"9lives\" is not valid"},
      {"missing end", "object TProbe\n  Count = 1\n", "'end' expected"},
      {"text after end", "object TProbe\nend\nmore\n", "line 3: Unexpected text after 'end'"},
      {"end with text", "object TProbe\nend now\n", "line 2: Unexpected text"},
      {"nested object", "object TProbe\n  object TProbe\n  end\nend\n", "line 2: Nested objects"},
      {"no equals", "object TProbe\n  Count 1\nend\n", "line 2: '=' expected"},
      {"no value", "object TProbe\n  Count =\nend\n", "line 2: Property value expected"},
      {"bad property name", "object TProbe\n  1x = 1\nend\n", "line 2: Property name expected"},
      {"unknown property", "object P: TProbe\n  Colour = pcRed\nend\n",
       "Error reading P.Colour: Property Colour does not exist (line 2)"},
      {"unknown, nameless", "object TProbe\n\n  Nope = 1\nend\n",
       "Error reading TProbe.Nope: Property Nope does not exist (line 3)"},
      {"read-only", "object P: TProbe\n  Version = '2.0'\nend\n",
       "Error reading P.Version: Property Version is read-only"},
      {"string list", "object P: TProbe\n  Lines = 'x'\nend\n", "Error reading P.Lines: "},
      {"event", "object P: TProbe\n  OnChange = Handler\nend\n", "Error reading P.OnChange: "},
      {"bad integer", "object P: TProbe\n  Count = 12abc\nend\n",
       "Error reading P.Count: '12abc' is not a valid integer value (line 2)"},
      {"integer too big", "object P: TProbe\n  Count = 99999999999999999999\nend\n", "P.Count"},
      {"integer past 32 bits", "object P: TProbe\n  Count = 4294967297\nend\n",
       "Error reading P.Count: '4294967297' is out of range (-2147483648..2147483647) (line 2)"},
      {"integer just above", "object P: TProbe\n  Count = 2147483648\nend\n", "out of range"},
      {"integer just below", "object P: TProbe\n  Count = -2147483649\nend\n", "out of range"},
      {"string for integer", "object P: TProbe\n  Count = '1'\nend\n", "P.Count: Invalid property value"},
      {"spaced integer", "object P: TProbe\n  Count = 1 2\nend\n", "P.Count: Invalid property value"},
      {"bad boolean", "object P: TProbe\n  Active = Yes\nend\n", "'Yes' is not a valid boolean value"},
      {"bad enumeration", "object P: TProbe\n  Color = pcPink\nend\n",
       "'pcPink' is not a valid TProbeColor value (line 2)"},
      {"bare string", "object P: TProbe\n  Caption = hello\nend\n", "P.Caption: Invalid property value"},
      {"unterminated string", "object P: TProbe\n  Caption = 'open\nend\n", "Unterminated string (line 2)"},
      {"junk after string", "object P: TProbe\n  Caption = 'a' b\nend\n", "P.Caption: Invalid string"},
      {"code too big", "object P: TProbe\n  Caption = #256\nend\n", "Character code out of range in string (line 2)"},
      {"bare hash", "object P: TProbe\n  Caption = #\nend\n", "P.Caption"},
      {"bad name value", "object P: TProbe\n  Name = 'a b'\nend\n", "Component name \"a b\" is not valid"},
  };
  for (const Case& c : cases) {
    TProbe p(nullptr);
    try {
      ReadComponentText(c.text, p);
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const EReadError& e) {
      // EReadError is the one type caught here. A bad name, which SetName itself reports as
      // EComponentError, therefore has to leave the reader as a read error, with the original
      // wording still inside the message.
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << c.what << ": " << e.Message();
    }
  }
}

TEST(ComponentText, IntegersAtTheEdgesOfTheirRangeAreRead) {
  // INT32_MAX and INT32_MIN are the last values inside the range; the table above refuses the
  // numbers one step beyond them.
  for (int v : {INT32_MAX, INT32_MIN, 0, -1}) {
    TProbe p(nullptr);
    ReadComponentText("object TProbe\n  Count = " + std::to_string(v) + "\nend\n", p);
    EXPECT_EQ(p.Count(), v);
  }
}

// ---------------------------------------------------------------- palette

TEST(Palette, PagesAndClassesInRegistrationOrderWithoutDuplicates) {
  // The palette is process-wide: these page names are this test's alone.
  RegisterComponents("FwTest Second", {&TProbeChild::StaticClassInfo()});
  RegisterComponents("FwTest First", {&TProbe::StaticClassInfo(), &TComponent::StaticClassInfo()});
  // Registering on a page that exists adds to it and keeps the page's place in the order. TProbe
  // is new there and is appended, TProbeChild is already present and is not repeated, and the null
  // entry is skipped.
  RegisterComponents("FwTest Second", {&TProbe::StaticClassInfo(), &TProbeChild::StaticClassInfo(), nullptr});

  EXPECT_EQ(PaletteComponents("FwTest Second"), (std::vector<std::string>{"TProbeChild", "TProbe"}));
  EXPECT_EQ(PaletteComponents("FwTest First"), (std::vector<std::string>{"TProbe", "TComponent"}));
  EXPECT_TRUE(PaletteComponents("FwTest None").empty());

  std::vector<std::string> ours;
  // Other code may have put pages on the shared palette, so only those whose name starts with this
  // test's prefix are compared; rfind with position 0 matches at the start alone.
  for (const std::string& page : PalettePages())
    if (page.rfind("FwTest ", 0) == 0) ours.push_back(page);
  EXPECT_EQ(ours, (std::vector<std::string>{"FwTest Second", "FwTest First"}));

  EXPECT_EQ(FindRegisteredClass("TProbeChild"), &TProbeChild::StaticClassInfo());
  EXPECT_EQ(FindRegisteredClass("tprobe"), &TProbe::StaticClassInfo());
  EXPECT_EQ(FindRegisteredClass("TNeverRegistered"), nullptr);
}

// ---------------------------------------------------------------- hidden windows and application

constexpr UINT WM_PROBE = WM_USER + 7;

// Every test here leaves the global application as it found it.
class MessageLoop : public ::testing::Test {
 protected:
  void SetUp() override { Application.ResetTerminated(); }
  void TearDown() override {
    // Draining comes before the reset because a quit still in the queue makes ProcessMessages set
    // the terminated flag again. In the other order the flag could carry over into the next test.
    Application.ProcessMessages();
    Application.ResetTerminated();
  }
};

TEST_F(MessageLoop, HiddenWindowDeliversPostedMessagesInOrder) {
  std::vector<TMessage> got;
  HWND wnd = AllocateHWnd([&got](TMessage& m) { got.push_back(m); });
  ASSERT_NE(wnd, 0u);
  EXPECT_TRUE(IsWindow(wnd));
  // The three messages differ in number, WParam (10, 11, 12) and LParam (0, -1, -2), so a swapped
  // order or a mixed-up field shows in the checks below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PostMessageA(wnd, WM_PROBE + UINT(i), WPARAM(10 + i), LPARAM(-i)));
  Application.ProcessMessages();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[size_t(i)].Msg, WM_PROBE + UINT(i));
    EXPECT_EQ(got[size_t(i)].WParam, WPARAM(10 + i));
    EXPECT_EQ(got[size_t(i)].LParam, LPARAM(-i));
    EXPECT_EQ(got[size_t(i)].Result, 0);
  }
  EXPECT_FALSE(Application.Terminated());
  DeallocateHWnd(wnd);
  EXPECT_FALSE(IsWindow(wnd));
}

TEST_F(MessageLoop, MethodResultIsTheWindowProceduresResult) {
  HWND wnd = AllocateHWnd([](TMessage& m) { m.Result = LRESULT(m.WParam) * 2; });
  ASSERT_NE(wnd, 0u);
  MSG msg;
  msg.hwnd = wnd;
  msg.message = WM_PROBE;
  msg.wParam = 21;
  // The message is dispatched directly, without the queue, so the return value can be seen: the
  // method stores 21 * 2 in Result and the dispatch hands back 42.
  EXPECT_EQ(DispatchMessageA(&msg), 42);
  DeallocateHWnd(wnd);
}

TEST_F(MessageLoop, DeallocatedWindowGetsNothingMore) {
  int calls = 0;
  HWND wnd = AllocateHWnd([&calls](TMessage&) { ++calls; });
  ASSERT_NE(wnd, 0u);
  ASSERT_TRUE(PostMessageA(wnd, WM_PROBE, 0, 0));  // queued before the window goes
  DeallocateHWnd(wnd);
  PostMessageA(wnd, WM_PROBE, 0, 0);  // may be refused; must not arrive either way
  Application.ProcessMessages();
  EXPECT_EQ(calls, 0);
}

TEST_F(MessageLoop, MethodMayDeallocateItsOwnWindow) {
  // A component that frees itself from a handler frees its window there too.
  auto log = std::make_shared<Log>();
  struct Owned {
    HWND wnd = 0;
    std::shared_ptr<Log> log;
  };
  auto state = std::make_shared<Owned>();
  state->log = log;
  // The closure holds a reference to the state, while the state holds just the window handle.
  // There is no cycle, so destroying the closure is enough to free the state.
  state->wnd = AllocateHWnd([state](TMessage& m) {
    state->log->push_back("got " + std::to_string(m.WParam));
    DeallocateHWnd(state->wnd);
    state->log->push_back("still here");  // the closure (and `state`) is still alive
  });
  ASSERT_NE(state->wnd, 0u);
  // A copy of the handle is needed because the posts below come after the test has given up its
  // pointer to the state.
  HWND wnd = state->wnd;
  std::weak_ptr<Owned> watch = state;
  state.reset();  // the window's method now holds the only reference
  ASSERT_TRUE(PostMessageA(wnd, WM_PROBE, 1, 0));
  // By the time this second message is due, the first has removed the window, so the log must show
  // "got 1" and nothing for 2.
  PostMessageA(wnd, WM_PROBE, 2, 0);
  Application.ProcessMessages();
  EXPECT_EQ(*log, (Log{"got 1", "still here"}));
  EXPECT_TRUE(watch.expired());  // deleted once it had returned
}

TEST_F(MessageLoop, QuitMarksTerminatedAndLaterMessagesStillRun) {
  int calls = 0;
  HWND wnd = AllocateHWnd([&calls](TMessage&) { ++calls; });
  ASSERT_NE(wnd, 0u);
  PostQuitMessage(0);
  ASSERT_TRUE(PostMessageA(wnd, WM_PROBE, 0, 0));
  // The quit was posted ahead of the probe message. Processing has to note it and carry on, which
  // is why the flag is set and the call is counted as well.
  Application.ProcessMessages();
  EXPECT_TRUE(Application.Terminated());
  EXPECT_EQ(calls, 1);
  DeallocateHWnd(wnd);
}

TEST_F(MessageLoop, TerminateWithoutRunQueuesAQuitForTheCallingThread) {
  Application.Terminate();
  EXPECT_TRUE(Application.Terminated());
  // With the flag cleared, the quit left in the queue is the one thing that can set it again
  // below.
  Application.ResetTerminated();
  // The quit it posted is what a later wait on this thread would wake for.
  Application.ProcessMessages();
  EXPECT_TRUE(Application.Terminated());
}

TEST_F(MessageLoop, TerminateEndsRunOnAnotherThread) {
  // Shared with the worker by ownership, so that even a worker that never
  // comes back (a failed run) touches nothing of this frame.
  struct Shared {
    std::promise<void> running, finished;
    std::atomic<int> handled{0};
    std::atomic<uint64_t> thread{0};
  };
  auto shared = std::make_shared<Shared>();
  // The futures are taken before the worker starts, so this thread needs no further access to the
  // promises while the worker sets them.
  std::future<void> running = shared->running.get_future();
  std::future<void> finished = shared->finished.get_future();

  std::thread worker([shared] {
    shared->thread = CurrentThreadId();
    // A raw pointer is enough for the window's method: the worker's own shared pointer keeps the
    // state alive until after the window has been deallocated.
    Shared* s = shared.get();
    HWND wnd = AllocateHWnd([s](TMessage&) {
      // Run is dispatching, so it has recorded its thread.
      if (s->handled++ == 0) s->running.set_value();
    });
    // Posted before Run starts, so the loop finds a message waiting. Its handler signals this
    // thread, which proves Run is dispatching before Terminate is called. The handler signals on
    // the first message only, since setting a promise twice throws.
    PostMessageA(wnd, WM_PROBE, 0, 0);
    Application.Run();
    DeallocateHWnd(wnd);
    shared->finished.set_value();
  });

  const auto limit = std::chrono::seconds(30);  // a bound for a hang, not a speed check
  // EXPECT is used here and not ASSERT, because an early return would destroy a thread that is
  // still joinable, and that ends the whole process.
  EXPECT_EQ(running.wait_for(limit), std::future_status::ready) << "Run never dispatched";
  // Gives the worker the moment it needs to go back to sleep in its wait, so
  // that the wake-up is what ends it; nothing below depends on how long.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Application.Terminate();
  EXPECT_TRUE(Application.Terminated());
  const bool ended = finished.wait_for(limit) == std::future_status::ready;
  EXPECT_TRUE(ended) << "Run did not return after Terminate";
  // Free a stuck worker some other way so the process can still end.
  for (int i = 0; i < 10 && finished.wait_for(std::chrono::seconds(1)) != std::future_status::ready; ++i)
    PostThreadQuit(shared->thread, 0);
  // Joining is done only once the worker has reported its end; a join on a stuck worker would
  // block forever, so that one is detached instead.
  if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) worker.join();
  else worker.detach();
  EXPECT_EQ(shared->handled.load(), 1);
  // The quit was for the running thread, not for the one that asked.
  MSG msg;
  bool strayQuit = false;
  // Empties this thread's queue and notes any quit found in it. The limit of 100 keeps the loop
  // finite even if messages kept coming.
  for (int i = 0; i < 100 && PeekMessageA(&msg, 0, 0, 0, PM_REMOVE); ++i) strayQuit |= msg.message == WM_QUIT;
  EXPECT_FALSE(strayQuit);
}

}  // namespace
}  // namespace brelvik
