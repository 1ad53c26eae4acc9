#include <cstdio>

int main() {
  std::printf("vorlith %s\n", VOR_VERSION);
  return 0;
}
