// The POP3 unit's banner and palette registration. Included by Pop3Prot.h.
#pragma once

namespace brelvik::Pop3ProtUnit {

// One-line banner naming the unit's component and its version.
extern const char* const CopyRight;

// Puts TPop3Cli and then TSyncPop3Cli on the palette page "Brelvik".
void Register();

}  // namespace brelvik::Pop3ProtUnit
