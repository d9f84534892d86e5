// kxls: the kx language server, speaking the Language Server Protocol on standard input and
// output. A document's diagnostics follow its edits once they settle (--debounce).
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cli.h"
#include "common/oom.h"
#include "lsp/jsonrpc.h"
#include "lsp/server.h"

namespace kx {
namespace {

void print_help(FILE* to, const char* program) {
  std::fprintf(to, "usage: %s [--stdio] [--debounce=MS] [--help] [--version]\n", program);
  std::fprintf(to, "The kx language server: speaks the Language Server Protocol on standard input and output.\n");
  std::fprintf(to, "options:\n");
  std::fprintf(to, "--stdio          talk over standard input and output (the only transport; accepted for clients that pass it)\n");
  std::fprintf(to, "--debounce=MS    compile a changed document once no message came for MS milliseconds (200)\n");
  std::fprintf(to, "--help           print this screen and exit\n");
  std::fprintf(to, "--version        print the version and exit\n");
  std::fflush(to);
}

// Writes every byte to standard output, retrying after a signal interrupts a write and continuing
// after partial writes. It returns false on an error or a zero-byte write, and run's loop takes
// that as the client being gone.
bool write_all(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Parses the options, then loops. It polls standard input with a timeout taken from the debounce
// window, feeds what it reads to the frame reader and the server, and compiles dirty documents
// once the input has been quiet for the window.
int run(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "kxls";
  const command_line_t cl{program, print_help};
  // The long options are numbered from LONG_OPTION so that they cannot collide with a short option
  // character.
  enum { OPT_VERSION = LONG_OPTION, OPT_STDIO, OPT_DEBOUNCE };
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, OPT_VERSION},
      {"stdio", no_argument, nullptr, OPT_STDIO},
      {"debounce", required_argument, nullptr, OPT_DEBOUNCE},
      {nullptr, 0, nullptr, 0},
  };
  int debounce = 200;
  // Resetting optind makes getopt_long scan from the start. With opterr at 0 it prints nothing
  // itself, and a leading ':' in the option string reports a missing argument as ':', which the
  // default case hands on.
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h': return help_status(cl);
      case OPT_VERSION: print_version(stdout, "kxls"); return 0;
      case OPT_STDIO: break;
      case OPT_DEBOUNCE: {
        char* end = nullptr;
        // The whole argument must be digits in 0..60000, so "", "5x" and "-1" are refused.
        long n = std::strtol(optarg, &end, 10);
        if (!*optarg || *end || n < 0 || n > 60000)
          return usage_error(cl, std::string("--debounce takes milliseconds from 0 to 60000, not ") + optarg);
        debounce = int(n);
        break;
      }
      default: return rejected_option_status(cl, argc, argv, c);
    }
  }
  if (optind < argc) return usage_error(cl, "kxls takes no file names: the client sends the documents");

  // With SIGPIPE ignored, a client that closes its end makes write fail with an error instead of
  // killing the process. write_all then returns false and the loop stops.
  signal(SIGPIPE, SIG_IGN);
  bool output_failed = false;
  // After the first failed write nothing more is sent, and output_failed ends the loop.
  lsp::server_t server([&](const lsp::json& m) {
    if (!output_failed)
      output_failed = !write_all(lsp::frame(m.dump(-1, ' ', false, lsp::json::error_handler_t::replace)));
  });
  lsp::frame_reader_t reader;
  using clock = std::chrono::steady_clock;
  clock::time_point last_message = clock::now();
  char buffer[65536];
  bool input_open = true;
  while (input_open && !server.exited() && !output_failed) {
    // With nothing dirty, poll blocks until input arrives. Otherwise it waits out the rest of the
    // window: with a debounce of 200 and 150 ms of quiet it waits 50 ms. Once the window has
    // passed, the timeout is 0.
    int timeout = -1;
    if (server.pending()) {
      auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - last_message).count();
      timeout = quiet >= debounce ? 0 : int(debounce - quiet);
    }
    pollfd p{0, POLLIN, 0};
    // A timeout of 0 skips poll altogether, so the dirty documents are compiled without reading
    // more input first.
    int ready = timeout == 0 ? 0 : ::poll(&p, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      server.flush();
      continue;
    }
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      input_open = false;
      break;
    }
    reader.feed(buffer, size_t(n));
    std::string body;
    // Drains every complete frame that this read made available. A frame with a bad header gets a
    // parse-error reply and reading goes on. Draining stops as soon as exit has been received.
    for (int got; (got = reader.next(&body)) != 0 && !server.exited();) {
      if (got < 0)
        server.receive_unframed();
      else
        server.receive(body);
    }
    // Any bytes read restart the debounce window, even a partial frame, so compiling waits until
    // the client pauses.
    last_message = clock::now();
  }
  // The server's own status is used only after an exit notification. End of input or failed output
  // gives 1.
  return server.exited() ? server.exit_status() : 1;
}

}  // namespace
}  // namespace kx

int main(int argc, char** argv) {
  kx::install_out_of_memory_handler();
  return kx::run(argc, argv);
}
