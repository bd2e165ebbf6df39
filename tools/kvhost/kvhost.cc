// Sample host of the service library.
#include <cstdio>

int main() {
  std::printf("kvhost: KvService built; station, relay and viewer roles come with the service.\n");
  return 0;
}
