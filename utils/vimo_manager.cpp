#include <cstdio>

#include "tools/log.h"

int main(int argc, char** argv) {
  (void)argc;
  std::printf("%s usage:\n", argv[0]);
  return 0;
}
