// Input texts generated from a program's input layout, for measuring a program at size n.
//
// Rule for each input variable, in the order of the layout:
//   - the first int scalar is n; every other scalar is drawn from the generator's range
//     (ints), as a letter (chars) or uniformly from [0, 1) (floats);
//   - an array has n elements in each dimension, unless a shape with as many entries as
//     the array has dimensions was given (each entry "n" or a fixed count);
//   - the elements of an array follow the generator over the flattened array: each int
//     member of a record element gets its own sequence, floats are uniform in [0, 1)
//     (sorted or reversed with those generators), chars are letters a..z.
// The text is exactly what the machine's input reader accepts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vm/vm.h"

namespace kx {

// Generators of the int values of an array of N elements.
constexpr int GEN_RANDOM = 0;       // uniform in [lo, hi]
constexpr int GEN_SORTED = 1;       // uniform in [lo, hi], ascending
constexpr int GEN_REVERSED = 2;     // uniform in [lo, hi], descending
constexpr int GEN_PERMUTATION = 3;  // a random permutation of 0 .. N-1
constexpr int GEN_LIST = 4;         // successor array of one random list; the last element points to itself
constexpr int GEN_FOREST = 5;       // parent array of a random forest; a root is its own parent
constexpr int GEN_CONST = 6;        // every element lo
constexpr int N_GENERATORS = 7;

// The generator called name ("random", "sorted", ...); -1 for none.
int generator_code(const char* name);
const char* generator_name(int code);

struct input_options_t {
  int generator = GEN_RANDOM;
  int32_t lo = 0, hi = 999;  // range of random ints (lo <= hi); GEN_CONST uses lo
  uint64_t seed = 1;         // equal seeds give equal texts on every host
  // Dimensions of arrays with shape.size() dimensions: 0 stands for n, a positive number
  // for a fixed count. Arrays of any other rank are n in every dimension.
  std::vector<int64_t> shape;
};

// Largest number of elements one generated array may have.
constexpr int64_t GENERATED_ELEMENTS_LIMIT = int64_t(1) << 26;

// Appends the input text of the count variables of vars at size n (run is mixed into the
// seed, so repeated runs of one size see different inputs). 0, or -1 with a message in
// error when n is below 1 or an array would pass GENERATED_ELEMENTS_LIMIT.
int generate_input(const io_variable_t* vars, uint32_t count, int64_t n, int run, const input_options_t& options,
                   std::string& text, std::string& error);

// The splitmix64 sequence the generators draw from: fixed by its definition, so the same
// on every host and standard library.
struct rng_t {
  uint64_t state;
  uint64_t next();
  uint64_t below(uint64_t bound);  // uniform in [0, bound), bound > 0
};

}  // namespace kx
