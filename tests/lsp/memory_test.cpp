// Memory stays bounded over a long editing session: 10,000 edits, each compiled.
#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime keeps the count; g++'s installation has no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "tests/lsp/support.h"

namespace kx::lsp::test {
namespace {

// Bytes allocated on the heap and not yet freed.
size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(Memory, TenThousandEditsLeaveTheHeapAsItWas) {
  folder_t files;
  files.write("lib.kx", "type point { int x, y; }\nint dist(point p) { return p.x + p.y; }\n");
  session_t s;
  s.initialize();
  std::string uri = files.uri("main.kx");
  s.open(uri, "");
  // Edits of every kind: correct programs, syntax errors, unknown names, an unclosed block.
  const std::string texts[] = {
      "#include \"lib.kx\"\ninput int A[_];\npoint P[A.size];\npardo (i : A.size) { P[i].x = A[i]; }\n",
      "#include \"lib.kx\"\ninput int A[_];\npoint P[A.size];\npardo (i : A.size) { P[i]. = A[i]; }\n",
      "int x = ;\nfloat y = zed;\n",
      "pardo (i : 3) {\n  int y = i;\n",
      "int f(int a) { return a * 2; }\noutput int r;\nr = f(21);\n",
  };
  size_t baseline = 0;
  for (int edit = 1; edit <= 10000; edit++) {
    s.change(uri, texts[edit % 5] + "// edit " + std::to_string(edit) + "\n", edit);
    s.server.flush();
    if (edit % 50 == 0) s.result("textDocument/hover", at(uri, 3, 22));
    s.sent.clear();  // the client has read them
    if (edit == 1000) baseline = allocated_bytes();
  }
  size_t after = allocated_bytes();
  EXPECT_LT(after, baseline + 256 * 1024) << "heap grew from " << baseline << " to " << after << " bytes";
  EXPECT_EQ(s.server.document_count(), 1u);
}

}  // namespace
}  // namespace kx::lsp::test
