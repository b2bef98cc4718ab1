// The component package: what the development environment installs. It
// names the POP3 unit as its content; the socket unit, the send buffer and
// the MD5 unit come in because the POP3 unit uses them. Installing it puts
// TWSocket, TPop3Cli and TSyncPop3Cli on the palette page "Brelvik", with the
// palette pictures of the two POP3 components.
//
//   HMODULE Package = InstallPackage(BrelvikPackage::Info());
//   ...
//   UnloadPackage(Package);
#pragma once

#include "Framework.h"

namespace brelvik::BrelvikPackage {

// Name, requirements, units in initialization order and resources.
const TPackageInfo& Info();

}  // namespace brelvik::BrelvikPackage
