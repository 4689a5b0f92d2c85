// Planning: the borders of every operand of the chains the library runs, the
// versions a chain's operands read, and the unwritten-buffer error.
#include "src/filters/operand_preprocess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/filters/garbage_collector.h"
#include "src/filters/operand_tree.h"
#include "src/tools/quelt_log.h"
#include "tests/src/filters/filter_chains.h"
#include "tests/support/scratch_dir.h"

namespace {

using filter_chains::B;
// One (width, height) pair per operand, in the order of the chain.
typedef std::vector<std::pair<int, int>> Borders;

// Planning uses these images as distinct addresses only, which is why such small arrays can stand
// for 40x40 images and be shared between threads.
float g_images[3][16];
float* img(int i) { return g_images[i] + 4; }

// Plans the kernel and returns every operand's (extra_width, extra_height).
Borders plan(image_kernel_t* k) {
  // The caller owns the returned tile. It can go at once, because the borders are stored in the
  // operands and the maxima in the kernel.
  tile_t* tile = operand_preprocess(k);
  tile_delete(tile);
  Borders out;
  for (int i = 0; i < k->operand_list->size; i++)
    out.emplace_back(k->operand_list->operands[i]->extra_width,
                     k->operand_list->operands[i]->extra_height);
  return out;
}

TEST(Planning, BordersOfTheLibraryChains) {
  struct Case {
    const char* name;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    void (*build)(image_kernel_t*);
    Borders borders;
    int max_w, max_h;
  };
  const Case cases[] = {
      {"smoothing", [](image_kernel_t* k) { filter_chains::smooth(k, img(0), img(1)); },
       {{0, 2}, {0, 0}}, 0, 2},
      {"harris", [](image_kernel_t* k) { filter_chains::harris(k, img(0), img(1)); },
       {{7, 5}, {5, 7}, {5, 5}, {5, 5}, {5, 5}, {5, 0}, {5, 0}, {5, 0},
        {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 7, 7},
      {"hessian", [](image_kernel_t* k) { filter_chains::hessian(k, img(0), img(1), img(2)); },
       {{0, 4}, {4, 0}, {4, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 4, 4},
      {"harris-laplace",
       [](image_kernel_t* k) { filter_chains::harris_laplace(k, img(0), img(1), img(2)); },
       {{7, 5}, {5, 7}, {0, 0}, {0, 0}, {0, 0}, {5, 5}, {5, 5}, {5, 5},
        {5, 0}, {5, 0}, {5, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 7, 7},
      {"V3 H4 V1",
       [](image_kernel_t* k) {
         // Borders are found from the end. The last operand writes an image and needs (0, 0). The
         // one before feeds a vertical order 1, so it needs (0, 1). The first feeds a horizontal
         // order 4 and passes that row on, giving (4, 1). An operand's own order counts for its
         // source, not for itself.
         image_kernel_append(k, OPERAND_CONV_V, B(2), img(0), 3, 1.0, 0);
         image_kernel_append(k, OPERAND_CONV_H, B(5), B(2), 4, 1.0, 0);
         image_kernel_append(k, OPERAND_CONV_V, img(1), B(5), 1, 1.0, 0);
       },
       {{4, 1}, {0, 1}, {0, 0}}, 4, 1},
      {"only buffers",
       [](image_kernel_t* k) {
         // No image is written, so no pixel outside a core is asked for, and the vertical order 5
         // adds nothing to the first operand.
         image_kernel_append(k, OPERAND_CONV_H, B(0), img(0), 3, 1.0, 0);
         image_kernel_append(k, OPERAND_CONV_V, B(1), B(0), 5, 1.0, 0);
       },
       {{0, 0}, {0, 0}}, 0, 0},
      {"two readers of one buffer",
       [](image_kernel_t* k) {
         // A buffer with several readers takes the largest need, not the sum: orders 2 and 5 give
         // 5, not 7.
         image_kernel_append(k, OPERAND_COPY, B(0), img(0));
         image_kernel_append(k, OPERAND_CONV_H, img(1), B(0), 2, 1.0, 0);
         image_kernel_append(k, OPERAND_CONV_H, img(2), B(0), 5, 1.0, 0);
       },
       {{5, 0}, {0, 0}, {0, 0}}, 5, 0},
      {"empty", [](image_kernel_t*) {}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    image_kernel_t* k = image_kernel_new(40, 40, 40);
    c.build(k);
    EXPECT_EQ(plan(k), c.borders) << c.name;
    // The maxima are taken for each axis on its own. In the hessian chain (0, 4) and (4, 0) give 4
    // and 4, a pair that no single operand has.
    EXPECT_EQ(k->tile_max_extra_width, c.max_w) << c.name;
    EXPECT_EQ(k->tile_max_extra_height, c.max_h) << c.name;
    // Planning again yields the same.
    EXPECT_EQ(plan(k), c.borders) << c.name;
    image_kernel_delete(k);
  }
}

TEST(Planning, TileRecordFitsTheLargestOperand) {
  image_kernel_t* k = image_kernel_new(40, 40, 40);
  filter_chains::harris(k, img(0), img(1));
  tile_t* tile = operand_preprocess(k);
  // The two counts are separate maxima and need not come from one operand: HARRIS_1 writes three
  // and reads two, HARRIS_2 writes one and reads three.
  EXPECT_EQ(tile->dest_nb, 3);
  EXPECT_EQ(tile->src_nb, 3);
  tile_delete(tile);
  image_kernel_delete(k);
}

TEST(Planning, OperandsReadThePreviousVersion) {
  // Writes buffer 0, reads and rewrites it, then reads it into an image.
  image_kernel_t* k = image_kernel_new(40, 40, 40);
  image_kernel_append(k, OPERAND_COPY, B(0), img(0));
  image_kernel_append(k, OPERAND_COPY, B(0), B(0));
  image_kernel_append(k, OPERAND_COPY, img(1), B(0));
  garbage_collector_t* gc = garbage_collector_new();
  operand_tree_t* tree = operand_tree_new();
  operand_tree_build(tree, k, gc);
  mem_t* mem = tree->mem;
  // Only the image enters src: it is the one thing the chain reads without having written it.
  ASSERT_EQ(mem->src_idx, 1);
  EXPECT_EQ(mem->src[0]->mem, img(0));
  EXPECT_EQ(mem->src[0]->ptr_1, nullptr);
  ASSERT_EQ(mem->dest_idx, 1);  // buffers never enter dest
  // From here the test walks the chain backwards: ptr_1 of a version is the operand that wrote it,
  // and src[0] of an operand is the version it read. The input image has no writer, hence the null
  // above.
  operand_node_t* third = mem->dest[0]->ptr_1;
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->operand, k->operand_list->operands[2]);
  operand_node_t* second = third->src[0]->ptr_1;
  EXPECT_EQ(second->operand, k->operand_list->operands[1]);
  operand_node_t* first = second->src[0]->ptr_1;
  EXPECT_EQ(first->operand, k->operand_list->operands[0]);
  // The second operand reads and writes the same buffer, yet the two are separate versions. If
  // they were one, the operand would appear to depend on itself and the first copy would be lost.
  EXPECT_NE(second->src[0], second->dest[0]);
  EXPECT_EQ(first->src[0], mem->src[0]);
  // ptr_2 lists the readers of a version, the opposite direction to ptr_1.
  EXPECT_EQ(mem->src[0]->ptr_2_idx, 1);
  EXPECT_EQ(mem->src[0]->ptr_2[0], first);
  // Buffer 0 was written twice but takes one entry, as there is one per address.
  ASSERT_EQ(mem->tmp_idx, 3);  // the image read, buffer 0 and the image written
  // The nodes point to operands owned by the kernel, so the kernel is deleted last.
  operand_tree_delete(tree);
  garbage_collector_delete(gc);
  image_kernel_delete(k);
}

TEST(Planning, ManyReadersOfOneVersion) {
  // More readers than a version first has room for.
  image_kernel_t* k = image_kernel_new(40, 40, 40);
  image_kernel_append(k, OPERAND_COPY, B(0), img(0));
  // The orders run through 1 to 5 again and again, so the largest need is 5 columns, and it must
  // survive however often the list of readers has to grow.
  for (int i = 0; i < 120; i++) image_kernel_append(k, OPERAND_CONV_H, img(1), B(0), 1 + i % 5, 1.0, 0);
  const Borders borders = plan(k);
  EXPECT_EQ(borders[0], std::make_pair(5, 0));
  image_kernel_delete(k);
}

TEST(Planning, ConcurrentPlanningOnManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; i++) {
        // Every thread plans kernels of its own, so a wrong border here would point to state
        // shared inside the planner.
        image_kernel_t* k = image_kernel_new(40, 40, 40);
        filter_chains::harris_laplace(k, img(0), img(1), img(2));
        tile_delete(operand_preprocess(k));
        EXPECT_EQ(k->tile_max_extra_width, 7);
        image_kernel_delete(k);
      }
    });
  }
  // All threads must be joined before the vector is destroyed, or the program would terminate.
  for (auto& t : threads) t.join();
}

// The two diagnostics: the Graphviz file and the version table on stdout.
TEST(Planning, DiagnosticOutputs) {
  image_kernel_t* k = image_kernel_new(40, 40, 40);
  filter_chains::smooth(k, img(0), img(1));
  garbage_collector_t* gc = garbage_collector_new();
  operand_tree_t* tree = operand_tree_new();
  operand_tree_build(tree, k, gc);

  const vimo4_test::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The plot goes to graph.dot in the current directory, so the test moves into the scratch
  // directory to keep the file out of the way.
  ASSERT_EQ(chdir(scratch.path().c_str()), 0);
  operand_tree_plot(tree);
  std::ifstream in("graph.dot");
  const std::string dot((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Go back only after reading, since the file was opened by its relative name, but before the
  // checks, so that a failure there does not leave later tests in another directory.
  ASSERT_EQ(chdir(cwd), 0);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(dot.rfind("digraph G\n{\n", 0), 0u);
  EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");
  // The input version, its reader and the versions written, with their edges.
  EXPECT_NE(dot.find("node [shape = box]; _CONV_H_2_1.0_0_n"), std::string::npos);
  EXPECT_NE(dot.find("node [shape = box]; _CONV_V_2_1.0_0_n"), std::string::npos);
  char input[64];
  // Versions are labelled with their address in hexadecimal. Images therefore need a label built
  // at run time, while buffer 0 is simply 0.
  std::snprintf(input, sizeof input, "node [shape = ellipse]; _%lx_m",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(img(0))));
  EXPECT_NE(dot.find(input), std::string::npos);
  EXPECT_NE(dot.find("->_0_m"), std::string::npos);  // the writer to buffer 0's version

  testing::internal::CaptureStdout();
  mem_print(tree->mem);
  const std::string table = testing::internal::GetCapturedStdout();
  char expect[256];
  // The three TMPs are the input image, buffer 0 and the output image, in the order the chain
  // first meets them. The whole text is compared, spaces included.
  std::snprintf(expect, sizeof expect,
                "MEM: \n  SRCs: 1\n    src[0]  = %lx\n  TMPs: 3\n    tmp[0]  = %lx\n"
                "    tmp[1]  = 0\n    tmp[2]  = %lx\n  DESTs: 1\n    dest[0] = %lx\n\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(img(0))),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(img(0))),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(img(1))),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(img(1))));
  EXPECT_EQ(table, expect);
  operand_tree_delete(tree);
  garbage_collector_delete(gc);
  image_kernel_delete(k);
}

TEST(PlanningDeathTest, UnwrittenBufferEndsTheProcess) {
  quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0);
  image_kernel_t* k = image_kernel_new(40, 40, 40);
  // Buffer 3 is read although no operand wrote it. Appending accepts this; the error comes only
  // with planning, and its message names the buffer.
  image_kernel_append(k, OPERAND_CONV_H, img(1), B(3), 2, 1.0, 0);
  EXPECT_EXIT(tile_delete(operand_preprocess(k)), testing::ExitedWithCode(255),
              "mem_src_update.*Buffer not present: 3 !");
  image_kernel_delete(k);
}

TEST(GarbageCollector, CleansInOrderAndGrows) {
  // Being static, the vector can be used in the lambda without a capture, which lets the lambda
  // pass as a plain callback. It also outlives the test, so it is cleared first in case the test
  // is repeated.
  static std::vector<int> order;
  order.clear();
  garbage_collector_t* gc = garbage_collector_new();
  int values[12];
  for (int i = 0; i < 12; i++) {
    values[i] = i;
    garbage_collector_add(gc, &values[i], [](void* p) { order.push_back(*static_cast<int*>(p)); });
  }
  // Twelve entries need a capacity of 15, which matches the steps 5, 7, 10, 15 of the operand
  // list.
  EXPECT_EQ(gc->alloc_size, 15);
  garbage_collector_clean(gc);
  // Cleaning empties the collector but leaves it allocated, so it still has to be deleted.
  EXPECT_EQ(gc->size, 0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  garbage_collector_delete(gc);
  garbage_collector_delete(nullptr);
}

}  // namespace
