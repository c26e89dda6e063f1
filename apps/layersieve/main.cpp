/*
 * Prints a banner, then returns runLayerSieve's result as the exit code.
 */
#include <cstdio>

#include "sieve_engine.h"
#include "sieve_options.h"

int main(int argc, char** argv) {
  sieve::SieveOptions options;
  std::printf("KADRO %s LayerSieve \n\n", "8.9");
  return sieve::runLayerSieve(options, argc, argv);
}
