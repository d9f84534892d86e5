// help is the command table: the specified first line, then every further command on a line
// of its own by group; help CMD explains each command of the table; the manual page and the
// guide list every one of them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debugger/debugger.h"
#include "tests/debugger/kxdb_process.h"

namespace kx::test {
namespace {

std::string read_source_file(const std::string& name) {
  std::ifstream in(std::string(KX_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A batch session of the commands without a binary file; its standard output after the
// lines that say so.
process_result session(const std::vector<std::string>& commands) {
  std::vector<std::string> args = {"--color=never", "--batch"};
  for (const std::string& c : commands) args.insert(args.end(), {"-ex", c});
  args.push_back("nothing.bin");
  process_result r = run_process(kxdb_path(), args, "");
  const std::string no_file = "cannot open nothing.bin\nno file loaded\n";
  EXPECT_EQ(r.out.compare(0, no_file.size(), no_file), 0) << r.out;
  r.out.erase(0, no_file.size());
  return r;
}

TEST(KxdbHelp, ListsEveryCommandByGroup) {
  const std::string table =
      "available commands: quit, set input string, set input file, reload, input, run, continue, help, describe, "
      "thread list, variable list, set thread, print\n"
      "running:\n"
      "  step                       run to the next source line, entering calls\n"
      "  next                       run to the next source line, over calls\n"
      "  stepi                      execute one machine step\n"
      "  finish                     run until the function returns; show the value\n"
      "  until LINE                 run until a line is reached\n"
      "  advance LINE               run until a line is reached\n"
      "  starti                     run from the start, stopping before the first instruction\n"
      "  reverse-stepi              go back one machine step\n"
      "  reverse-step               go back to the start of the previous line\n"
      "  reverse-next               go back a line, over calls\n"
      "  reverse-continue           go back to the previous stop\n"
      "breakpoints:\n"
      "  break LOCATION [if COND]   stop at a line or a function\n"
      "  tbreak LOCATION [if COND]  a breakpoint that stops once\n"
      "  condition N [COND]         set or remove a breakpoint's condition\n"
      "  ignore N COUNT             pass a breakpoint COUNT times\n"
      "  delete [N]                 remove a breakpoint (all without N)\n"
      "  disable N                  keep a breakpoint but do not stop there\n"
      "  enable N                   stop at a disabled breakpoint again\n"
      "  watch EXPR                 stop when a variable, element or array changes\n"
      "  rwatch EXPR                stop when it is read\n"
      "  awatch EXPR                stop when it is read or written\n"
      "  info breakpoints           list the breakpoints and watchpoints\n"
      "stack:\n"
      "  backtrace                  the frames with their arguments\n"
      "  up [N]                     select the caller's frame\n"
      "  down [N]                   select the callee's frame\n"
      "  info args                  the arguments of the selected frame\n"
      "  info locals                the local variables of the selected frame\n"
      "data:\n"
      "  display [EXPR]             print an expression at every stop\n"
      "  undisplay [N]              stop displaying an expression (all without N)\n"
      "  list [LINE]                show the source around the stop or a line\n"
      "  info wt                    work, time, threads and groups so far\n"
      "  info profile               where W and T went so far\n"
      "  info mode                  the memory mode\n"
      "threads:\n"
      "  thread [ID]                focus a thread, or show the focused one\n"
      "files:\n"
      "  load FILE                  load another binary file\n"
      "help COMMAND explains a command; short forms: b c s n si p q r bt l u i rsi rs rn rc\n";
  // A word that begins with help is help, whatever follows it.
  process_result r = session({"help", "helpme", "help   ", "helpful"});
  EXPECT_EQ(r.out, table + table + table + table);
  EXPECT_EQ(r.status, 1);  // the file did not load
}

TEST(KxdbHelp, ExplainsEachCommand) {
  size_t n;
  const command_entry_t* table = command_table(&n);
  std::vector<std::string> commands;
  std::string expected;
  for (size_t i = 0; i < n; i++) {
    commands.push_back(std::string("help ") + table[i].name);
    expected += std::string(table[i].help) + "\n";
    // Each is also its own name's help text, beginning with its name.
    EXPECT_EQ(std::strncmp(table[i].help, table[i].name, std::strlen(table[i].name)), 0) << table[i].name;
  }
  process_result r = session(commands);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 1);

  // Short forms, unique beginnings, spacing, and the first word of several commands.
  r = session({"help b", "help fin", "help  thread   list", "help info", "help set", "help nosuch", "help st"});
  EXPECT_EQ(r.out, std::string(find_command_entry("break")->help) + "\n" + find_command_entry("finish")->help + "\n" +
                       find_command_entry("thread list")->help + "\n" +
                       "  info breakpoints           list the breakpoints and watchpoints\n"
                       "  info args                  the arguments of the selected frame\n"
                       "  info locals                the local variables of the selected frame\n"
                       "  info wt                    work, time, threads and groups so far\n"
                       "  info profile               where W and T went so far\n"
                       "  info mode                  the memory mode\n"
                       "  set input string TEXT      the program's input becomes TEXT\n"
                       "  set input file NAME        the program's input becomes the file's text\n"
                       "  set thread ID              focus a thread\n"
                       "no command nosuch; help lists the commands\n"
                       "ambiguous command st\n");
}

// The manual page and the guide's list of commands name every command of the table: the
// page as a bold heading of its own (".B name" or ".BI \"name \" ..."), the guide in code.
TEST(KxdbHelp, ManualPageAndGuideListEveryCommand) {
  std::string man = read_source_file("man/kxdb.1");
  std::string guide = read_source_file("docs/tools.md");
  size_t kxdb_section = guide.find("## kxdb");
  ASSERT_NE(kxdb_section, std::string::npos);
  guide = guide.substr(kxdb_section);
  // The page's own hyphens are written \-.
  for (size_t at = man.find("\\-"); at != std::string::npos; at = man.find("\\-", at)) man.erase(at, 1);
  size_t n;
  const command_entry_t* table = command_table(&n);
  for (size_t i = 0; i < n; i++) {
    std::string name = table[i].name;
    bool on_page = man.find("\n.B " + name + "\n") != std::string::npos ||
                   man.find("\n.BI \"" + name + " \"") != std::string::npos;
    EXPECT_TRUE(on_page) << name << " is not a command of kxdb(1)";
    EXPECT_NE(guide.find("`" + name), std::string::npos) << name << " is not in the guide's list";
  }
}

}  // namespace
}  // namespace kx::test
