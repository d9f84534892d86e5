#include "tests/examples/cases.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "tests/examples/harness.h"

namespace kx_examples {

const char* growth_name(growth_t g) {
  switch (g) {
    case G_CONST: return "O(1)";
    case G_LOG: return "O(log n)";
    case G_LOG2: return "O(log^2 n)";
    case G_LIN: return "O(n)";
    case G_NLOGN: return "O(n log n)";
    case G_NLOG2: return "O(n log^2 n)";
    case G_N2: return "O(n^2)";
    case G_N3: return "O(n^3)";
  }
  return "?";
}

namespace {

bool power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

std::string line(long v) { return std::to_string(v) + "\n"; }

generated_t sum_input(int n, std::mt19937& rng) {
  auto a = random_ints(rng, n, -1000, 1000);
  return {int_list(a) + "\n", line(std::accumulate(a.begin(), a.end(), 0L))};
}

generated_t prefix_input(int n, std::mt19937& rng) {
  auto a = random_ints(rng, n, -1000, 1000);
  std::vector<long> p(a.size());
  std::partial_sum(a.begin(), a.end(), p.begin());
  return {int_list(a) + "\n", int_list(p) + "\n"};
}

generated_t sort_input(int n, std::mt19937& rng) {
  auto a = random_ints(rng, n, -100000, 100000);
  auto s = a;
  std::sort(s.begin(), s.end());
  return {int_list(a) + "\n", int_list(s) + "\n"};
}

// A list visiting the elements in a random order; the last one points to itself.
generated_t list_input(int n, std::mt19937& rng) {
  std::vector<long> order(n), next(n), rank(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  for (int j = 0; j < n; j++) {
    next[order[j]] = j + 1 < n ? order[j + 1] : order[j];
    rank[order[j]] = n - 1 - j;
  }
  return {int_list(next) + "\n", int_list(rank) + "\n"};
}

generated_t max_input(int n, std::mt19937& rng) {
  auto a = random_ints(rng, n, -100, 100);  // a narrow range, so the maximum often repeats
  return {int_list(a) + "\n", line(*std::max_element(a.begin(), a.end()))};
}

generated_t broadcast_input(int n, std::mt19937& rng) {
  long x = random_ints(rng, 1, -1000000, 1000000)[0];
  return {std::to_string(x) + " " + std::to_string(n) + "\n", int_list(std::vector<long>(n, x)) + "\n"};
}

std::vector<std::vector<long>> random_matrix(std::mt19937& rng, int rows, int cols, long lo, long hi) {
  std::vector<std::vector<long>> m(rows);
  for (auto& r : m) r = random_ints(rng, cols, lo, hi);
  return m;
}

// Square n x n matrices when n is a power of two; otherwise n x (n+1) times (n+1) x (n-1).
generated_t matrix_input(int n, std::mt19937& rng) {
  int inner = power_of_two(n) ? n : n + 1, cols = power_of_two(n) ? n : n - 1;
  auto a = random_matrix(rng, n, inner, -20, 20), b = random_matrix(rng, inner, cols, -20, 20);
  std::vector<std::vector<long>> c(n, std::vector<long>(cols, 0));
  for (int i = 0; i < n; i++)
    for (int j = 0; j < cols; j++)
      for (int k = 0; k < inner; k++) c[i][j] += a[i][k] * b[k][j];
  return {int_matrix(a) + "\n" + int_matrix(b) + "\n", int_matrix(c) + "\n"};
}

generated_t compact_input(int n, std::mt19937& rng) {
  auto a = random_ints(rng, n, -50, 50);
  std::vector<long> kept;
  for (long x : a)
    if (x > 0) kept.push_back(x);
  return {int_list(a) + "\n", line(static_cast<long>(kept.size())) + int_list(kept) + "\n"};
}

// Cities with distinct populations (the order of equal keys after a sort is not defined).
generated_t records_input(int n, std::mt19937& rng) {
  std::vector<long> pops(20000);
  std::iota(pops.begin(), pops.end(), 1);
  std::shuffle(pops.begin(), pops.end(), rng);
  struct city { long id, pop; float area; };
  std::vector<city> cities;
  std::string in = "[";
  std::uniform_int_distribution<int> tenths(10, 20000);
  for (int i = 0; i < n; i++) {
    int t = tenths(rng);
    std::string area_text = std::to_string(t / 10) + "." + std::to_string(t % 10);
    // An array float is kept as the value of its six-decimal text.
    float area = std::strtof(float_text(std::strtof(area_text.c_str(), nullptr)).c_str(), nullptr);
    cities.push_back({i + 1, pops[i], area});
    if (i) in += ' ';
    in += '{';
    in += std::to_string(i + 1);
    in += ' ';
    in += std::to_string(pops[i]);
    in += ' ';
    in += area_text;
    in += '}';
  }
  in += "]\n";
  std::sort(cities.begin(), cities.end(), [](const city& x, const city& y) { return x.pop < y.pop; });
  std::string out = "[";
  for (int i = 0; i < n; i++)
    out += std::string(i ? " " : "") + "{ " + std::to_string(cities[i].id) + " " + std::to_string(cities[i].pop) +
           " " + float_text(cities[i].area) + " }";
  const city& big = cities.back();
  float density = static_cast<float>(big.pop * 1000) / big.area;
  out += "]\n" + line(big.id) + float_text(density) + "\n";
  return {in, out};
}

// An n x n matrix when n is a power of two, else n x (n+2).
generated_t row_stats_input(int n, std::mt19937& rng) {
  int cols = power_of_two(n) ? n : n + 2;
  auto m = random_matrix(rng, n, cols, 0, 99);
  std::string out = "[";
  for (int r = 0; r < n; r++) {
    long best = m[r][0], where = 0, total = 0;
    for (int c = 0; c < cols; c++) {
      total += m[r][c];
      if (m[r][c] > best) best = m[r][c], where = c;
    }
    float mean = static_cast<float>(total) / static_cast<float>(cols);
    out += std::string(r ? " " : "") + "{ " + std::to_string(best) + " " + std::to_string(where) + " " +
           float_text(mean) + " }";
  }
  return {int_matrix(m) + "\n", out + "]\n"};
}

}  // namespace

const std::vector<example_t>& all_examples() {
  static const std::vector<example_t> examples = {
      {"sum_tree", sum_input, {1, 2, 3, 16, 37, 100}, G_LIN, G_LOG, {64, 256, 1024}},
      {"prefix_sums_tree", prefix_input, {1, 2, 3, 16, 37, 100}, G_LIN, G_LOG, {64, 256, 1024}},
      // Sizes n = 2^k with k a power of two, so that both the block length ceil(log2 n) and the
      // number of blocks are powers of two and the tree of phase 2 has no odd levels.
      {"prefix_sums_doubling", prefix_input, {1, 2, 3, 16, 37, 100}, G_NLOGN, G_LOG, {64, 256, 1024}},
      {"sum_work_optimal", sum_input, {1, 2, 3, 16, 37, 100}, G_LIN, G_LOG, {16, 256, 65536}},
      {"list_ranking", list_input, {1, 2, 3, 16, 37, 100}, G_NLOGN, G_LOG, {64, 256, 1024}},
      {"max_crcw", max_input, {1, 2, 3, 16, 37}, G_N2, G_CONST, {8, 32, 128}},
      {"broadcast", broadcast_input, {1, 2, 3, 16, 37, 100}, G_LIN, G_LOG, {64, 256, 1024}},
      {"matrix_multiply", matrix_input, {1, 2, 3, 4, 7}, G_N3, G_LOG, {2, 8, 32}},
      {"odd_even_sort", sort_input, {1, 2, 3, 16, 37}, G_N2, G_LIN, {8, 32, 128}},
      {"bitonic_sort", sort_input, {1, 2, 3, 16, 37, 100}, G_NLOG2, G_LOG2, {16, 64, 256}},
      {"compact", compact_input, {1, 2, 3, 16, 37, 100}, G_LIN, G_LOG, {64, 256, 1024}},
      {"sort_records", records_input, {1, 2, 3, 16, 37}, G_NLOGN, G_LOG, {64, 256, 1024}},
      {"row_stats", row_stats_input, {1, 2, 3, 8, 13}, G_N2, G_LIN, {8, 32, 128}},
  };
  return examples;
}

}  // namespace kx_examples
