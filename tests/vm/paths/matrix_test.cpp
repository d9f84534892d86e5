// The fast paths against the general step, over a matrix generated from the machine's own
// list of pass kinds: every kind of group pass (and the one-thread loop, with one thread) ×
// the three memory modes × operand values at their edges (0, -1, 1, INT_MIN, INT_MAX, and
// so divisions by 0 and by -1) × where the variable lives (the thread's own memory, an
// enclosing pardo's, the main thread's; array elements on the heap) × thread counts 1, 2,
// 3, 64 and 1000 × operand stacks with room, with room for one cell and with none. Each
// program runs both ways and must end alike (both_ways.h). This test binary is built with
// the pass counters, and checks that each row reaches its kind and that every kind completes
// passes.
#include <gtest/gtest.h>

#include <climits>
#include <algorithm>
#include <string>
#include <vector>

#include "common/binary.h"
#include "common/opcodes.h"
#include "tests/support/assembler.h"
#include "tests/vm/paths/both_ways.h"

namespace kx::test {
namespace {

// ---- the programs ----
//
// Memory of the main thread: A's descriptor (heap offset 0, 1 dimension of 3 ints) at 0,
// M's (heap offset 12, 3 x 3 ints) at 12, the variables G at 28 and G2 at 32. Both arrays are
// as long as the largest edge value, so that it indexes just past their end.
// The main thread starts P outer threads (their index at 36), each keeping a value in its own
// variable at 40 and 44, and each of them Q leaves (index at 48), whose own variables are X at
// 52, Y at 56 and Z at 60. The leaves run the sequence under test. The values are chosen by
// arithmetic on each thread's own index, never by reading a shared table: under EREW a table
// read by two threads at once would stop the run before the sequence.
constexpr int32_t kValues[] = {0, -1, 1, INT_MIN, INT_MAX, 3};  // the edge values
constexpr int32_t kTame[] = {1, 2};  // values that fail nowhere: indices in range, divisors not 0
constexpr int kSize = 3;              // each dimension of A and M
constexpr int kPairs = 36;             // pairs of edge values

enum where { OWN, PARENT, ROOT };
const char* const kWhere[] = {"own", "parent", "root"};

// A sequence that one kind of pass runs, as assembler text: $X is the variable under test
// (where it lives varies), $W the leaf's own Y, $Z the leaf's own Z, $C a constant, $OP a
// family's operation; "|" separates the instructions that set it up from the sequence. pre is
// the cells the setup leaves on the operand stack.
struct row {
  const char* kind;  // the pass kind's name (families: without the operation)
  const char* code;
  int pre;
};

const std::string kIndex1 = "PUSHC 0\nS2A\nIDX 1\nPUSHC 4\nMULT_INT\nA2S\nPOPA\nLDD\nADD_INT\n";
const std::string kIndex2 = "PUSHC 12\nS2A\nIDX 2\nPUSHC 4\nMULT_INT\nA2S\nPOPA\nLDD\nADD_INT\n";

const std::vector<row>& rows() {
  static const std::vector<row> table = [] {
    static std::vector<std::string> keep;  // the texts the rows point to
    auto text = [](std::string s) { return keep.emplace_back(std::move(s)).c_str(); };
    keep.reserve(64);
    return std::vector<row>{
        {"PUSHC_LDC", "PUSHC $X\nLDC\n", 0},
        {"PUSHC_LDC", "PUSHC $X\nLDD\n", 0},
        {"PUSHC_STC", "PUSHC $W\nLDC\n|PUSHC $X\nSTC\n", 1},
        {"INDEX", text("PUSHC $X\nLDC\n|" + kIndex1), 1},
        {"INDEX_LOAD", text("PUSHC $X\nLDC\n|" + kIndex1 + "LDCH\n"), 1},
        {"S2A_POP", "PUSHC $X\nLDC\n|S2A\nPOP\n", 1},
        {"A2S_POPA", "PUSHC $X\nLDC\n|S2A\nPOP\n|A2S\nPOPA\n", 0},
        {"INDEXES", text("PUSHC $W\nLDC\n|PUSHC $X\nLDC\n|" + kIndex2), 2},
        {"INDEXES_LOAD", text("PUSHC $W\nLDC\n|PUSHC $X\nLDC\n|" + kIndex2 + "LDCH\n"), 2},
        {"UPDATE_", "PUSHC $W\nLDC\n|PUSHC $X\nS2A\nLDC\n$OP\nA2S\nPOPA\nSTC\n", 1},
        {"ASSIGN_", "PUSHC $W\nLDC\n|PUSHC $X\nLDC\n$OP\nPUSHC $Z\nSTC\n", 1},
        {"PUSHC_LDC_2", "PUSHC $X\nLDC\nPUSHC $W\nLDC\n", 0},
        {"VAR_TO_A", "PUSHC $X\nLDC\nS2A\nPOP\n", 0},
        {"INDEXES_FROM_A", text("PUSHC $W\nLDC\nS2A\nPOP\n|PUSHC $X\nLDC\nS2A\nPOP\n|A2S\nPOPA\nA2S\nPOPA\n" + kIndex2), 0},
        {"INDEXES_FROM_A_LOAD",
         text("PUSHC $W\nLDC\nS2A\nPOP\n|PUSHC $X\nLDC\nS2A\nPOP\n|A2S\nPOPA\nA2S\nPOPA\n" + kIndex2 + "LDCH\n"), 0},
        {"VAR_INDEX", text("PUSHC $X\nLDC\n" + kIndex1), 0},
        {"VAR_INDEX_LOAD", text("PUSHC $X\nLDC\n" + kIndex1 + "LDCH\n"), 0},
        {"VAR_INDEX_STORE", text("PUSHC $X\nLDC\n" + kIndex1 + "LDCH\nPUSHC $Z\nSTC\n"), 0},
        {"VARS_INDEX", text("PUSHC $W\nLDC\nPUSHC $X\nLDC\n" + kIndex1), 0},
        {"VARS_INDEX_LOAD", text("PUSHC $W\nLDC\nPUSHC $X\nLDC\n" + kIndex1 + "LDCH\n"), 0},
        {"CONST_", "PUSHC $X\nLDC\nPUSHC $C\n$OP\n", 0},
        {"VAR_", "PUSHC $W\nLDC\n|PUSHC $X\nLDC\n$OP\n", 1},
        {"VARS_", "PUSHC $X\nLDC\nPUSHC $W\nLDC\n$OP\n", 0},
        {"PUSHC_", "PUSHC $W\nLDC\n|PUSHC $C\n$OP\n", 1},
    };
  }();
  return table;
}

// The row of a kind, by its name and operation.
const row* row_of(int kind) {
  const std::string name = pass_kind_name(kind);
  const int op = pass_kind_op(kind);
  for (const row& r : rows()) {
    std::string full = r.kind;
    if (full.back() == '_') {
      if (op < 0) continue;
      full += instr_name(op);
    }
    // (compound assignments and assignments name their operation without its "_INT")
    if (full == name || (full.ends_with("_INT") && full.substr(0, full.size() - 4) == name)) return &r;
  }
  return nullptr;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

struct config {
  int kind;          // the pass kind (for a family, with its operation)
  const char* code;  // its row's text
  int pre;
  unsigned char mode;
  where at;
  int threads;  // leaves: P outer threads of Q leaves each
  int cells;    // cells on each leaf's operand stack where the sequence begins
  bool tame;    // values from kTame, else from kValues
  int shift;    // which pairs of values the leaves take
};

// The outer threads and leaves of each count: siblings that share their parent's variables,
// and (from 64 up) leaves of different parents in one pass.
void shape_of(int threads, int* outer, int* leaves) {
  *outer = threads >= 64 ? (threads == 64 ? 2 : 8) : 1;
  *leaves = threads / *outer;
}

// Pushes values[q], where q is on top of the stack, with cell t of the thread's own memory as
// scratch: the sum over k of (q == k) * values[k].
std::string value_at(const int32_t* values, int m, int t) {
  std::string code = "PUSHC " + std::to_string(t) + "\nSTC\nPUSHB 0\n";
  for (int k = 0; k < m; k++)
    code += "PUSHC " + std::to_string(k) + "\nPUSHC " + std::to_string(t) + "\nLDC\nEQ_INT\nPUSHC " +
            std::to_string(values[k]) + "\nMULT_INT\nADD_INT\n";
  return code;
}

// Pushes the first (part 0) or the second value (part 1) of the pair (leaf index * 5 + shift)
// % m^2 (so from m^2 leaves up, every pair of values meets).
std::string leaf_value(const int32_t* values, int m, int part, int shift) {
  const std::string pair = "PUSHC " + std::to_string(m * m) + "\nPUSHC 48\nLDC\nPUSHC 5\nMULT_INT\nPUSHC " +
                           std::to_string(shift) + "\nADD_INT\nMOD_INT\n";
  return pair + "PUSHC " + std::to_string(m) + "\nSWS\n" + (part == 0 ? "MOD_INT\n" : "DIV_INT\n") +
         value_at(values, m, 60);
}

std::string program(const config& c) {
  const int32_t* values = c.tame ? kTame : kValues;
  const int m = c.tame ? int(std::size(kTame)) : int(std::size(kValues));
  int outer, leaves;
  shape_of(c.threads, &outer, &leaves);
  std::string p = "PUSHC " + std::to_string(4 * (kSize + kSize * kSize)) + "\nALLOC\nPOP\n";
  for (int i = 0; i < kSize + kSize * kSize; i++)
    p += "PUSHC " + std::to_string(10 + i) + "\nPUSHC " + std::to_string(4 * i) + "\nSTCH\n";
  // the descriptors, and G, G2
  const int32_t cells[][2] = {{0, 0}, {1, 4}, {kSize, 8}, {4 * kSize, 12}, {2, 16}, {kSize, 20}, {kSize, 24}};
  for (const auto& cell : cells) p += "PUSHC " + std::to_string(cell[0]) + "\nPUSHC " + std::to_string(cell[1]) + "\nSTC\n";
  p += "PUSHC " + std::to_string(values[c.shift % m]) + "\nPUSHC 28\nSTC\n";
  p += "PUSHC " + std::to_string(values[(c.shift + 1) % m]) + "\nPUSHC 32\nSTC\n";
  // the outer threads: their values, by their index (44 their scratch cell until it takes its own)
  p += "PUSHC " + std::to_string(outer) + "\nPUSHC 36\nFORK\n";
  for (int part = 0; part < 2; part++)
    p += "PUSHC " + std::to_string(m) + "\nPUSHC 36\nLDC\nPUSHC " + std::to_string(c.shift + part) +
         "\nADD_INT\nMOD_INT\n" + value_at(values, m, 44) + "PUSHC " + std::to_string(40 + 4 * part) + "\nSTC\n";
  // the leaves: X and Y their pair of values, Z (their scratch cell) zero
  p += "PUSHC " + std::to_string(leaves) + "\nPUSHC 48\nFORK\n";
  p += leaf_value(values, m, 0, c.shift) + "PUSHC 52\nSTC\n" + leaf_value(values, m, 1, c.shift) +
       "PUSHC 56\nSTC\nPUSHB 0\nPUSHC 60\nSTC\n";
  for (int i = c.pre; i < c.cells; i++) p += "PUSHB 9\n";
  // the sequence, its parts apart (a jump to the next instruction begins no sequence)
  const char* const x_of[] = {"52", "40", "28"};
  std::string code = replace_all(c.code, "$X", x_of[c.at]);
  code = replace_all(code, "$W", "56");
  code = replace_all(code, "$Z", "60");
  code = replace_all(code, "$C", std::to_string(values[(c.shift + 2) % m]));  // (not tied to the leaves' values)
  if (pass_kind_op(c.kind) >= 0) code = replace_all(code, "$OP", instr_name(pass_kind_op(c.kind)));
  int label = 0;
  for (size_t at; (at = code.find('|')) != std::string::npos; label++) {
    const std::string l = "part" + std::to_string(label);
    code.replace(at, 1, "JMP @" + l + "\n" + l + ":\n");
  }
  // (code follows the end, as in compiled programs: the one-thread loop leaves the last five
  // bytes of the code to the general step)
  return p + code + "ENDVM\nPUSHC 0\nENDVM\n";
}

std::string describe(const config& c) {
  static const char* const modes[] = {"EREW", "CREW", "cCRCW"};
  return std::string(pass_kind_name(c.kind)) + " " + modes[c.mode - MODE_EREW] + " " + kWhere[c.at] + " threads " +
         std::to_string(c.threads) + " cells " + std::to_string(c.cells) + (c.tame ? " tame" : " edge") + " shift " +
         std::to_string(c.shift);
}

std::vector<int> all_shifts() {
  std::vector<int> v;
  for (int s = 0; s < kPairs; s++) v.push_back(s);
  return v;
}

// Every configuration of the matrix for one kind: thread counts from 2 up take the edge
// values spread over their leaves, and the tame ones so that passes complete; one thread and
// two take every pair of edge values by turns.
std::vector<config> configs_of(int kind, const row& r) {
  std::vector<config> out;
  for (unsigned char mode : {MODE_EREW, MODE_CREW, MODE_CCRCW})
    for (where at : {OWN, PARENT, ROOT})
      for (int threads : {1, 2, 3, 64, 1000})
        for (int cells : {0, 2, 3}) {
          if (cells > 0 && cells <= r.pre) continue;  // the same stack as with none added
          const int c = std::max(cells, r.pre);
          // (shifts 1 and 7: the first leaf's value is no zero, a later one's may be, so that
          // a pass stops part of the way through its threads)
          const std::vector<int> shifts = threads <= 2 ? all_shifts() : std::vector<int>{0, 1, 7};
          for (int shift : shifts)
            out.push_back({kind, r.code, r.pre, mode, at, threads, c, false, shift});
          out.push_back({kind, r.code, r.pre, mode, at, threads, c, true, 0});
        }
  return out;
}

// Runs a configuration both ways; adds the fast way's completed passes to *passes. Returns
// what went wrong (the configuration, the difference and the program), or nothing. (Standard
// output is captured meanwhile: failures are reported once it is given back.)
std::string check(const config& c, paths::captured_stdout* out, std::vector<uint64_t>* passes) {
  std::string error;
  const std::string text = program(c);
  binary_file f;
  f.mode = c.mode;
  f.data_size = 36;
  f.code = assemble(text, &error);
  if (!error.empty()) return describe(c) + ": " + error + "\n" + text;
  const bytes_t bytes = f.bytes();
  paths::way_limits limits;
  limits.steps = 1 << 20;
  const paths::end_state fast = paths::run_one_way(bytes.data(), uint32_t(bytes.size()), "", false, limits, out);
  const paths::end_state general = paths::run_one_way(bytes.data(), uint32_t(bytes.size()), "", true, limits, out);
  if (!fast.loaded) return describe(c) + ": the program did not load";
  const std::string difference = paths::first_difference(fast, general);
  if (!difference.empty()) return describe(c) + ": " + difference + "\n" + text;
#ifdef KX_PASS_COUNTERS
  for (size_t k = 0; k < passes->size(); k++) (*passes)[k] += fast.passes[k];
  for (uint64_t n : general.passes)
    if (n != 0) return describe(c) + ": the general step ran a group pass";
#else
  (void)passes;
#endif
  return "";
}

TEST(PathsMatrix, EveryKindHasARow) {
  ASSERT_GT(pass_kind_count(), 0);
  for (int k = 1; k <= pass_kind_count(); k++) EXPECT_NE(row_of(k), nullptr) << pass_kind_name(k);
}

// The programs set up what the rows rely on: the leaves' X and Y hold the pairs of values
// their index chooses, the outer threads' the values of theirs, and G the shift's.
TEST(PathsMatrix, ProgramsHoldTheirValues) {
  const int kind = pass_kind_named("PUSHC_LDC");
  ASSERT_NE(kind, 0);
  const config c{kind, "PUSHC $X\nLDC\n", 0, MODE_CREW, PARENT, 3, 0, false, 7};
  std::string error;
  binary_file f;
  f.mode = c.mode;
  f.data_size = 36;
  f.code = assemble(program(c), &error);
  ASSERT_EQ(error, "");
  const bytes_t bytes = f.bytes();
  const paths::end_state e = paths::run_one_way(bytes.data(), uint32_t(bytes.size()), "", true, {}, nullptr);
  ASSERT_EQ(e.result, EXEC_END);
  ASSERT_EQ(e.memories.size(), 3u);
  for (int j = 0; j < 3; j++) {
    const int p = (5 * j + 7) % kPairs;
    EXPECT_EQ(read_i32(e.memories[size_t(j)].data() + 4), kValues[p % 6]) << j;  // X at 52, the leaf's memory from 48
    EXPECT_EQ(read_i32(e.memories[size_t(j)].data() + 8), kValues[p / 6]) << j;
    EXPECT_EQ(read_i32(e.stacks[size_t(j)].data()), kValues[7 % 6]) << j;  // the parent's value at 40 (outer index 0)
    EXPECT_EQ(read_i32(e.memories[size_t(j)].data() + 12), 0) << j;         // Z
  }
}

class PathsMatrixKind : public testing::TestWithParam<int> {};

// Each kind's programs run both ways and end alike, and (with the counters) complete passes
// of the kind.
TEST_P(PathsMatrixKind, FastPathsEndAsTheGeneralStepDoes) {
  const int k = GetParam();
  const row* r = row_of(k);
  ASSERT_NE(r, nullptr) << pass_kind_name(k);
  std::vector<uint64_t> passes(size_t(pass_kind_count()) + 1);
  std::string failure;
  {
    paths::captured_stdout out;
    for (const config& c : configs_of(k, *r)) {
      failure = check(c, &out, &passes);
      if (!failure.empty()) break;  // the first program that ends otherwise is enough to look at
    }
  }
  ASSERT_EQ(failure, "");
#ifdef KX_PASS_COUNTERS
  EXPECT_GT(passes[size_t(k)], 0u) << pass_kind_name(k) << " never completed a pass";
  RecordProperty("passes", std::to_string(passes[size_t(k)]));
#endif
}

std::string kind_name(const testing::TestParamInfo<int>& info) { return pass_kind_name(info.param); }

INSTANTIATE_TEST_SUITE_P(Kinds, PathsMatrixKind, testing::Range(1, pass_kind_count() + 1), kind_name);

}  // namespace
}  // namespace kx::test
