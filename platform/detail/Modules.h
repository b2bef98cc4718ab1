// Built-in modules of the loader, registered on first use of LoadLibraryA.
#pragma once

namespace brelvik::detail {
void RegisterWinsockModule();  // "wsock32.dll"
}
