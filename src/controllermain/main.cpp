// Entry point of the controller.
#include <cstdio>
#include <cstring>

#include "controllermain/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", controllermain::kVersion);
      return 0;
    }
  }
  std::printf("%s\n", controllermain::kVersion);
  return 0;
}
