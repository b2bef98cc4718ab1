// Packages of the framework: unit initialization and finalization, load
// counting, required packages, resources by name, and the palette entries an
// installation makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "Framework.h"
#include "TestingSeams.h"

namespace brelvik {
namespace {

using Log = std::vector<std::string>;

class TPackProbe : public TComponent {
 public:
  using TComponent::TComponent;
  const char* ClassName() const override { return "TPackProbe"; }
  // The function-local static makes one info object that keeps its address for the whole run. The
  // install test relies on this when it compares the pointer from FindRegisteredClass with the
  // address returned here.
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info("TPackProbe", &TComponent::StaticClassInfo(),
                                 [](TComponent* AOwner) { return new TPackProbe(AOwner); });
    return info;
  }
};

// Unlike the probe, this class hands over no creating function. The tests use it only as a palette
// entry and never make an instance.
class TPackOther : public TComponent {
 public:
  using TComponent::TComponent;
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info("TPackOther", &TComponent::StaticClassInfo());
    return info;
  }
};

// Each test gets its own log of what the units did, in order; the package
// names are this file's alone, as the package table is process-wide.
class Packages : public ::testing::Test {
 protected:
  // The callback captures the fixture. TearDown has to take it out again, or a later load or
  // unload would write into a destroyed object.
  void SetUp() override {
    testing_seams::SetUnitTrace(
        [this](const std::string& Unit, bool Init) { trace.push_back((Init ? "init " : "fin ") + Unit); });
  }
  void TearDown() override { testing_seams::SetUnitTrace(nullptr); }

  // Name is captured by value because the callbacks run long after this call has returned.
  // Register is not assigned here; the install tests fill it in for the units they need.
  TPackageUnit Unit(const std::string& Name) {
    TPackageUnit u;
    u.Name = Name;
    u.Initialization = [this, Name] { effects.push_back("made " + Name); };
    u.Finalization = [this, Name] { effects.push_back("freed " + Name); };
    return u;
  }

  // One entry for each unit whose turn came, even when it had nothing to run or its callback
  // threw.
  Log trace;
  // One entry for each callback that got as far as its push. Comparing it with trace tells a unit
  // that was passed over from one that did its work.
  Log effects;
};

TEST_F(Packages, FirstLoadInitializesInOrderLastUnloadFinalizesInReverse) {
  TPackageInfo p;
  p.Name = "PkTest Order";
  // The test never loads this package itself, so the successful load shows that the requirement is
  // already met.
  p.Requires = {"vcl30"};
  p.Units = {Unit("A"), Unit("B"), Unit("C")};
  p.Units[1].Initialization = nullptr;  // a unit with nothing to do still has its turn

  const HMODULE h = LoadPackage(p);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(trace, (Log{"init A", "init B", "init C"}));
  EXPECT_EQ(effects, (Log{"made A", "made C"}));
  // The name differs from the loaded one only in case, so the look-up of packages ignores case.
  EXPECT_EQ(PackageLoadCount("pktest order"), 1);

  EXPECT_EQ(LoadPackage(p), h);  // a second load only counts
  EXPECT_EQ(PackageLoadCount("PkTest Order"), 2);
  UnloadPackage(h);
  EXPECT_EQ(trace.size(), 3u);
  EXPECT_EQ(PackageLoadCount("PkTest Order"), 1);

  // This unload takes the count from 1 to 0, so the finalizations run now. B is finalized although
  // it had no initialization, which is why "freed B" appears without a "made B".
  UnloadPackage(h);
  EXPECT_EQ(trace, (Log{"init A", "init B", "init C", "fin C", "fin B", "fin A"}));
  EXPECT_EQ(effects, (Log{"made A", "made C", "freed C", "freed B", "freed A"}));
  EXPECT_EQ(PackageLoadCount("PkTest Order"), 0);

  // Loaded again, it starts afresh under a new handle; the old one is dead.
  const HMODULE again = LoadPackage(p);
  EXPECT_NE(again, h);
  EXPECT_THROW(UnloadPackage(h), EPackageError);
  UnloadPackage(again);
  // Each full cycle adds three "init" and three "fin" entries. Two cycles give 12, and neither the
  // counted second load nor the refused unload adds any.
  EXPECT_EQ(trace.size(), 12u);
}

TEST_F(Packages, FailedInitializationUndoesTheUnitsBeforeIt) {
  TPackageInfo p;
  p.Name = "PkTest Failing";
  p.Units = {Unit("A"), Unit("B"), Unit("C")};
  // B's turn is traced before its callback throws. B itself is then not finalized, as it never
  // finished starting, and C gets no turn at all.
  p.Units[1].Initialization = [] { throw std::runtime_error("B cannot start"); };
  // Written out instead of EXPECT_THROW so that the message can be checked: the unit's own
  // exception must come through, not a package error in its place.
  try {
    LoadPackage(p);
    FAIL() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "B cannot start");
  }
  EXPECT_EQ(trace, (Log{"init A", "init B", "fin A"}));
  EXPECT_EQ(effects, (Log{"made A", "freed A"}));
  EXPECT_EQ(PackageLoadCount("PkTest Failing"), 0);
}

TEST_F(Packages, EveryUnitIsFinalizedEvenAfterOneRaises) {
  TPackageInfo p;
  p.Name = "PkTest Finalizing";
  p.Units = {Unit("A"), Unit("B"), Unit("C")};
  // B throws between C and A in the reverse order. A is still freed, the exception reaches the
  // caller afterwards, and the package counts as unloaded all the same.
  p.Units[1].Finalization = [] { throw std::runtime_error("B cannot stop"); };
  const HMODULE h = LoadPackage(p);
  EXPECT_THROW(UnloadPackage(h), std::runtime_error);
  EXPECT_EQ(effects, (Log{"made A", "made B", "made C", "freed C", "freed A"}));
  EXPECT_EQ(PackageLoadCount("PkTest Finalizing"), 0);
}

TEST_F(Packages, RequiredPackagesAndNameClashes) {
  TPackageInfo base;
  base.Name = "PkTest Base";
  TPackageInfo user;
  user.Name = "PkTest User";
  user.Requires = {"VCL30", "PkTest Base"};
  // The message must name both packages, with the missing one spelled as in Requires. VCL30 in
  // capitals passes as a requirement, so the missing one is the only complaint.
  try {
    LoadPackage(user);
    FAIL() << "loaded without its required package";
  } catch (const EPackageError& e) {
    EXPECT_EQ(e.Message(), "Cannot load package PkTest User: it requires package PkTest Base, which is not loaded");
  }
  const HMODULE b = LoadPackage(base);
  const HMODULE u = LoadPackage(user);

  // Loading the same record twice only counts, as the first test shows. A different record whose
  // name matches a loaded one, ignoring case, is refused instead.
  TPackageInfo impostor;
  impostor.Name = "pktest base";
  EXPECT_THROW(LoadPackage(impostor), EPackageError);

  // The dependent package goes first, so the base is never taken away while something loaded still
  // requires it.
  UnloadPackage(u);
  UnloadPackage(b);
  // Zero is no package handle here, although FindResourceData accepts it as a search without a
  // given package.
  EXPECT_THROW(UnloadPackage(0), EPackageError);
}

TEST_F(Packages, ResourcesByNameWhileLoaded) {
  static const std::string Picture = "picture bytes";
  TPackageInfo p;
  p.Name = "PkTest Resources";
  p.Resources = {{RT_BITMAP, "TPACKPROBE", Picture}, {7, "OTHER", "other type"}};

  EXPECT_TRUE(FindResourceData(0, RT_BITMAP, "TPACKPROBE").empty());
  const HMODULE h = LoadPackage(p);
  EXPECT_EQ(FindResourceData(h, RT_BITMAP, "tpackprobe"), Picture);
  EXPECT_EQ(FindResourceData(0, RT_BITMAP, "TPackProbe"), Picture);
  EXPECT_TRUE(FindResourceData(h, 7, "TPACKPROBE").empty());  // the type counts
  // A handle that belongs to no loaded package gives an empty result and no exception, unlike
  // UnloadPackage.
  EXPECT_TRUE(FindResourceData(h + 1, RT_BITMAP, "TPACKPROBE").empty());
  EXPECT_EQ(FindResourceData(h, 7, "other"), "other type");
  // The palette picture of a class is the bitmap named after it in upper case.
  EXPECT_EQ(PaletteBitmap("TPackProbe"), Picture);
  EXPECT_TRUE(PaletteBitmap("TPackOther").empty());
  UnloadPackage(h);
  EXPECT_TRUE(PaletteBitmap("TPackProbe").empty());
}

TEST_F(Packages, InstallRegistersAndTheLastUnloadWithdrawsWhatItRegistered) {
  // Registered outside any installation: stays whatever packages do.
  RegisterComponents("PkTest Shared", {&TPackOther::StaticClassInfo()});

  TPackageInfo p;
  p.Name = "PkTest Install";
  p.Units = {Unit("A"), Unit("B")};
  p.Units[0].Register = [this] {
    effects.push_back("register A");
    RegisterComponents("PkTest Page", {&TPackProbe::StaticClassInfo()});
  };
  p.Units[1].Register = [this] {
    effects.push_back("register B");
    RegisterComponents("PkTest Shared", {&TPackProbe::StaticClassInfo(), &TPackOther::StaticClassInfo()});
  };

  // Both units are initialized before the first Register runs, so a registration may count on the
  // whole package being up.
  const HMODULE h = InstallPackage(p);
  EXPECT_EQ(effects, (Log{"made A", "made B", "register A", "register B"}));
  EXPECT_EQ(PaletteComponents("PkTest Page"), (std::vector<std::string>{"TPackProbe"}));
  // Unit B registers both classes on a page that already holds TPackOther. The existing entry
  // keeps its place and is not doubled; only TPackProbe is added.
  EXPECT_EQ(PaletteComponents("PkTest Shared"), (std::vector<std::string>{"TPackOther", "TPackProbe"}));
  EXPECT_EQ(FindRegisteredClass("TPackProbe"), &TPackProbe::StaticClassInfo());

  // Loaded once more by a program: unloading that load changes nothing.
  EXPECT_EQ(LoadPackage(p), h);
  UnloadPackage(h);
  EXPECT_EQ(PaletteComponents("PkTest Page").size(), 1u);

  // The count goes from 1 to 0. Only entries this installation added are withdrawn, so TPackOther
  // stays on the shared page, and a page left with no components disappears from the list.
  UnloadPackage(h);
  EXPECT_TRUE(PaletteComponents("PkTest Page").empty());
  EXPECT_EQ(PaletteComponents("PkTest Shared"), (std::vector<std::string>{"TPackOther"}));
  // Kept in one vector so that begin and end belong to the same object.
  std::vector<std::string> pages = PalettePages();
  EXPECT_EQ(std::count(pages.begin(), pages.end(), "PkTest Page"), 0);
  EXPECT_EQ(std::count(pages.begin(), pages.end(), "PkTest Shared"), 1);
}

TEST_F(Packages, FailedRegistrationUndoesTheInstallation) {
  TPackageInfo p;
  p.Name = "PkTest Bad Register";
  p.Units = {Unit("A"), Unit("B")};
  p.Units[0].Register = [] { RegisterComponents("PkTest Bad Page", {&TPackProbe::StaticClassInfo()}); };
  p.Units[1].Register = [] { throw EComponentError("no room on the palette"); };
  // Unit A's registration had already succeeded when B threw. It is taken back too, and both
  // initialized units are finalized in reverse order before the exception reaches the caller.
  EXPECT_THROW(InstallPackage(p), EComponentError);
  EXPECT_EQ(PackageLoadCount("PkTest Bad Register"), 0);
  EXPECT_TRUE(PaletteComponents("PkTest Bad Page").empty());
  EXPECT_EQ(effects, (Log{"made A", "made B", "freed B", "freed A"}));
  // A later registration outside an installation belongs to nobody.
  RegisterComponents("PkTest Bad Page", {&TPackProbe::StaticClassInfo()});
  EXPECT_EQ(PaletteComponents("PkTest Bad Page").size(), 1u);
}

}  // namespace
}  // namespace brelvik
