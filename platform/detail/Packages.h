// Between the package loader and the palette: classes registered while a
// package is being installed belong to it and leave the palette with it.
#pragma once

#include "../WinApi.h"

namespace brelvik::detail {

// The package whose units are registering components on this thread, 0
// outside an installation.
HMODULE& InstallingPackage();

// Takes every class that the package's installation registered off the
// palette; pages left empty go as well.
void WithdrawPaletteEntries(HMODULE Package);

}  // namespace brelvik::detail
