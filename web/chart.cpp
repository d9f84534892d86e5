/*
 * Sorts a recorded run's steps into at most capacity bins of equal width, counted in steps. Each
 * bin keeps the most threads of any step in it, and the steps and work of each source line.
 * chart_add puts each step in the bin where its starting step count falls, and halves the bins by
 * merging neighbours whenever that count would pass capacity. chart_json then writes the whole
 * chart as JSON.
 */
#include "web/chart.h"

#include "common/debug.h"

namespace kx {

namespace {

// Halves the number of bins: each pair of neighbours becomes one bin twice as wide.
void merge_pairs(chart_t& chart) {
  // (n+1)/2 keeps an odd last bin alone: 5 bins become 3.
  std::vector<chart_bin_t> merged((chart.bins.size() + 1) / 2);
  for (size_t i = 0; i < chart.bins.size(); i++) {
    chart_bin_t& to = merged[i / 2];
    const chart_bin_t& from = chart.bins[i];
    // A merged bin keeps the larger peak, not the sum, because a peak is the thread count of one
    // step.
    if (from.peak > to.peak) to.peak = from.peak;
    for (const chart_part_t& p : from.parts) {
      bool found = false;
      for (chart_part_t& q : to.parts)
        if (q.line == p.line) {
          q.steps += p.steps;
          q.work += p.work;
          found = true;
          break;
        }
      if (!found) to.parts.push_back(p);
    }
  }
  chart.bins.swap(merged);
  chart.width *= 2;
}

int32_t line_index(chart_t& chart, const virtual_machine_t* vm, int32_t pc) {
  // line_at caches each code address's line index, with -1 meaning not looked up yet; an address
  // outside the code is looked up on every call.
  if (pc >= 0 && size_t(pc) < chart.line_at.size() && chart.line_at[size_t(pc)] >= 0)
    return chart.line_at[size_t(pc)];
  source_position_t at{"?", 0, 0};
  if (!vm->debug || !debug_position(vm->debug, uint32_t(pc), &at)) at = source_position_t{"?", 0, 0};
  int32_t index = -1;
  for (size_t i = 0; i < chart.lines.size(); i++)
    if (chart.lines[i].line == at.line && chart.lines[i].file == at.file) {
      index = int32_t(i);
      break;
    }
  if (index < 0) {
    index = int32_t(chart.lines.size());
    chart.lines.push_back(chart_line_t{at.file, at.line});
  }
  if (pc >= 0 && size_t(pc) < chart.line_at.size()) chart.line_at[size_t(pc)] = index;
  return index;
}

}  // namespace

void chart_init(chart_t& chart, const virtual_machine_t* vm, size_t capacity) {
  chart = chart_t{};
  chart.capacity = capacity > 0 ? capacity : 1;
  chart.line_at.assign(vm->code_size > 0 ? size_t(vm->code_size) : 0, -1);
}

void chart_add(chart_t& chart, const virtual_machine_t* vm, int32_t pc, int64_t dt, int64_t dw) {
  const int32_t line = line_index(chart, vm, pc);
  while (chart.steps / chart.width >= int64_t(chart.capacity)) merge_pairs(chart);
  const size_t b = size_t(chart.steps / chart.width);
  if (chart.bins.size() <= b) chart.bins.resize(b + 1);
  chart_bin_t& bin = chart.bins[b];
  // The step's threads are its work over its time, rounded up: dw 10 over dt 3 gives 4.
  const int64_t threads = dt > 0 ? (dw + dt - 1) / dt : dw;
  if (threads > bin.peak) bin.peak = threads;
  chart.steps += dt;
  // The same line runs many steps in a row: look at the newest part first.
  for (size_t i = bin.parts.size(); i-- > 0;)
    if (bin.parts[i].line == line) {
      bin.parts[i].steps += dt;
      bin.parts[i].work += dw;
      return;
    }
  bin.parts.push_back(chart_part_t{line, dt, dw});
}

nlohmann::json chart_json(const chart_t& chart) {
  nlohmann::json lines = nlohmann::json::array();
  for (const chart_line_t& l : chart.lines) lines.push_back({l.file, l.line});
  nlohmann::json bins = nlohmann::json::array();
  for (const chart_bin_t& b : chart.bins) {
    nlohmann::json parts = nlohmann::json::array();
    for (const chart_part_t& p : b.parts) parts.push_back({p.line, p.steps, p.work});
    bins.push_back({{"peak", b.peak}, {"parts", parts}});
  }
  return {{"width", chart.width}, {"steps", chart.steps}, {"lines", lines}, {"bins", bins}};
}

}  // namespace kx
