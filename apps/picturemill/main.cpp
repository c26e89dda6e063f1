#include <cstdio>

int main() {
  std::printf("KADRO %s Decoder\n\n\n", "8.9");
  return 0;
}
