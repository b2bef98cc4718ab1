// What the examples of docs/pop3.md assume: the headers the page names and
// the library's namespace.
#include <brelvik/Pop3Auth.h>
#include <brelvik/Pop3Pipeline.h>
#include <brelvik/Pop3Prot.h>
#include <brelvik/Pop3Tls.h>
#include <brelvik/WSocketWait.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace brelvik;
