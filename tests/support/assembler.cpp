/*
 * Assembles text into code bytes in two passes over the same parsed lines, and serializes a
 * binary_file description into the loader's byte layout. split turns text into label, op and
 * operand triples. run walks them, counting addresses and recording labels. The first pass only
 * collects label addresses, and the second, with every label known, writes bytes. bytes() then
 * emits the sections in fixed order, using put_u32 for every word.
 */
#include "tests/support/assembler.h"

#include <cstdlib>
#include <map>
#include <sstream>

#include "common/binary.h"
#include "common/opcodes.h"

namespace kx::test {

// Little-endian: 0x01020304 becomes bytes 04 03 02 01.
void put_u32(bytes_t& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put_str(bytes_t& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

namespace {

struct line_t {
  std::string label;  // "name:" lines
  std::string op;
  std::string operand;
};

std::vector<line_t> split(const std::string& text) {
  std::vector<line_t> lines;
  std::istringstream in(text);
  std::string raw;
  // Only the first operand word is kept; any further words on a line are ignored.
  while (std::getline(in, raw)) {
    auto semi = raw.find(';');
    if (semi != std::string::npos) raw.resize(semi);
    std::istringstream words(raw);
    line_t l;
    if (!(words >> l.op)) continue;
    // A first word ending in ':' is a label, so anything after it on the same line is dropped.
    if (l.op.back() == ':') {
      l.label = l.op.substr(0, l.op.size() - 1);
      l.op.clear();
    } else {
      words >> l.operand;
    }
    lines.push_back(l);
  }
  return lines;
}

// Pass over the lines; with labels known, writes bytes too.
bool run(const std::vector<line_t>& lines, std::map<std::string, int>& labels, bytes_t* out, std::string* error,
         bool final_pass) {
  // addr counts bytes, so a label holds the address of the next instruction or .byte.
  int addr = 0;
  for (const line_t& l : lines) {
    if (!l.label.empty()) {
      // A repeated label name keeps the later address.
      labels[l.label] = addr;
      continue;
    }
    if (l.op == ".byte") {
      // strtol with base 0 also accepts 0x and leading-0 octal forms.
      if (out) out->push_back(static_cast<unsigned char>(std::strtol(l.operand.c_str(), nullptr, 0)));
      addr += 1;
      continue;
    }
    int op = opcode_by_name(l.op.c_str());
    if (op < 0) {
      if (error) *error = "unknown instruction " + l.op;
      return false;
    }
    int width = instr_width(op);
    if (out) out->push_back(static_cast<unsigned char>(op));
    if (width > 0) {
      long value = 0;
      if (!l.operand.empty() && l.operand[0] == '@') {
        auto it = labels.find(l.operand.substr(1));
        if (it == labels.end()) {
          // On the first pass a forward label is not known yet, so the value is left at 0. Only
          // its width matters there, for the addresses that follow.
          if (final_pass) {
            if (error) *error = "unknown label " + l.operand;
            return false;
          }
        } else {
          // Relative to the operand byte. A JMP at address 0 targeting a label at 0 gives 0 - (0 +
          // 1) = -1.
          value = it->second - (addr + 1);
        }
      } else {
        value = std::strtol(l.operand.c_str(), nullptr, 0);
      }
      if (out) {
        if (width == 1)
          out->push_back(static_cast<unsigned char>(value));
        else
          put_u32(*out, static_cast<uint32_t>(value));
      }
    }
    addr += 1 + width;
  }
  return true;
}

}  // namespace

bytes_t assemble(const std::string& text, std::string* error) {
  auto lines = split(text);
  std::map<std::string, int> labels;
  // A pass that stops at an unknown instruction leaves labels after it unrecorded.
  if (!run(lines, labels, nullptr, error, false)) return {};
  bytes_t out;
  if (!run(lines, labels, &out, error, true)) return {};
  return out;
}

int label_address(const std::string& text, const std::string& label) {
  auto lines = split(text);
  std::map<std::string, int> labels;
  // Errors are ignored here, so an unknown instruction before the label makes this return -1.
  run(lines, labels, nullptr, nullptr, false);
  auto it = labels.find(label);
  return it == labels.end() ? -1 : it->second;
}

// Each variable is written as address, dims, a one-byte layout length, and then the layout bytes.
static void put_vars(bytes_t& out, unsigned char tag, const std::vector<io_var_spec>& vars) {
  out.push_back(tag);
  put_u32(out, uint32_t(vars.size()));
  for (const auto& v : vars) {
    put_u32(out, uint32_t(v.address));
    put_u32(out, uint32_t(v.dims));
    out.push_back(static_cast<unsigned char>(v.layout.size()));
    out.insert(out.end(), v.layout.begin(), v.layout.end());
  }
}

bytes_t binary_file::bytes() const {
  bytes_t out;
  // With header false the file starts at the input table, which lets tests build files that lack
  // one.
  if (header) {
    out.push_back(TAG_HEADER);
    out.push_back(BINARY_VERSION);
    put_u32(out, uint32_t(data_size));
    out.push_back(mode);
  }
  put_vars(out, TAG_INPUT, inputs);
  put_vars(out, TAG_OUTPUT, outputs);
  out.push_back(TAG_FUNCTIONS);
  put_u32(out, uint32_t(functions.size()));
  for (const auto& f : functions) {
    put_u32(out, uint32_t(f.code_address));
    put_u32(out, uint32_t(f.stack_delta));
  }
  if (has_debug) {
    out.push_back(TAG_DEBUG);
    out.insert(out.end(), debug.begin(), debug.end());
  }
  out.push_back(TAG_CODE);
  out.insert(out.end(), code.begin(), code.end());
  return out;
}

}  // namespace kx::test
