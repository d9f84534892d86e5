// The binary file: header, input and output variables, function table, debug section and
// code, written once the whole unit has compiled without error.
#include "common/binary.h"
#include "common/bytes.h"
#include "compiler/code_generation_internal.h"
#include "compiler/debug_writer.h"

namespace kx {

namespace {

void out_byte(writer_t* w, unsigned char c) { out_raw(w, &c, 1); }

void out_i32(writer_t* w, int32_t v) {
  unsigned char bytes[4];
  write_i32(bytes, v);
  out_raw(w, bytes, 4);
}

unsigned char mode_byte(int mode) {
  if (mode == TOK_MODE_EREW) return MODE_EREW;
  if (mode == TOK_MODE_CCRCW) return MODE_CCRCW;
  return MODE_CREW;
}

}  // namespace

void write_io_variables(writer_t* writer, const ast_t* ast, int flag) {
  int count = 0;
  for (ast_node_t* n = ast->root_scope->items; n; n = n->next) {
    variable_t* v = node_variable(n);
    if (v && v->io_flag == flag) count++;
  }
  out_i32(writer, count);
  for (ast_node_t* n = ast->root_scope->items; n; n = n->next) {
    variable_t* v = node_variable(n);
    if (!v || v->io_flag != flag) continue;
    int_list layout;
    layout.count = static_type_layout(v->type, &layout.items);
    out_i32(writer, v->addr);
    out_i32(writer, v->num_dim);
    out_byte(writer, static_cast<unsigned char>(layout.count));
    for (int i = 0; i < layout.count; i++) out_byte(writer, static_cast<unsigned char>(layout.items[i]));
  }
}

void write_binary_file(writer_t* writer, ast_t* ast, const code_block_t* code, int function_count, int no_debug) {
  out_byte(writer, TAG_HEADER);
  out_byte(writer, BINARY_VERSION);
  out_i32(writer, data_segment_size(ast));
  out_byte(writer, mode_byte(ast->mode));
  out_byte(writer, TAG_INPUT);
  write_io_variables(writer, ast, IO_FLAG_IN);
  out_byte(writer, TAG_OUTPUT);
  write_io_variables(writer, ast, IO_FLAG_OUT);
  out_byte(writer, TAG_FUNCTIONS);
  out_i32(writer, function_count);
  for (ast_node_t* fn = ast->functions; fn; fn = fn->next) {
    function_t* f = node_function(fn);
    if (!f || !f->body) continue;
    out_i32(writer, f->code_addr);
    out_i32(writer, function_stack_delta(f));
  }
  if (!no_debug) emit_debug_section(writer, ast, code->size);
  out_byte(writer, TAG_CODE);
  out_raw(writer, code->bytes, code->size);
}

}  // namespace kx
