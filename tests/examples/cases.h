// The example programs, each with a generator of inputs of a given size, the result the
// program must print for such an input (computed here, independently of the program),
// the sizes it is checked at, and how its work and time must grow.
#pragma once
#include <array>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace kx_examples {

// Growth classes of the cost model; each names the leading term f(n) of W or T.
enum growth_t { G_CONST, G_LOG, G_LOG2, G_LIN, G_NLOGN, G_NLOG2, G_N2, G_N3 };
const char* growth_name(growth_t g);

struct generated_t {
  std::string input;     // program input text
  std::string expected;  // the output variables as kxrun prints them, without the W/T line
};

struct example_t {
  std::string name;  // examples/<name>.kx, .in, .out
  std::function<generated_t(int n, std::mt19937& rng)> make;
  std::vector<int> sizes;               // sizes checked against the independent result
  growth_t work, time;                  // expected growth of W and T in n
  std::array<int, 3> growth_sizes;      // three growing powers of two for the growth check
};

const std::vector<example_t>& all_examples();

// Names the example in test output.
inline void PrintTo(const example_t& e, std::ostream* os) { *os << e.name; }

}  // namespace kx_examples
