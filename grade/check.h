// The checks of one submission, run inside its own child process: compile, mode, tests and
// cost. Each finished check is sent to the parent as one JSON line as soon as it is known,
// so that a process ended by a limit still leaves the checks before it.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "grade/task.h"

namespace kx {

using json = nlohmann::ordered_json;

// Compiles the source file in this process into binary (0), or -1. The compiler's messages
// go to messages. With allowed folders, the source may include only files inside them or
// inside the source's own folder (own_folder true).
int compile_source(const std::string& source, const std::vector<std::string>& allowed, bool own_folder,
                   std::vector<unsigned char>& binary, std::string& messages);

// Compares a program's output with the expected one: "" when they agree, else the first
// difference. tolerance >= 0 compares numbers within it.
std::string first_difference(const std::string& expected, const std::string& got, double tolerance);

// The checks of one submission; each event is written to fd as one line of JSON.
void check_submission(const task_t& task, const std::string& source, bool own_folder, bool lenient, int fd);

// The record of a submission from the events its process sent, and how the process ended
// (a wait status). Checks that never reported are filled in.
json submission_record(const task_t& task, const std::string& name, const std::string& source,
                       const std::string& events, int wstatus);

}  // namespace kx
