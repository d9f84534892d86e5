/*
 * Keeps one process-wide log of error records, each holding its message in a buffer-mode writer,
 * and passes every record to the one registered handler as it is logged. Messages are measured
 * first and then appended, so a record can be built from several formatted pieces before
 * emit_error hands it over. The log takes ownership of emitted records. clear_errors deletes them
 * but keeps the array, and delete_errors also releases the array.
 */
#include "common/errors.h"

#include <cstdio>
#include <cstdlib>

namespace kx {

namespace {
// Shared by every function below: the registered handler, the log array, its capacity and the
// number of records in use.
error_handler_t g_handler = nullptr;
error_t** g_log = nullptr;
int g_logsize = 0;
int g_n_err = 0;
}  // namespace

error_t* error_t_new() {
  auto* e = static_cast<error_t*>(std::malloc(sizeof(error_t)));
  e->writer = writer_t_new(WRITER_BUFFER);
  return e;
}

void error_t_delete(error_t* e) {
  if (!e) return;
  writer_t_delete(e->writer);
  std::free(e);
}

void append_error_vmsg(error_t* e, int len, const char* format, va_list args) {
  out_vtext(e->writer, len, format, args);
}

void append_error_va(error_t* e, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  // A null buffer with size 0 makes vsnprintf return the length the text needs, without its
  // terminator; it runs on the copy because it consumes the argument list.
  int len = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  out_vtext(e->writer, len, format, args);
}

void append_error_msg(error_t* e, const char* format, ...) {
  va_list args;
  va_start(args, format);
  append_error_va(e, format, args);
  va_end(args);
}

void register_error_handler(error_handler_t handler) { g_handler = handler; }

void emit_error(error_t* e) {
  if (g_n_err >= g_logsize) {
    // Capacity goes 0, 8, 16, 32 and so on, doubling only when every slot is taken.
    g_logsize = g_logsize < 8 ? 8 : g_logsize * 2;
    g_log = static_cast<error_t**>(std::realloc(g_log, sizeof(error_t*) * size_t(g_logsize)));
  }
  g_log[g_n_err++] = e;
  if (g_handler) g_handler(e);
}

void report_error_va(const char* format, va_list args) {
  error_t* e = error_t_new();
  append_error_va(e, format, args);
  emit_error(e);
}

void report_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_error_va(format, args);
  va_end(args);
}

int errnum() { return g_n_err; }
error_t* get_error(int i) { return g_log[i]; }
const char* get_error_msg(int i) { return g_log[i]->writer->buffer; }

void clear_errors() {
  // Only the records are freed, so the capacity stays for the next run of errors.
  for (int i = 0; i < g_n_err; i++) error_t_delete(g_log[i]);
  g_n_err = 0;
}

void delete_errors() {
  clear_errors();
  std::free(g_log);
  g_log = nullptr;
  g_logsize = 0;
}

int error_log_capacity() { return g_logsize; }

}  // namespace kx
