#include <cstdio>

int main() {
  std::printf("KADRO %s LayerSieve \n\n", "8.9");
  return 0;
}
