// The trace of a run: one line per instruction before it runs, a state dump after it.
#include "tests/vm/vm_fixture.h"

namespace kx::test {
namespace {

// The third argument of run turns tracing on: each instruction's address and text are printed
// before it runs, then a dump of the groups, the thread counts, the frame base, each active
// thread's memory and its stack as bytes, and W and T. Here 5 shows as [5 0 0 0 ]; ENDVM gets only
// its line.
TEST(SchedTrace, LinesAndDumpsOfARun) {
  vm_ptr vm = load_program("PUSHC 5\nPOP\nENDVM\n");
  outcome o = run(vm.get(), TEST_STEP_LIMIT, 1);
  ASSERT_EQ(o.result, EXEC_END);
  EXPECT_EQ(o.out,
            "\n  0: PUSHC 5"
            "\nthread groups:  1 \nenv->n_thr= 1 env->a_thr= 1 env->virtual_grps=0\n"
            "fbase=0\nmem_base=0 size=0 parent=0     [5 0 0 0 ]\nW=1 T=1\n\n"
            "\n  5: POP"
            "\nthread groups:  1 \nenv->n_thr= 1 env->a_thr= 1 env->virtual_grps=0\n"
            "fbase=0\nmem_base=0 size=0 parent=0     []\nW=2 T=2\n\n"
            "\n  6: ENDVM\n\n");
}

TEST(SchedTrace, ChildrenShowTheirParentsIdAndBytes) {
  vm_ptr vm = load_program("PUSHC 2\nPUSHC 4\nFORK\nPUSHB 200\nSETR\nJOIN\nENDVM\n", with_data(4));
  std::string root = std::to_string(vm->threads[0]->id);
  // A limit of 4 runs three instructions, so the run stops before PUSHB, at address 11 (two 5-byte
  // PUSHCs and FORK).
  ASSERT_EQ(run(vm.get(), 4).result, EXEC_CONTINUE);  // the pushes and FORK
  // After SETR no thread is active, so its dump lists no frame, threads or W and T. After JOIN
  // only the root is left, with its memory grown to 4 bytes.
  outcome o = run(vm.get(), 4, 1);  // PUSHB, SETR and JOIN
  EXPECT_EQ(o.out,
            "\n 11: PUSHB 200"
            "\nthread groups:  1  2 \nenv->n_thr= 2 env->a_thr= 2 env->virtual_grps=0\nfbase=0\n"
            "mem_base=4 size=4 parent=" + root + "     [200 0 0 0 ]\n"
            "mem_base=4 size=4 parent=" + root + "     [200 0 0 0 ]\nW=5 T=4\n\n"
            "\n 13: SETR"
            "\nthread groups:  1  2 \nenv->n_thr= 2 env->a_thr= 0 env->virtual_grps=0\n\n"
            "\n 14: JOIN"
            "\nthread groups:  1 \nenv->n_thr= 1 env->a_thr= 1 env->virtual_grps=0\n"
            "fbase=0\nmem_base=0 size=4 parent=0     []\nW=6 T=5\n\n");
}

TEST(SchedTrace, SourcePositionsFromTheDebugSection) {
  // One file, one item for addresses 0..4, no item from 5 on.
  program_spec setup;
  setup.has_debug = true;
  bytes_t& d = setup.debug;
  put_u32(d, 1);
  put_str(d, "prog.kx");
  put_u32(d, 0);                          // functions
  put_u32(d, 1);                          // items
  for (uint32_t v : {0u, 3u, 7u, 3u, 12u}) put_u32(d, v);
  put_u32(d, 2);                          // item map
  put_u32(d, 0), put_u32(d, 0), put_u32(d, 5), put_u32(d, uint32_t(-2));
  put_u32(d, 0);                          // types
  put_u32(d, 0);                          // scope map
  put_u32(d, 0);                          // scopes
  vm_ptr vm = load_program("PUSHC 5\nPOP\nJOIN_JMP -3\nENDVM\n", setup);
  ASSERT_NE(vm->debug, nullptr);
  testing::internal::CaptureStdout();
  // Called directly, only the line is printed, with no dump; addresses 5 and 6 have no item, so
  // they get no position.
  trace_instruction(vm.get());
  vm->pc = 5;
  trace_instruction(vm.get());
  vm->pc = 6;
  trace_instruction(vm.get());
  vm->pc = 99;  // outside the code
  trace_instruction(vm.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nprog.kx:3,7   0: PUSHC 5\n  5: POP\n  6: JOIN_JMP -3\n 99: ???");
}

TEST(SchedTrace, WorkAndTimeBeyondThirtyOneBits) {
  vm_ptr vm = load_program("PUSHC 1\nENDVM\n");
  // W and T are kept beyond 31 bits; one PUSHC carries them past the int32 range in the dump.
  vm->W = 3000000000LL;
  vm->T = 2147483647LL;
  outcome o = run(vm.get(), TEST_STEP_LIMIT, 1);
  EXPECT_NE(o.out.find("W=3000000001 T=2147483648\n"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace kx::test
