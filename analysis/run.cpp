// Runs of a program in this process or in child processes.
#include "analysis/run.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>

#include "common/binary.h"
#include "common/errors.h"
#include "common/file.h"
#include "common/reader.h"
#include "common/writer.h"
#include "vm/diagnose.h"
#include "vm/exec.h"
#include "vm/io.h"

namespace kx {

namespace {

// The messages added to the error log since entry `from`, one per line.
std::string messages_since(int from) {
  std::string text;
  for (int i = from; i < errnum(); i++) {
    text += get_error_msg(i);
    text += '\n';
  }
  return text;
}

// ---- the result record a child sends to its parent ----

void put_i64(std::string& s, int64_t v) {
  // Eight bytes, least significant first, whatever the host's byte order.
  for (int i = 0; i < 8; i++) s += char(uint64_t(v) >> (8 * i) & 0xff);
}

void put_text(std::string& s, const std::string& t) {
  put_i64(s, int64_t(t.size()));
  s += t;
}

// The record is status, W, T, max_threads and time in whole microseconds, each as 8 bytes, then
// error and output, each as a length followed by its bytes. decode reads the same order.
std::string encode(const run_result_t& r) {
  std::string s;
  put_i64(s, r.status);
  put_i64(s, r.W);
  put_i64(s, r.T);
  put_i64(s, r.max_threads);
  int64_t micros = int64_t(r.seconds * 1e6);
  put_i64(s, micros);
  put_text(s, r.error);
  put_text(s, r.output);
  return s;
}

bool get_i64(const std::string& s, size_t& p, int64_t& v) {
  // Written so that neither subtraction can wrap when fewer than 8 bytes remain.
  if (s.size() < 8 || p > s.size() - 8) return false;
  uint64_t u = 0;
  for (int i = 0; i < 8; i++) u |= uint64_t(uint8_t(s[p + size_t(i)])) << (8 * i);
  p += 8;
  v = int64_t(u);
  return true;
}

bool get_text(const std::string& s, size_t& p, std::string& t) {
  int64_t len;
  // A negative length, or one longer than what is left, rejects the record rather than reading
  // past it.
  if (!get_i64(s, p, len) || len < 0 || uint64_t(len) > s.size() - p) return false;
  t.assign(s, p, size_t(len));
  p += size_t(len);
  return true;
}

// The record must be used up exactly, and its status must lie between RUN_OK and RUN_LIMIT. A
// short, long or garbled pipe read therefore counts as no result.
bool decode(const std::string& s, run_result_t& r) {
  size_t p = 0;
  int64_t status, micros;
  if (!get_i64(s, p, status) || !get_i64(s, p, r.W) || !get_i64(s, p, r.T) || !get_i64(s, p, r.max_threads) ||
      !get_i64(s, p, micros) || !get_text(s, p, r.error) || !get_text(s, p, r.output) || p != s.size())
    return false;
  if (status < RUN_OK || status > RUN_LIMIT) return false;
  r.status = int(status);
  r.seconds = double(micros) / 1e6;
  return true;
}

// A write interrupted by a signal is retried. Any other failure, or a write of nothing, gives up
// silently and leaves the record short, which the parent then treats as no result.
void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t k = ::write(fd, s.data() + done, s.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    done += size_t(k);
  }
}

// The child's end of the pipe, for the handler of a failed allocation.
int g_child_fd = -1;

// Installed as the new-handler in a child. On a failed allocation it sends a memory-limit record
// down the pipe and ends at once with _exit, so no destructor or exit handler runs in a process
// that is out of memory.
void out_of_memory() {
  run_result_t r;
  r.status = RUN_MEMORY_LIMIT;
  r.error = "out of memory\n";
  write_all(g_child_fd, encode(r));
  ::_exit(0);
}

// What happens in a child process: the run, its result down the pipe, and the end.
[[noreturn]] void child_main(const std::vector<unsigned char>& binary, run_job_t& job, const run_limits_t& limits,
                             bool want_output, int fd) {
  g_child_fd = fd;
  // The run's own writes to stdout and stderr are discarded, so that only the pipe carries
  // anything back to the parent.
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  register_error_handler(nullptr);
  // The address-space limit applies to this child only. Allocations past it fail, and
  // out_of_memory then reports them.
  if (limits.max_address_space > 0) {
    rlimit rl{rlim_t(limits.max_address_space), rlim_t(limits.max_address_space)};
    ::setrlimit(RLIMIT_AS, &rl);
  }
  std::set_new_handler(out_of_memory);
  run_result_t r;
  std::string input, error;
  // The input is made in the child, so that a failing or costly generator cannot harm the parent.
  if (job.make_input(input, error) != 0) {
    r.status = RUN_BAD_INPUT;
    r.error = error + "\n";
  } else {
    r = run_program(binary, input, limits, want_output);
  }
  write_all(fd, encode(r));
  ::_exit(0);
}

struct child_t {
  pid_t pid;
  int fd;
  size_t job;
  // Bytes read from the pipe so far, decoded once the child has ended.
  std::string data;
};

// The result of a child that has ended with the given wait status.
run_result_t child_result(const child_t& c, int wstatus, const run_limits_t& limits) {
  run_result_t r;
  // A result counts only when the child exited with 0 and sent a complete record.
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 && decode(c.data, r)) return r;
  r = run_result_t{};
  if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    // When an address-space limit was set, any killing signal is reported as the memory limit.
    r.status = limits.max_address_space > 0 ? RUN_MEMORY_LIMIT : RUN_CRASHED;
    r.error = std::string("the run's process was ended by signal ") + std::to_string(sig) + " (" +
              strsignal(sig) + ")\n";
  } else {
    r.status = RUN_CRASHED;
    r.error = "the run's process ended without a result\n";
  }
  return r;
}

}  // namespace

const char* run_status_name(int status) {
  switch (status) {
    case RUN_OK: return "ok";
    case RUN_BAD_BINARY: return "bad binary";
    case RUN_BAD_INPUT: return "bad input";
    case RUN_ERROR: return "error";
    case RUN_STEP_LIMIT: return "step limit";
    case RUN_CRASHED: return "crashed";
    case RUN_MEMORY_LIMIT: return "memory limit";
    case RUN_LIMIT: return "limit";
    default: return "?";
  }
}

namespace {

// The lines kxrun writes after an error's message.
std::string fault_context(virtual_machine_t* vm) {
  writer_t* context = writer_t_new(WRITER_BUFFER);
  describe_fault(context, vm);
  std::string text(context->buffer, size_t(context->length));
  writer_t_delete(context);
  return text;
}

}  // namespace

// Returns 0 or -1. error is set only for a file that cannot be opened or read.
int read_file_bytes(const char* name, std::vector<unsigned char>& bytes, std::string& error) {
  int r = read_whole_file(name, bytes);
  if (r == FILE_CANNOT_OPEN) error = std::string("cannot open file ") + name;
  if (r == FILE_CANNOT_READ) error = std::string("cannot read file ") + name;
  return r == FILE_OK ? 0 : -1;
}

virtual_machine_t* load_machine(const std::vector<unsigned char>& binary, std::string& error) {
  // The header tag and version are checked before the loader sees the bytes. The size must fit the
  // loader's 32-bit length.
  if (binary.size() < 2 || binary[0] != TAG_HEADER || binary[1] != BINARY_VERSION || binary.size() > UINT32_MAX) {
    error = "invalid input file";
    return nullptr;
  }
  // The log position marks where this load's messages start, so older entries stay out of the
  // error.
  int from = errnum();
  virtual_machine_t* vm = nullptr;
  int r = virtual_machine_load(binary.data(), uint32_t(binary.size()), &vm);
  if (r != LOAD_OK) {
    error = r == LOAD_TRUNCATED ? std::string("truncated binary file") : messages_since(from);
    while (!error.empty() && error.back() == '\n') error.pop_back();
    return nullptr;
  }
  return vm;
}

namespace {

run_result_t run_in_process(const std::vector<unsigned char>& binary, const std::string& input,
                            const run_limits_t& limits, bool want_output, int sort, profile_report_t* report) {
  run_result_t result;
  int from = errnum();
  virtual_machine_t* vm = load_machine(binary, result.error);
  if (!vm) {
    result.status = RUN_BAD_BINARY;
    result.error += '\n';
    return result;
  }
  std::string text = input;  // the reader walks a string of its own
  reader_t* in = reader_t_new(READER_STRING, text.data());
  int read = read_input(in, vm);
  reader_t_delete(in);
  if (read != 0) {
    result.status = RUN_BAD_INPUT;
    result.error = messages_since(from) + fault_context(vm);
    virtual_machine_t_delete(vm);
    return result;
  }

  vm->budget.max_steps = limits.max_steps;
  vm->budget.max_work = limits.max_work;
  vm->budget.max_memory = limits.max_memory;
  vm->budget.max_depth = limits.max_depth;
  vm->budget.max_output = limits.max_output;
  profile_t profile;
  if (report) profile_init(&profile, vm);
  auto start = std::chrono::steady_clock::now();
  // A step limit of -1, and no trace or breakpoints.
  const int r = report ? profile_execute(vm, &profile, -1, 0, 0) : execute(vm, -1, 0, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.W = vm->W;
  result.T = vm->T;
  // Counts the main thread plus the most forked threads alive at once.
  result.max_threads = 1 + vm->peak_forked;
  // The snapshot closes any calls and pardo bodies still open when a limit or error stopped the
  // run, so the report covers it.
  if (report) *report = profile_report(profile_snapshot(profile, vm), vm, sort);
  if (r == EXEC_LIMIT) {
    // The limits stop the run as they stop kxrun's, with the same messages.
    const int kind = vm->fault.kind;
    result.status = kind == FAULT_STEP_LIMIT ? RUN_STEP_LIMIT : kind == FAULT_MEMORY_LIMIT ? RUN_MEMORY_LIMIT : RUN_LIMIT;
    result.error = messages_since(from) + fault_context(vm);
  } else if (r != EXEC_END) {
    result.status = RUN_ERROR;
    result.error = messages_since(from) + fault_context(vm);
  } else if (want_output) {
    writer_t* w = writer_t_new(WRITER_BUFFER);
    for (uint32_t i = 0; i < vm->n_out; i++)
      if (int status = write_output(w, vm, i); status != 0) {
        // A limit hit while writing output, such as max_output, is reported as RUN_LIMIT. Any
        // other failure is RUN_ERROR.
        result.status = status == EXEC_LIMIT ? RUN_LIMIT : RUN_ERROR;
        break;
      }
    result.output.assign(w->buffer, size_t(w->length));
    writer_t_delete(w);
    if (result.status != RUN_OK) result.error = messages_since(from);
  }
  virtual_machine_t_delete(vm);
  return result;
}

}  // namespace

run_result_t run_program(const std::vector<unsigned char>& binary, const std::string& input, const run_limits_t& limits,
                         bool want_output) {
  return run_in_process(binary, input, limits, want_output, PROFILE_SORT_W, nullptr);
}

run_result_t run_program_profiled(const std::vector<unsigned char>& binary, const std::string& input,
                                  const run_limits_t& limits, bool want_output, int sort, profile_report_t* report) {
  return run_in_process(binary, input, limits, want_output, sort, report);
}

int run_isolated(const std::vector<unsigned char>& binary, std::vector<run_job_t>& jobs, const run_limits_t& limits,
                 int parallel, bool want_output, const std::function<void(size_t)>& done) {
  if (parallel < 1) parallel = 1;
  std::vector<child_t> running;
  size_t next = 0;
  int status = 0;
  std::fflush(nullptr);  // nothing buffered may be written twice
  while (next < jobs.size() || !running.empty()) {
    while (next < jobs.size() && int(running.size()) < parallel) {
      int fds[2];
      pid_t pid = -1;
      // If pipe fails, pid stays -1 and the job is handled as a failed fork.
      if (::pipe(fds) == 0) {
        pid = ::fork();
        if (pid < 0) {
          ::close(fds[0]);
          ::close(fds[1]);
        }
      }
      if (pid < 0) {
        // No process: this job and the ones not started cannot run.
        for (size_t j = next; j < jobs.size(); j++) {
          // Every job not yet started is marked crashed and reported through done. The children
          // already running are still collected.
          jobs[j].result = run_result_t{};
          jobs[j].result.status = RUN_CRASHED;
          jobs[j].result.error = std::string("cannot start a process: ") + std::strerror(errno) + "\n";
        }
        status = -1;
        for (size_t j = next; j < jobs.size(); j++) done(j);
        next = jobs.size();
        break;
      }
      // The child closes the read ends of the other children too. Otherwise their pipes would stay
      // open in this process and their parent would never see end of file.
      if (pid == 0) {
        ::close(fds[0]);
        for (const child_t& c : running) ::close(c.fd);
        child_main(binary, jobs[next], limits, want_output, fds[1]);
      }
      ::close(fds[1]);
      running.push_back(child_t{pid, fds[0], next, {}});
      next++;
    }
    if (running.empty()) break;

    std::vector<pollfd> polls;
    for (const child_t& c : running) polls.push_back(pollfd{c.fd, POLLIN, 0});
    // Blocks until some child's pipe is readable or closed. An interrupted poll just starts the
    // loop again.
    if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    // Walking backwards lets a finished child be erased without shifting the entries still to
    // visit.
    for (size_t k = running.size(); k-- > 0;) {
      if (polls[k].revents == 0) continue;
      child_t& c = running[k];
      char block[1 << 16];
      ssize_t got = ::read(c.fd, block, sizeof block);
      if (got > 0) {
        c.data.append(block, size_t(got));
        continue;
      }
      // An interrupted read is tried again on the next poll.
      if (got < 0 && errno == EINTR) continue;
      // End of the child's output: collect it.
      ::close(c.fd);
      int wstatus = 0;
      // Reaps the child after its pipe reaches end of file, retrying when a signal interrupts the
      // wait.
      while (::waitpid(c.pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      jobs[c.job].result = child_result(c, wstatus, limits);
      size_t job = c.job;
      running.erase(running.begin() + long(k));
      done(job);
    }
  }
  // -1 when a process could not be started or poll failed, else 0.
  return status;
}

}  // namespace kx
