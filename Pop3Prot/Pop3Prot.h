// The POP3 unit: the mail-retrieval client components
//   TCustomPop3Cli (engine, commands, high-level requests) -> TPop3Cli
//   (published) -> TSyncPop3Cli (blocking requests),
// the wait that makes any client's request blocking, and the unit's
// registration. Programs include this header.
//
// Extensions attach to any client as parts (Pop3ClientPart.h), each in a
// header of its own: CAPA and pipelined batches (Pop3Pipeline.h), TLS
// (Pop3Tls.h, library brelvik::pop3tls) and AUTH (Pop3Auth.h, library
// brelvik::pop3auth).
#pragma once

#include "Pop3Client.h"
#include "Pop3Register.h"
#include "Pop3Sync.h"
#include "Pop3Wait.h"
