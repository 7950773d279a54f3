// Runs a fuzz target's entry point once over every file of the folders named on the command
// line (its seed corpus), so that the normal test run holds the target's checks; a broken check
// aborts. Exits 1 when a folder holds no file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      std::printf("%s (%zu bytes)\n", entry.path().filename().c_str(), input.size());
      LLVMFuzzerTestOneInput(input.data(), input.size());
      ++count;
    }
    if (count == 0) {
      std::fprintf(stderr, "%s: no input\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
