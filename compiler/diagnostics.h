// The compiler's messages: errors, warnings and notes located in the source, the limit on
// the number of errors, and their form. Every message is one line "file:line:column: text";
// in the terminal form (colour on) it is coloured like gcc's and clang's and followed by
// the source line with a caret under the place.
#pragma once
#include <cstdarg>

#include "compiler/ast.h"

namespace kx {

// The warnings, each with its own -WNAME and -Wno-NAME. All but unused-variable are on
// by default; -Wall turns that one on too.
constexpr int WARN_GUARDED_INDEX = 0;    // && or || whose right side indexes what the left guards
constexpr int WARN_EREW_SHARED_READ = 1; // an EREW pardo reads a variable every thread shares
constexpr int WARN_ASSIGN_CONDITION = 2; // an assignment used as a condition
constexpr int WARN_UNUSED_VARIABLE = 3;  // a variable never mentioned after its declaration
constexpr int WARN_PARDO_INDEX_ASSIGNED = 4;  // a pardo's index changed in its body
constexpr int WARN_NEGATIVE_EXPONENT = 5;     // int ^ with a constant negative exponent
constexpr int WARN_MAIN_FUNCTION = 6;    // a function called main that nothing calls
constexpr int WARN_LITERAL_RANGE = 7;    // an int literal beyond 32 bits
constexpr int WARN_SPLIT_HAZARD = 8;     // in a pardo, one branch of if/else writes what the other reads
constexpr int N_WARNINGS = 9;

// The name of a warning as -WNAME and -Wno-NAME take it; -1 for an unknown name.
const char* warning_name(int warning);
int warning_by_name(const char* name);
// Whether the warning is reported without -WNAME or -Wall.
bool warning_on_by_default(int warning);

struct diagnostic_options_t {
  int max_errors = 50;                 // 0: no limit
  bool color = false;                  // the terminal form
  bool warnings = true;                // -w turns them all off
  bool warnings_are_errors = false;    // -Werror
  bool disabled[N_WARNINGS] = {};      // -Wno-NAME
  bool enabled[N_WARNINGS] = {};       // -WNAME
  bool all = false;                    // -Wall
};

// The options of the following compilations (the defaults until set).
void diagnostics_configure(const diagnostic_options_t& options);
// Starts a compilation: no errors counted yet.
void diagnostics_reset();
// Errors reported in this compilation (warnings under -Werror count).
int diagnostics_error_count();
// Holds the messages from now on, to be given in the order of their places (by line and
// column in a file, an included file's where it was included) by diagnostics_release.
void diagnostics_hold();
void diagnostics_release();
// The error limit was reached: further messages are dropped and scanning stops.
bool diagnostics_stopped();

// An error at loc (a missing location reads "<built-in>:0:0").
void report_located_va(const location_t* loc, const char* format, va_list args);
// A note at loc that explains the message before it.
void report_note(const location_t* loc, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Whether the warning is reported under the options.
bool warning_enabled(int warning);
// A warning at loc (when enabled); returns true when it counts as an error (-Werror).
bool report_warning(int warning, const location_t* loc, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace kx
