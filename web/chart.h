// The step chart of a recorded run: for every step of the machine (T), the threads that were
// active and the source line of the instruction they ran, kept in a bounded number of bins.
// While the run fits, a bin is one step; a longer run doubles the steps per bin and merges
// neighbouring bins, so that a run of any length takes the same room.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vm/vm.h"

namespace kx {

// What one source line did within one bin.
struct chart_part_t {
  int32_t line;   // index into chart_t::lines
  int64_t steps;  // steps (T) spent at the line
  int64_t work;   // thread-steps (W) spent at the line
};

struct chart_bin_t {
  std::vector<chart_part_t> parts;  // by first appearance in the bin
  int64_t peak = 0;                 // the most threads active in one step of the bin
};

struct chart_line_t {
  std::string file;  // "?" where the debug section does not tell
  uint32_t line;     // 0 where it does not tell
};

struct chart_t {
  size_t capacity = 1;   // bins at most
  int64_t width = 1;     // steps per bin
  int64_t steps = 0;     // steps recorded
  std::vector<chart_bin_t> bins;
  std::vector<chart_line_t> lines;
  std::vector<int32_t> line_at;  // per code address: index into lines, -1 not yet known
};

// Empties the chart for a run of vm kept in at most capacity bins (1 at least).
void chart_init(chart_t& chart, const virtual_machine_t* vm, size_t capacity);
// Records the instruction at code address pc, which took dt steps and dw work. A step that
// takes several units of time is counted in the bin where it began.
void chart_add(chart_t& chart, const virtual_machine_t* vm, int32_t pc, int64_t dt, int64_t dw);
// {"width", "steps", "lines": [[file, line], ...], "bins": [{"peak", "parts": [[line, steps,
// work], ...]}, ...]}.
nlohmann::json chart_json(const chart_t& chart);

}  // namespace kx
