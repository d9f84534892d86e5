// Prefix sums by doubling in plain C++, the same algorithm as examples/prefix_sums_doubling.kx:
// log n rounds; in each, every element first reads its sum so far and the one d places
// before it, then all write. Reads "[a0 a1 ...]" on standard input, prints the sums as a
// list. With --read-only it reads and prints the input unchanged, so that the cost of the
// computation alone is the difference of the two runs' instruction counts.
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  const bool read_only = argc > 1 && std::strcmp(argv[1], "--read-only") == 0;
  std::vector<int> a;
  int c = std::getchar();
  while (c != EOF && c != '[') c = std::getchar();
  int v;
  while (std::scanf("%d", &v) == 1) a.push_back(v);
  const size_t n = a.size();
  std::vector<int> p(a), x(n);
  if (!read_only) {
    for (size_t d = 1; d < n; d *= 2) {
      for (size_t i = 0; i < n; i++) x[i] = i >= d ? p[i] + p[i - d] : p[i];  // every thread reads ...
      p.swap(x);                                                              // ... then all write
    }
  }
  std::putchar('[');
  for (size_t i = 0; i < n; i++) std::printf(i ? " %d" : "%d", p[i]);
  std::printf("]\n");
  return 0;
}
