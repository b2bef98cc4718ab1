// The socket unit's initialization and finalization, which the package
// loader runs when the package is loaded and when its last load is undone.
// A program that links the unit without the package gets the same clean-up
// at exit from the loader's own finalization.
#include "WSocket.h"
#include "WSocketInternal.h"

namespace brelvik::WSocketUnit {

// Touches no Winsock function: loading the package never loads the library.
void Initialization() { CreateLocalIPStrings(); }

// A library that is still loaded is cleaned up and freed here; one that was
// never loaded is left alone, so no WSACleanup without a WSAStartup. The
// unit's texts (CopyRight, the library name) are constants with static
// storage: there is nothing to release for them, and a later load finds
// them as they were.
void Finalization() {
  FreeLocalIPStrings();
  WSocketUnloadWinsock();
}

}  // namespace brelvik::WSocketUnit
