// The POP3 unit's banner and its palette registration. The unit has nothing
// to set up or release when its package loads or unloads.
#include "Pop3Prot.h"

namespace brelvik::Pop3ProtUnit {

const char* const CopyRight = " TPop3Cli (c) 2026 Brelvik V1.00 ";

void Register() { RegisterComponents("Brelvik", {&TPop3Cli::StaticClassInfo(), &TSyncPop3Cli::StaticClassInfo()}); }

}  // namespace brelvik::Pop3ProtUnit
