// Published interface of the socket classes: the property list and its
// order, kinds and access, the unstored password, the text form, palette
// registration and the class infos of the layers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WSocket.h"

using namespace brelvik;

namespace {

// One row of the expected list. Whether a property is stored has no column here, because the test
// works that out from the property's name.
struct Expected {
  const char* Name;
  TPropKind Kind;
  bool ReadOnly;
};

// Row order is part of the expectation, since rows are compared with the class info index by
// index. A property published in the middle needs its row at the same place, or every later row is
// compared with the wrong neighbour.
const std::vector<Expected>& ExpectedProperties() {
  static const std::vector<Expected> list = {
      {"Name", pkString, false},
      {"Tag", pkInteger, false},
      {"LineMode", pkBoolean, false},
      {"LineEnd", pkString, false},
      {"LineEcho", pkBoolean, false},
      {"LineEdit", pkBoolean, false},
      {"Addr", pkString, false},
      {"Port", pkString, false},
      {"Proto", pkString, false},
      {"LocalPort", pkString, false},
      {"PeerPort", pkString, true},
      {"PeerAddr", pkString, true},
      {"DnsResult", pkString, true},
      {"DnsResultList", pkStrings, true},
      {"State", pkEnumeration, true},
      {"ReadCount", pkInteger, true},
      {"RcvdCount", pkInteger, true},
      {"LastError", pkInteger, true},
      {"MultiThreaded", pkBoolean, false},
      {"OnDataAvailable", pkEvent, false},
      {"OnDataSent", pkEvent, false},
      {"OnSessionClosed", pkEvent, false},
      {"OnSessionAvailable", pkEvent, false},
      {"OnSessionConnected", pkEvent, false},
      {"OnSocksConnected", pkEvent, false},
      {"OnChangeState", pkEvent, false},
      {"OnLineTooLong", pkEvent, false},
      {"OnDnsLookupDone", pkEvent, false},
      {"OnError", pkEvent, false},
      {"OnBgException", pkEvent, false},
      {"FlushTimeout", pkInteger, false},
      {"SendFlags", pkEnumeration, false},
      {"LingerOnOff", pkEnumeration, false},
      {"LingerTimeout", pkInteger, false},
      {"SocksLevel", pkString, false},
      {"SocksServer", pkString, false},
      {"SocksPort", pkString, false},
      {"SocksUsercode", pkString, false},
      {"SocksPassword", pkString, false},
      {"SocksAuthentication", pkEnumeration, false},
      {"OnSocksError", pkEvent, false},
      {"OnSocksAuthState", pkEvent, false},
      {"SocketFamily", pkEnumeration, false},
      {"ListenBacklog", pkInteger, false},
  };
  return list;
}

// The parameter is a class info, so the list is checked without creating a component.
class PublishedList : public ::testing::TestWithParam<const TClassInfo*> {};

TEST_P(PublishedList, ExactlyTheSocketPropertiesInOrder) {
  const std::vector<const TPropInfo*> Props = GetParam()->PublishedProperties();
  const auto& Want = ExpectedProperties();
  // Fatal on purpose: the loop below indexes Props up to Want.size(), and a shorter list would be
  // read past its end.
  ASSERT_EQ(Props.size(), Want.size());
  for (size_t i = 0; i < Want.size(); ++i) {
    SCOPED_TRACE(Want[i].Name);
    EXPECT_EQ(Props[i]->Name, Want[i].Name);
    EXPECT_EQ(Props[i]->Kind, Want[i].Kind);
    EXPECT_EQ(Props[i]->ReadOnly, Want[i].ReadOnly);
    // Stored must be false for exactly two rows, SocksPassword and Name, and true for the rest:
    // Tag gives true, SocksPassword gives false.
    EXPECT_EQ(Props[i]->Stored, Props[i]->Name != "SocksPassword" && Props[i]->Name != "Name");
  }
}

// Both classes run against the same list. The class name becomes the test suffix, so it must be
// unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Classes, PublishedList,
                         ::testing::Values(&TWSocket::StaticClassInfo(), &TSocksWSocket::StaticClassInfo()),
                         [](const ::testing::TestParamInfo<const TClassInfo*>& I) { return I.param->ClassName(); });

TEST(Published, SocksClassAddsNothing) {
  // Nothing of its own, yet the full list is still expected of it above: its properties all come
  // through the parent.
  EXPECT_TRUE(TSocksWSocket::StaticClassInfo().OwnProperties().empty());
  EXPECT_EQ(TSocksWSocket::StaticClassInfo().Parent(), &TWSocket::StaticClassInfo());
}

TEST(Published, LayersAreAbstractAndPublishedClassesCreatable) {
  for (const TClassInfo* Abstract : {&TCustomLineWSocket::StaticClassInfo(), &TCustomSyncWSocket::StaticClassInfo()})
    EXPECT_THROW(Abstract->Create(nullptr), EComponentError) << Abstract->ClassName();
  EXPECT_EQ(TCustomSyncWSocket::StaticClassInfo().Parent(), &TCustomLineWSocket::StaticClassInfo());
  EXPECT_EQ(TCustomLineWSocket::StaticClassInfo().Parent(), &TCustomSocksWSocket::StaticClassInfo());
  // Tests ancestry only, not the direct parent, unlike the two checks before it.
  EXPECT_TRUE(TWSocket::StaticClassInfo().InheritsFrom(TCustomWSocket::StaticClassInfo()));
  for (const TClassInfo* Info : {&TWSocket::StaticClassInfo(), &TSocksWSocket::StaticClassInfo()}) {
    // Created without an owner, so the unique_ptr is what frees it at the end of each round.
    std::unique_ptr<TComponent> C(Info->Create(nullptr));
    ASSERT_NE(C, nullptr);
    EXPECT_EQ(C->ClassName(), Info->ClassName());
    // Compares addresses: an instance must return the very same info object that created it, not
    // an equal copy.
    EXPECT_EQ(&C->ClassInfo(), Info);
  }
}

TEST(Published, TextFormLeavesThePasswordOut) {
  TWSocket S(nullptr);
  S.SetName("Sock1");
  S.SetSocksUsercode("alice");
  S.SetSocksPassword("s3cr3t-Pa55");
  S.SetLineEnd("\n");
  S.SetLineMode(true);
  S.SetListenBacklog(5);
  const std::string Text = WriteComponentText(S);
  EXPECT_EQ(Text.find("SocksPassword"), std::string::npos) << Text;
  // Searching for the value as well catches a password written under some other property name.
  EXPECT_EQ(Text.find("s3cr3t-Pa55"), std::string::npos) << Text;
  EXPECT_NE(Text.find("SocksUsercode = 'alice'"), std::string::npos) << Text;
  // A line feed is written as its character code, 10, and not inside quotes.
  EXPECT_NE(Text.find("LineEnd = #10"), std::string::npos) << Text;
  EXPECT_NE(Text.find("LineMode = True"), std::string::npos) << Text;
  EXPECT_NE(Text.find("ListenBacklog = 5"), std::string::npos) << Text;

  TWSocket Back(nullptr);
  ReadComponentText(Text, Back);
  EXPECT_EQ(Back.SocksUsercode(), "alice");
  EXPECT_EQ(Back.LineEnd(), "\n");
  EXPECT_TRUE(Back.LineMode());
  EXPECT_EQ(Back.ListenBacklog(), 5);
  // The text never held the password, so the fresh component keeps its empty one.
  EXPECT_EQ(Back.SocksPassword(), "");
}

// Being unstored affects writing only: a password present in the text is still read and set.
TEST(Published, TextCarryingThePasswordSetsIt) {
  TSocksWSocket S(nullptr);
  ReadComponentText("object S: TSocksWSocket\n  SocksPassword = 'x'\n  SendFlags = wsSendUrgent\nend\n", S);
  EXPECT_EQ(S.SocksPassword(), "x");
  EXPECT_EQ(S.SendFlags(), wsSendUrgent);
}

// 4294967297 is 2^32 + 1. Cut to 32 bits it would become 1, a believable timeout, so the reader
// must throw and leave the values of a new component, 60 and 0, untouched.
TEST(Published, IntegerOutOfRangeInTextIsRefused) {
  for (const char* Prop : {"FlushTimeout", "LingerTimeout"}) {
    TWSocket S(nullptr);
    const std::string Text = std::string("object S: TWSocket\n  ") + Prop + " = 4294967297\nend\n";
    EXPECT_THROW(ReadComponentText(Text, S), EReadError) << Prop;
    EXPECT_EQ(S.FlushTimeout(), 60);
    EXPECT_EQ(S.LingerTimeout(), 0);
  }
}

TEST(Published, RegisterPutsTWSocketOnItsPage) {
  WSocketUnit::Register();
  // An exact match, so nothing else may have been registered on this page earlier in the same
  // process.
  EXPECT_EQ(PaletteComponents("Brelvik"), (std::vector<std::string>{"TWSocket"}));
  EXPECT_EQ(FindRegisteredClass("TWSocket"), &TWSocket::StaticClassInfo());
  // Having published properties is not enough to be found by name; this class is left
  // unregistered.
  EXPECT_EQ(FindRegisteredClass("TSocksWSocket"), nullptr);
}

TEST(Published, CopyRightIsOneLine) {
  const std::string Banner = WSocketUnit::CopyRight;
  EXPECT_NE(Banner.find("TWSocket"), std::string::npos);
  // Matches either character, so a lone carriage return fails as well as a line feed.
  EXPECT_EQ(Banner.find_first_of("\r\n"), std::string::npos);
}

}  // namespace
