// The task file reader (TOML, read with toml++). Every fault names the line it is on.
#include "grade/task.h"

#include <toml++/toml.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "analysis/fit.h"
#include "common/binary.h"
#include "grade/files.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// A fault at a node of the task file, carried out of the reader as its message.
struct task_fault_t {
  // One-based line of the offending node as toml++ reports it; 0 marks a fault of the whole task,
  // and load_task then leaves the ":line" part out of the message.
  int line;
  std::string message;
};

// toml++ keeps each node's source region; only the line of its start is used.
int line_of(const toml::node& n) { return int(n.source().begin.line); }

// Thrown rather than returned, so a fault aborts the whole read; load_task alone catches it. Being
// [[noreturn]] lets each caller carry on as if its check had passed.
[[noreturn]] void fault(const toml::node& n, const std::string& message) { throw task_fault_t{line_of(n), message}; }

// A fault of the whole task (a key of the top table missing): no line to name.
[[noreturn]] void task_fault(const std::string& message) { throw task_fault_t{0, message}; }

// Only the exact string "none" counts; any other string goes on to the number checks and fails
// there.
bool is_none(const toml::node& n) { return n.is_string() && *n.value<std::string>() == "none"; }

// Every key of t must be one of keys.
void only_keys(const toml::table& t, const std::set<std::string>& keys, const std::string& where) {
  // The first unknown key in table order stops the read; 'where' names the table, and an empty
  // 'where' (the top table) drops the " in ..." part.
  for (auto&& [k, v] : t)
    if (!keys.count(std::string(k.str())))
      fault(v, "unknown key '" + std::string(k.str()) + "'" + (where.empty() ? "" : " in " + where));
}

std::string text_of(const toml::node& n, const std::string& key) {
  // The type is checked first, so the optional returned by value<std::string>() is always engaged
  // when dereferenced.
  if (!n.is_string()) fault(n, "'" + key + "' must be a string");
  return std::string(*n.value<std::string>());
}

int64_t count_of(const toml::node& n, const std::string& key) {
  // is_integer is false for TOML floats, so 3.0 is rejected just as -1 is.
  if (!n.is_integer() || *n.value<int64_t>() < 0) fault(n, "'" + key + "' must be an integer >= 0");
  return *n.value<int64_t>();
}

double number_of(const toml::node& n, const std::string& key) {
  // is_number admits integers and floats, and value<double>() converts an integer; the next check
  // also rejects the inf and nan that TOML allows.
  if (!n.is_number()) fault(n, "'" + key + "' must be a number");
  double v = *n.value<double>();
  if (!std::isfinite(v) || v < 0) fault(n, "'" + key + "' must be a number >= 0");
  return v;
}

// A byte count: an integer, or a string with a K, M or G suffix ("256M").
int64_t bytes_of(const toml::node& n, const std::string& key) {
  // Plain integers go through count_of, so a negative one fails with the count message rather than
  // the byte-count one.
  if (n.is_integer()) return count_of(n, key);
  if (n.is_string()) {
    std::string s = *n.value<std::string>();
    size_t used = 0;
    // Starting at -1 means a string stoll cannot read (empty, no leading digits, out of range)
    // stays negative and reaches the final fault.
    long long v = -1;
    try {
      v = std::stoll(s, &used);
    } catch (...) {
    }
    // The unit is everything after the digits: "256M" gives used 3 and unit "M"; "256MB", "256m"
    // or "256 M" give a unit outside the list and shift -1.
    std::string unit = s.substr(used);
    int shift = unit == "" ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    // The bound keeps the shifted value below 2^62: "3G" gives shift 30, 3 < 2^32, result 3 << 30
    // = 3221225472; "-5M" reads v = -5 and fails.
    if (v >= 0 && shift >= 0 && v < (int64_t(1) << (62 - shift))) return int64_t(v) << shift;
  }
  // Also reached for floats, booleans and tables, which are neither integer nor string.
  fault(n, "'" + key + "' must be a byte count (an integer, or a string such as \"256M\")");
}

// name relative to the task's folder, made absolute and normalised.
std::string absolute_in(const task_t& task, const std::string& name) {
  // lexically_normal folds "." and ".." textually without touching the filesystem; absolute names
  // are kept apart from that normalising.
  return fs::path(name).is_absolute() ? fs::path(name).lexically_normal().string()
                                      : (fs::path(task.dir) / name).lexically_normal().string();
}

// A file of the task (a test's input or output): a regular file inside the task's folder,
// read as a submission's files are.
std::string read_text(const toml::node& n, const task_t& task, const std::string& name) {
  // The path is checked against the task folder as real_folder gives it; being outside it or not a
  // regular file gets one message naming the file as written, and any other failed read names the
  // absolute path.
  std::string path = absolute_in(task, name), text;
  int r = read_inside(path, {real_folder(task.dir)}, 0, text);
  if (r == READ_OUTSIDE || r == READ_NOT_REGULAR) fault(n, name + ": not a regular file inside the task's folder");
  if (r != READ_OK) fault(n, "cannot read file " + path);
  return text;
}

int class_of(const toml::node& n, const std::string& key) {
  std::string name = text_of(n, key);
  // "O(n log n)" becomes "n log n"; the size > 3 test leaves "O()" untouched, so it is looked up
  // whole and fails as unknown.
  if (name.size() > 3 && name.compare(0, 2, "O(") == 0 && name.back() == ')') name = name.substr(2, name.size() - 3);
  int code = growth_class_code(name);
  // The message quotes the text as written, re-read from the node, not the stripped name.
  if (code < 0) fault(n, "unknown growth class '" + text_of(n, key) + "'");
  return code;
}

cost_bound_t bound_of(const toml::node& n, const std::string& key) {
  const toml::table* t = n.as_table();
  if (!t) fault(n, "'" + key + "' must be a table {per = ..., plus = ..., up_to = ...}");
  only_keys(*t, {"per", "plus", "up_to"}, key);
  cost_bound_t b;
  // A bound counts as given once its table is present; per and plus default to 0.
  b.set = true;
  if (auto v = t->get("per")) b.per = number_of(*v, "per");
  if (auto v = t->get("plus")) b.plus = number_of(*v, "plus");
  // up_to is the only required key; its absence is reported at the bound's table.
  if (auto v = t->get("up_to")) b.up_to = count_of(*v, "up_to");
  else fault(n, "'" + key + "' needs 'up_to'");
  return b;
}

// index is the test's position in the [[test]] array; an unnamed test is called by it, counted
// from 1, so the third unnamed test is "3".
void read_test(const toml::table& t, task_t& task, size_t index) {
  only_keys(t, {"name", "input", "input_file", "output", "output_file", "tolerance", "checker"}, "a test");
  grade_test_t test;
  test.line = line_of(t);
  test.name = t.get("name") ? text_of(*t.get("name"), "name") : std::to_string(index + 1);
  // Both pairs are checked before either key is read, so a test that has both fails at the test
  // table and not at a key.
  if (t.get("input") && t.get("input_file")) fault(t, "a test has 'input' or 'input_file', not both");
  if (auto v = t.get("input")) test.input = text_of(*v, "input");
  else if (auto f = t.get("input_file")) test.input = read_text(*f, task, text_of(*f, "input_file"));
  else fault(t, "test '" + test.name + "' has no 'input' or 'input_file'");
  if (t.get("output") && t.get("output_file")) fault(t, "a test has 'output' or 'output_file', not both");
  // An output is optional: without one, has_expected stays false and the test relies on a checker
  // or the task's reference.
  if (auto v = t.get("output")) {
    test.expected = text_of(*v, "output");
    test.has_expected = true;
  } else if (auto f = t.get("output_file")) {
    test.expected = read_text(*f, task, text_of(*f, "output_file"));
    test.has_expected = true;
  }
  // Absent, tolerance keeps the header's -1, meaning exact comparison; number_of keeps any given
  // value >= 0.
  if (auto v = t.get("tolerance")) test.tolerance = number_of(*v, "tolerance");
  if (auto v = t.get("checker")) {
    // Checker names resolve against the task's folder; only being a regular file is checked.
    test.checker = absolute_in(task, text_of(*v, "checker"));
    if (!fs::is_regular_file(test.checker)) fault(*v, "no checker program " + test.checker);
  }
  // The reference must already be set when tests are read, which is why read_task reads
  // 'reference' before 'test'.
  if (!test.has_expected && test.checker.empty() && task.reference.empty())
    fault(t, "test '" + test.name + "' has no expected output, checker or task reference");
  task.tests.push_back(test);
}

void read_cost(const toml::table& t, task_t& task) {
  only_keys(t, {"work", "time", "sizes", "generator", "lo", "hi", "seed", "shape", "work_bound", "time_bound", "runs", "extend"},
            "[cost]");
  task.has_cost = true;
  if (auto v = t.get("work")) task.work_class = class_of(*v, "work");
  if (auto v = t.get("time")) task.time_class = class_of(*v, "time");
  if (auto v = t.get("work_bound")) task.work_bound = bound_of(*v, "work_bound");
  if (auto v = t.get("time_bound")) task.time_bound = bound_of(*v, "time_bound");
  // Checked after all four keys are read, so the order of keys in [cost] does not matter.
  if (task.work_bound.set && task.work_class < 0) fault(*t.get("work_bound"), "'work_bound' needs 'work'");
  if (task.time_bound.set && task.time_class < 0) fault(*t.get("time_bound"), "'time_bound' needs 'time'");
  const toml::node* sizes = t.get("sizes");
  // With 'sizes' missing, the fault points at the [cost] table itself.
  if (!sizes || !sizes->is_array()) fault(sizes ? *sizes : t, "[cost] needs 'sizes', an array of at least 3 sizes");
  for (auto&& s : *sizes->as_array()) {
    int64_t n = count_of(s, "sizes");
    // Sizes must rise strictly from at least 1: [1, 2, 2] fails at its third entry, and [0, 4, 8]
    // at its first.
    if (n < 1 || (!task.sizes.empty() && n <= task.sizes.back())) fault(s, "'sizes' must ascend from 1");
    task.sizes.push_back(n);
  }
  // Reported at the array, since every entry read was valid.
  if (task.sizes.size() < 3) fault(*sizes, "'sizes' needs at least 3 sizes to fit a class");
  if (auto v = t.get("generator")) {
    task.inputs.generator = generator_code(text_of(*v, "generator").c_str());
    if (task.inputs.generator < 0) fault(*v, "unknown generator '" + text_of(*v, "generator") + "'");
  }
  if (auto v = t.get("lo")) task.inputs.lo = int32_t(count_of(*v, "lo"));
  if (auto v = t.get("hi")) task.inputs.hi = int32_t(count_of(*v, "hi"));
  // If only one of lo and hi is given, it is compared with the other's default from
  // input_options_t.
  if (task.inputs.lo > task.inputs.hi) fault(t, "'lo' is above 'hi'");
  if (auto v = t.get("seed")) task.inputs.seed = uint64_t(count_of(*v, "seed"));
  if (auto v = t.get("runs")) {
    int64_t runs = count_of(*v, "runs");
    // count_of already rejects negatives, so only the range 1..100 is left to check here.
    if (runs < 1 || runs > 100) fault(*v, "'runs' must be from 1 to 100");
    task.runs = int(runs);
  }
  if (auto v = t.get("extend")) {
    int64_t extend = count_of(*v, "extend");
    if (extend > 20) fault(*v, "'extend' must be from 0 to 20");
    task.extend = int(extend);
  }
  if (auto v = t.get("shape")) {
    if (!v->is_array()) fault(*v, "'shape' must be an array");
    for (auto&& s : *v->as_array()) {
      // "n" is stored as 0 and a positive count as itself; 0, negatives, floats and other strings
      // all fail.
      if (s.is_string() && *s.value<std::string>() == "n") task.inputs.shape.push_back(0);
      else if (s.is_integer() && *s.value<int64_t>() > 0) task.inputs.shape.push_back(*s.value<int64_t>());
      else fault(s, "a 'shape' entry is \"n\" or a positive count");
    }
  }
  // Checked last, so faults in individual keys are reported first.
  if (task.work_class < 0 && task.time_class < 0) fault(t, "[cost] needs 'work' or 'time'");
}

// [limits]: each key raises or lowers one default; 0 or "none" lifts it.
void read_limits(const toml::table& t, grade_limits_t& limits) {
  // Keys left out keep grade_limits_t's defaults; only the keys given change a limit.
  only_keys(t, {"steps", "work", "memory", "seconds", "wall_seconds", "output", "source"}, "[limits]");
  auto count = [&](const char* key, int64_t& to) {
    // "none" stores 0, which grade_limits_t treats as no limit; writing 0 itself does the same.
    if (auto s = t.get(key)) to = is_none(*s) ? 0 : count_of(*s, key);
  };
  auto bytes = [&](const char* key, int64_t& to) {
    if (auto s = t.get(key)) to = is_none(*s) ? 0 : bytes_of(*s, key);
  };
  auto seconds = [&](const char* key, double& to) {
    // number_of accepts integers too, so seconds = 5 and seconds = 5.0 are alike.
    if (auto s = t.get(key)) to = is_none(*s) ? 0 : number_of(*s, key);
  };
  count("steps", limits.steps);
  count("work", limits.work);
  bytes("memory", limits.memory);
  seconds("seconds", limits.seconds);
  seconds("wall_seconds", limits.wall_seconds);
  bytes("output", limits.output);
  bytes("source", limits.source);
}

void read_task(const toml::table& root, task_t& task) {
  // The top table holds the [task] keys directly, so "where" is empty.
  only_keys(root, {"name", "source", "include", "mode", "reference", "limits", "test", "cost"}, "");
  if (auto v = root.get("name")) task.name = text_of(*v, "name");
  const toml::node* source = root.get("source");
  if (!source) task_fault("no 'source' in [task] (the file a submission holds)");
  task.source = text_of(*source, "source");
  // A bare file name is required: "" and "dir/sum.kx" both fail.
  if (task.source.empty() || task.source.find('/') != std::string::npos) fault(*source, "'source' must be a file name");
  if (auto v = root.get("include")) {
    if (!v->is_array()) fault(*v, "'include' must be an array of folders");
    // Each entry is resolved against the task folder; a non-string entry fails at that entry.
    for (auto&& d : *v->as_array()) task.include_dirs.push_back(absolute_in(task, text_of(d, "include")));
  }
  const toml::node* mode = root.get("mode");
  if (!mode) task_fault("no 'mode' in [task]");
  std::string m = text_of(*mode, "mode");
  // Matching is exact and case-sensitive; 0 is the "unknown" marker because the MODE_ constants
  // are tested as nonzero.
  task.mode = m == "EREW" ? MODE_EREW : m == "CREW" ? MODE_CREW : m == "cCRCW" ? MODE_CCRCW : 0;
  if (!task.mode) fault(*mode, "unknown mode '" + m + "' (EREW, CREW or cCRCW)");
  // Read before [[test]] so read_test can accept tests whose only judge is the reference.
  if (auto v = root.get("reference")) {
    task.reference = absolute_in(task, text_of(*v, "reference"));
    if (!fs::is_regular_file(task.reference)) fault(*v, "no reference program " + task.reference);
  }
  if (auto v = root.get("limits")) {
    const toml::table* t = v->as_table();
    if (!t) fault(*v, "'limits' must be a table");
    read_limits(*t, task.limits);
  }
  if (auto v = root.get("test")) {
    const toml::array* tests = v->as_array();
    // [[test]] tables form an array of tables; test = "x" or a single [test] table fails here or
    // at the entry.
    if (!tests) fault(*v, "tests are written as [[test]] tables");
    for (size_t i = 0; i < tests->size(); ++i) {
      const toml::table* t = (*tests)[i].as_table();
      if (!t) fault((*tests)[i], "tests are written as [[test]] tables");
      read_test(*t, task, i);
    }
  }
  if (auto v = root.get("cost")) {
    if (!v->as_table()) fault(*v, "'cost' must be a table");
    read_cost(*v->as_table(), task);
  }
  // A task needs at least one way to grade: fixed tests, a cost fit, or both.
  if (task.tests.empty() && !task.has_cost) task_fault("the task has no [[test]] and no [cost]");
  // The default name is the file's stem: "tasks/sum.toml" gives "sum".
  if (task.name.empty()) task.name = fs::path(task.file).stem().string();
}

}  // namespace

int load_task(const std::string& path, task_t& task, std::string& error) {
  // The task is reset first, so nothing from an earlier load survives into this one.
  task = task_t{};
  task.file = path;
  std::error_code ec;
  // The error_code overload of fs::absolute does not throw; dir is the task file's parent folder,
  // normalised.
  task.dir = fs::absolute(fs::path(path), ec).parent_path().lexically_normal().string();
  try {
    toml::table root = toml::parse_file(path);
    read_task(root, task);
  } catch (const toml::parse_error& e) {
    // toml++ parse errors carry their own source line, giving the same "file:line: message" form
    // as task faults.
    error = path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return -1;
  } catch (const task_fault_t& f) {
    error = path + (f.line > 0 ? ":" + std::to_string(f.line) : std::string()) + ": " + f.message;
    return -1;
  } catch (const std::exception& e) {
    // Other standard exceptions, such as those from filesystem calls, are reported with no line.
    error = path + ": " + e.what();
    return -1;
  }
  return 0;
}

}  // namespace kx
