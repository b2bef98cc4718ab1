// The package description. The units are initialized in this order, each
// after the units it uses, and finalized in the reverse order.
#include "BrelvikPackage.h"

#include "MD5.h"
#include "PaletteBitmaps.h"
#include "Pop3Prot.h"
#include "WSocket.h"

namespace brelvik::BrelvikPackage {

const TPackageInfo& Info() {
  static const TPackageInfo Package = [] {
    TPackageInfo P;
    P.Name = "brelvik";
    P.Description = "Brelvik network components";
    P.Requires = {FrameworkPackageName};
    P.DesignOnly = true;
    P.Contains = {"Pop3Prot"};
    // The send buffer and the MD5 unit have nothing to set up or release.
    P.Units = {
        {"WSockbuf", nullptr, nullptr, nullptr},
        {"WSocket", WSocketUnit::Initialization, WSocketUnit::Finalization, WSocketUnit::Register},
        {"MD5", nullptr, nullptr, nullptr},
        {"Pop3Prot", nullptr, nullptr, Pop3ProtUnit::Register},
    };
    P.Resources = {
        {RT_BITMAP, "TPOP3CLI", PaletteBitmaps::TPop3Cli()},
        {RT_BITMAP, "TSYNCPOP3CLI", PaletteBitmaps::TSyncPop3Cli()},
    };
    return P;
  }();
  return Package;
}

}  // namespace brelvik::BrelvikPackage
