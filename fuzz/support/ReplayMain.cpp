// Runs a fuzz target over files and folders of inputs, for builds without
// libFuzzer (g++): the seed corpora then run as ordinary tests. A check that
// fails aborts, naming the input on the line before.
//   <target>_fuzz [--tick-step=MS] INPUT...
// --tick-step runs the inputs as on a machine busy with other work, made
// certain: every look at the tick count finds MS milliseconds more gone than
// really went. The checks assume no timing, so they must hold then too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestingSeams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {

int RunFile(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    std::fprintf(stderr, "cannot read %s\n", Path.c_str());
    return 1;
  }
  const std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "input %s (%zu bytes)\n", Path.c_str(), Bytes.size());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int Failures = 0;
  size_t Inputs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string Option = argv[i];
    if (Option.rfind("--tick-step=", 0) == 0) {
      brelvik::testing_seams::SetTickStep(uint32_t(std::strtoul(Option.c_str() + 12, nullptr, 10)));
      continue;
    }
    const std::filesystem::path Arg(argv[i]);
    if (std::filesystem::is_directory(Arg)) {
      std::vector<std::filesystem::path> Files;
      for (const auto& E : std::filesystem::directory_iterator(Arg))
        if (E.is_regular_file()) Files.push_back(E.path());
      std::sort(Files.begin(), Files.end());
      for (const auto& F : Files) Failures += RunFile(F), ++Inputs;
    } else {
      Failures += RunFile(Arg), ++Inputs;
    }
  }
  // The empty input is always a valid one.
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::fprintf(stderr, "%zu inputs run\n", Inputs);
  return Failures == 0 ? 0 : 1;
}
