// The component package: what installing it puts on the palette, the order in
// which its units start and stop, the unload of Winsock at the end, and the
// units' banners.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BrelvikPackage.h"
#include "MD5.h"
#include "PaletteBitmaps.h"
#include "Pop3Prot.h"
#include "TestingSeams.h"
#include "WSocket.h"
#include "WSocketInternal.h"

namespace brelvik {
namespace {

using Names = std::vector<std::string>;

int gCleanups = 0;
int CountingCleanup() {
  ++gCleanups;
  return 0;
}

// The package, the palette and the Winsock loader are process-wide: every
// test leaves them as it found them (nothing loaded, no trace).
class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PackageLoadCount("brelvik"), 0);
    ASSERT_EQ(WinsockHandle, 0u);
    gCleanups = 0;
  }
  void TearDown() override {
    testing_seams::SetUnitTrace(nullptr);
    while (PackageLoadCount("brelvik") > 0) UnloadPackage(Module);
    WSocketUnloadWinsock();
  }
  HMODULE Module = 0;
};

TEST_F(Package, DescriptionNamesThePop3UnitAndTheFrameworkPackage) {
  const TPackageInfo& P = BrelvikPackage::Info();
  EXPECT_EQ(P.Requires, Names{"vcl30"});
  EXPECT_TRUE(P.DesignOnly);
  EXPECT_EQ(P.Contains, Names{"Pop3Prot"});
  Names Units;
  for (const TPackageUnit& U : P.Units) Units.push_back(U.Name);
  EXPECT_EQ(Units, (Names{"WSockbuf", "WSocket", "MD5", "Pop3Prot"}));
}

TEST_F(Package, InstallingPutsExactlyTheThreeComponentsOnBrelvik) {
  const Names PagesBefore = PalettePages();
  Module = InstallPackage(BrelvikPackage::Info());

  EXPECT_EQ(PaletteComponents("Brelvik"), (Names{"TWSocket", "TPop3Cli", "TSyncPop3Cli"}));
  Names NewPages;
  for (const std::string& Page : PalettePages())
    if (std::find(PagesBefore.begin(), PagesBefore.end(), Page) == PagesBefore.end()) NewPages.push_back(Page);
  EXPECT_EQ(NewPages, Names{"Brelvik"});
  for (const char* Unregistered : {"TSocksWSocket", "TCustomWSocket", "TCustomSyncWSocket", "TCustomPop3Cli"})
    EXPECT_EQ(FindRegisteredClass(Unregistered), nullptr) << Unregistered;

  // The environment creates a component from its palette entry.
  const TClassInfo* Sync = FindRegisteredClass("TSyncPop3Cli");
  ASSERT_NE(Sync, nullptr);
  std::unique_ptr<TComponent> Made(Sync->Create(nullptr));
  auto* Client = dynamic_cast<TSyncPop3Cli*>(Made.get());
  ASSERT_NE(Client, nullptr);
  EXPECT_EQ(Client->Timeout(), 15);

  // The two POP3 components have their own pictures; TWSocket gets the
  // environment's default one.
  EXPECT_EQ(PaletteBitmap("TPop3Cli"), PaletteBitmaps::TPop3Cli());
  EXPECT_EQ(PaletteBitmap("TSyncPop3Cli"), PaletteBitmaps::TSyncPop3Cli());
  EXPECT_TRUE(PaletteBitmap("TWSocket").empty());

  // Installing again adds nothing; the last unload takes it all away.
  EXPECT_EQ(InstallPackage(BrelvikPackage::Info()), Module);
  EXPECT_EQ(PaletteComponents("Brelvik").size(), 3u);
  UnloadPackage(Module);
  UnloadPackage(Module);
  EXPECT_TRUE(PaletteComponents("Brelvik").empty());
  EXPECT_TRUE(PaletteBitmap("TPop3Cli").empty());
}

TEST_F(Package, UnitsStartInUnitOrderAndStopInReverseOnTheLastUnload) {
  Names Trace;
  testing_seams::SetUnitTrace(
      [&Trace](const std::string& Unit, bool Init) { Trace.push_back((Init ? "init " : "fin ") + Unit); });
  FreeLocalIPStrings();

  Module = LoadPackage(BrelvikPackage::Info());
  EXPECT_EQ(Trace, (Names{"init WSockbuf", "init WSocket", "init MD5", "init Pop3Prot"}));
  EXPECT_TRUE(LocalIPStringsExist());  // the socket unit's initialization made its list

  EXPECT_EQ(LoadPackage(BrelvikPackage::Info()), Module);
  UnloadPackage(Module);
  EXPECT_EQ(Trace.size(), 4u);  // not the last load: nothing stops
  EXPECT_TRUE(LocalIPStringsExist());

  UnloadPackage(Module);
  EXPECT_EQ(Trace, (Names{"init WSockbuf", "init WSocket", "init MD5", "init Pop3Prot", "fin Pop3Prot", "fin MD5",
                          "fin WSocket", "fin WSockbuf"}));
  EXPECT_FALSE(LocalIPStringsExist());
}

TEST_F(Package, UnloadWithoutAnyWinsockCallNeverCleansUp) {
  Module = InstallPackage(BrelvikPackage::Info());
  {
    // Components are made and dropped without a single Winsock call.
    TWSocket Socket(nullptr);
    TSyncPop3Cli Client(nullptr);
    Client.SetHost("127.0.0.1");
  }
  EXPECT_EQ(WinsockHandle, 0u);
  // Were the unload to call the clean-up entry point regardless, this is
  // what it would reach.
  FWSACleanup = CountingCleanup;
  UnloadPackage(Module);
  EXPECT_EQ(gCleanups, 0);
  EXPECT_EQ(WinsockHandle, 0u);
  EXPECT_EQ(loader::ModuleLoadCount("wsock32.dll"), 0);
  FWSACleanup = nullptr;
}

TEST_F(Package, UnloadCleansUpAndFreesALibraryStillLoaded) {
  Module = LoadPackage(BrelvikPackage::Info());
  LocalHostName();  // a Winsock call: the library is loaded and started
  ASSERT_NE(WinsockHandle, 0u);
  ASSERT_EQ(loader::ModuleLoadCount("wsock32.dll"), 1);
  FWSACleanup = CountingCleanup;
  UnloadPackage(Module);
  EXPECT_EQ(gCleanups, 1);
  EXPECT_EQ(WinsockHandle, 0u);
  EXPECT_EQ(loader::ModuleLoadCount("wsock32.dll"), 0);
  // The unit works again after the package is gone and back.
  Module = LoadPackage(BrelvikPackage::Info());
  EXPECT_EQ(WinsockDllName, "wsock32.dll");
  EXPECT_FALSE(LocalHostName().empty());
}

TEST(UnitBanners, OneLineEachNamingItsComponent) {
  const struct {
    std::string Banner;
    const char* Names;
  } Banners[] = {
      {WSocketUnit::CopyRight, "TWSocket"},
      {MD5Unit::CopyRight, "MD5"},
      {Pop3ProtUnit::CopyRight, "TPop3Cli"},
  };
  for (const auto& B : Banners) {
    EXPECT_NE(B.Banner.find(B.Names), std::string::npos) << B.Banner;
    EXPECT_EQ(B.Banner.find_first_of("\r\n"), std::string::npos) << B.Banner;
  }
}

}  // namespace
}  // namespace brelvik
