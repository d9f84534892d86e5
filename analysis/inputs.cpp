// Input texts generated from a program's input layout.
#include "analysis/inputs.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "common/binary.h"

namespace kx {

namespace {

// Indexed by the GEN_* codes; generator_code and generator_name translate through this table.
const char* const generator_names[N_GENERATORS] = {"random", "sorted", "reversed", "permutation",
                                                   "list",   "forest", "const"};

// Letters for chars. No 'e': after a float's digits it would be read as its exponent.
constexpr char letters[] = "abcdfghijklmnopqrstuvwxyz";

// A variable with one layout entry is a plain scalar element. Two or more entries make a record,
// which is written in braces.
bool is_record(const io_variable_t* var) { return var->layout_len >= 2; }

// The int values of one member over the N elements of an array.
std::vector<int32_t> int_sequence(rng_t& rng, int generator, int64_t count, const input_options_t& o) {
  std::vector<int32_t> v(static_cast<size_t>(count));
  // The span is computed in 64 bits, so lo = INT32_MIN with hi = INT32_MAX gives 2^32 without
  // overflow. The defaults, 0 and 999, give 1000.
  uint64_t span = uint64_t(int64_t(o.hi) - int64_t(o.lo)) + 1;
  auto uniform = [&] {
    for (auto& x : v) x = int32_t(int64_t(o.lo) + int64_t(rng.below(span)));
  };
  // A random order of the indices 0 .. count-1 (Fisher-Yates).
  auto shuffled = [&] {
    std::vector<int32_t> p(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; i++) p[size_t(i)] = int32_t(i);
    // Each index i swaps with a uniform index in [0, i], which yields a uniform permutation.
    for (int64_t i = count - 1; i > 0; i--) std::swap(p[size_t(i)], p[rng.below(uint64_t(i) + 1)]);
    return p;
  };
  switch (generator) {
    case GEN_SORTED:
      uniform();
      std::sort(v.begin(), v.end());
      break;
    case GEN_REVERSED:
      uniform();
      std::sort(v.begin(), v.end(), [](int32_t a, int32_t b) { return a > b; });
      break;
    case GEN_PERMUTATION:
      v = shuffled();
      break;
    case GEN_LIST: {
      std::vector<int32_t> order = shuffled();
      // Consecutive entries of the shuffled order are linked: element order[k] points to
      // order[k+1]. With order 2,0,1 this gives v[2] = 0 and v[0] = 1.
      for (int64_t k = 0; k + 1 < count; k++) v[size_t(order[size_t(k)])] = order[size_t(k + 1)];
      // The last node in the order points to itself, which ends the list. The guard handles count
      // 0, which has no last node.
      if (count > 0) v[size_t(order[size_t(count - 1)])] = order[size_t(count - 1)];
      break;
    }
    case GEN_FOREST: {
      // Nodes join in a random order; each is a new root with chance 1/8 (the first always),
      // otherwise the child of a node that joined before it.
      std::vector<int32_t> order = shuffled();
      for (int64_t k = 0; k < count; k++) {
        int32_t node = order[size_t(k)];
        bool root = k == 0 || rng.below(8) == 0;
        // order[below(k)] picks one of the k nodes placed earlier. Parents therefore join before
        // their children, and the only cycles are the roots' self-loops.
        v[size_t(node)] = root ? node : order[rng.below(uint64_t(k))];
      }
      break;
    }
    case GEN_CONST:
      std::fill(v.begin(), v.end(), o.lo);
      break;
    default:
      uniform();
      break;
  }
  return v;
}

std::vector<float> float_sequence(rng_t& rng, int generator, int64_t count) {
  std::vector<float> v(static_cast<size_t>(count));
  // The top 24 bits divided by 2^24 give a multiple of 2^-24 in [0, 1), which a float holds
  // exactly.
  for (auto& x : v) x = float(rng.next() >> 40) / float(1 << 24);
  // Generators other than sorted and reversed leave the floats uniform and unordered.
  if (generator == GEN_SORTED) std::sort(v.begin(), v.end());
  if (generator == GEN_REVERSED) std::sort(v.begin(), v.end(), [](float a, float b) { return a > b; });
  return v;
}

void put_int(std::string& text, int32_t v) {
  char buf[16];
  // 16 bytes hold the longest int32, "-2147483648", together with its terminator.
  int len = std::snprintf(buf, sizeof buf, "%" PRId32, v);
  text.append(buf, size_t(len));
}

void put_float(std::string& text, float v) {
  char buf[64];
  // "%f" prints six decimals and never uses exponent form. The floats generated here lie in [0,
  // 1).
  int len = std::snprintf(buf, sizeof buf, "%f", double(v));
  text.append(buf, size_t(len));
}

// One element's values, member by member: generated sequences for arrays.
struct element_source_t {
  // Both vectors are indexed by layout position, so member k of element i reads ints[k][i] or
  // floats[k][i].
  std::vector<std::vector<int32_t>> ints;    // per layout position (empty when not int)
  std::vector<std::vector<float>> floats;  // per layout position (empty when not float)
};

// Writes element i of var. A char is never preceded by a separator: the reader takes the
// very next character for it.
void put_element(std::string& text, const io_variable_t* var, const element_source_t& src, int64_t i, rng_t& rng) {
  bool record = is_record(var);
  if (record) text += '{';
  for (uint32_t k = 0; k < var->layout_len; k++) {
    int code = var->layout[k];
    if (code == LAYOUT_CHAR) {
      // A char is drawn from rng while the text is written, so the order of output also fixes the
      // rng draws. The size minus 1 excludes the terminating NUL.
      text += letters[rng.below(sizeof letters - 1)];
      continue;
    }
    // A space goes only before a non-char member after the first. The layout int, char, int gives
    // "{5x 7}".
    if (record && k > 0) text += ' ';
    if (code == LAYOUT_INT)
      put_int(text, src.ints[k][size_t(i)]);
    else if (code == LAYOUT_FLOAT)
      put_float(text, src.floats[k][size_t(i)]);
  }
  if (record) text += '}';
}

void put_array(std::string& text, const io_variable_t* var, const element_source_t& src, const std::vector<int64_t>& dims,
               size_t depth, int64_t& index, rng_t& rng) {
  text += '[';
  for (int64_t j = 0; j < dims[depth]; j++) {
    // Rows of a multi-dimensional array are separated by a newline and a space, and innermost
    // elements by one space. A 2×2 array prints as "[[a b]\n [c d]]".
    if (j > 0) text += depth + 1 < dims.size() ? "\n " : " ";
    if (depth + 1 < dims.size())
      put_array(text, var, src, dims, depth + 1, index, rng);
    else
      put_element(text, var, src, index++, rng);
  }
  text += ']';
}

}  // namespace

uint64_t rng_t::next() {
  // One splitmix64 step: the state advances by a fixed increment, and the output is a mixed copy
  // of it.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The high 64 bits of the 128-bit product map a draw into [0, bound) without a modulo. For bound
// 8, this takes the draw's top 3 bits.
uint64_t rng_t::below(uint64_t bound) { return uint64_t((unsigned __int128)next() * bound >> 64); }

int generator_code(const char* name) {
  for (int i = 0; i < N_GENERATORS; i++)
    if (std::string(name) == generator_names[i]) return i;
  return -1;
}

const char* generator_name(int code) { return code >= 0 && code < N_GENERATORS ? generator_names[code] : "?"; }

int generate_input(const io_variable_t* vars, uint32_t count, int64_t n, int run, const input_options_t& options,
                   std::string& text, std::string& error) {
  // n must fit in an int32 because it is printed as an int value and used as an array dimension.
  if (n < 1 || n > INT32_MAX) {
    error = "size " + std::to_string(n) + " is outside 1 .. " + std::to_string(INT32_MAX);
    return -1;
  }
  // The seed, the size and the run are combined, so each (seed, n, run) triple has its own stream.
  rng_t rng{options.seed ^ (uint64_t(n) * 0xD1B54A32D192ED03ull) ^ (uint64_t(run) * 0xAEF17502108EF2D9ull)};
  rng.next();
  bool n_given = false;
  for (uint32_t v = 0; v < count; v++) {
    const io_variable_t* var = &vars[v];
    bool char_first = var->layout_len == 1 && var->layout[0] == LAYOUT_CHAR;
    // A scalar char variable gets no preceding newline, because the reader takes the very next
    // character for it.
    if (v > 0 && !(var->dims == 0 && char_first)) text += '\n';
    if (var->dims == 0) {
      element_source_t src;
      src.ints.resize(var->layout_len);
      src.floats.resize(var->layout_len);
      for (uint32_t k = 0; k < var->layout_len; k++) {
        if (var->layout[k] == LAYOUT_INT) {
          // Only a variable made of a single int can take the value n, and only the first such
          // variable does. Ints inside records never do.
          bool is_n = !n_given && var->layout_len == 1;
          n_given |= is_n;
          src.ints[k] = is_n ? std::vector<int32_t>{int32_t(n)} : int_sequence(rng, GEN_RANDOM, 1, options);
        } else if (var->layout[k] == LAYOUT_FLOAT) {
          src.floats[k] = float_sequence(rng, GEN_RANDOM, 1);
        }
      }
      put_element(text, var, src, 0, rng);
      continue;
    }
    // Every dimension defaults to n. The shape overrides it only when its length equals the
    // array's rank, and a 0 entry keeps n.
    std::vector<int64_t> dims(var->dims, n);
    if (options.shape.size() == var->dims)
      for (size_t k = 0; k < dims.size(); k++)
        if (options.shape[k] > 0) dims[k] = options.shape[k];
    int64_t elements = 1;
    for (int64_t d : dims) {
      elements *= d;
      // The product is checked after each multiplication, so it stops at the first dimension that
      // passes the limit, before it can overflow. With n = 10000 and 2 dimensions, 10^8 exceeds
      // 2^26 = 67108864.
      if (elements > GENERATED_ELEMENTS_LIMIT) {
        error = "an input array of size " + std::to_string(n) + " would have more than " +
                std::to_string(GENERATED_ELEMENTS_LIMIT) + " elements";
        return -1;
      }
    }
    element_source_t src;
    src.ints.resize(var->layout_len);
    src.floats.resize(var->layout_len);
    for (uint32_t k = 0; k < var->layout_len; k++) {
      // Each int member draws its own sequence in layout order, so the members of a record are
      // independent.
      if (var->layout[k] == LAYOUT_INT) src.ints[k] = int_sequence(rng, options.generator, elements, options);
      if (var->layout[k] == LAYOUT_FLOAT) src.floats[k] = float_sequence(rng, options.generator, elements);
    }
    int64_t index = 0;
    put_array(text, var, src, dims, 0, index, rng);
  }
  text += '\n';
  return 0;
}

}  // namespace kx
