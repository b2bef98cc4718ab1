// MD5 of files, printed as md5sum prints it: the digest in lower-case hex,
// two spaces, the file name. The file is read in pieces, so its size does
// not matter.
//   usage: md5_file FILE...
#include <brelvik/MD5.h>

#include <cstdio>
#include <fstream>
#include <vector>

using namespace brelvik;

namespace {

bool PrintDigest(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "md5_file: cannot open %s\n", path);
    return false;
  }
  TMD5Ctx ctx;
  MD5Init(ctx);
  std::vector<char> buf(1 << 16);
  while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0)
    MD5Update(ctx, buf.data(), int32_t(in.gcount()));
  if (in.bad()) {
    std::fprintf(stderr, "md5_file: read error on %s\n", path);
    return false;
  }
  TMD5Hash digest;
  MD5Final(digest, ctx);
  for (uint8_t b : digest) std::printf("%02x", b);
  std::printf("  %s\n", path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: md5_file FILE...\n");
    return 2;
  }
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = PrintDigest(argv[i]) && ok;
  return ok ? 0 : 1;
}
