// SPDX-License-Identifier: BSD-2-Clause
// The plain program allocates nothing of its own before it reads: no option
// is set up, no container built, whatever the C library does for itself.
#include "harness.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

using namespace harness;

namespace {

struct HeapCase {
    const char *name;
    std::vector<std::string> args;
    bool allocates;
    bool journal = false; // a journal that an earlier run left, owing a file
};

class Heap : public testing::TestWithParam<HeapCase> {};

TEST_P(Heap, BeforeTheFirstRead)
{
    const HeapCase &c = GetParam();
    Sandbox box;
    std::string trace = box.dir() + "/allocations";
    if (c.journal)
        box.put(journalOf(c.args[c.args.size() - 2]), "R 0 12 logs/a.gone\n");
    Result r = run(box, {.args = c.args, .env = {"ALLOC_LOG=" + trace}, .preload = ALLOCSHIM}, "a line\n");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(box.files().size(), 1U);
    // The option row shows that the trace sees the program's own calls.
    std::string calls = readFile(trace);
    if (c.allocates)
        EXPECT_NE(calls, "");
    else
        EXPECT_EQ(calls, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Heap,
    testing::Values(HeapCase{"no option", {"logs/access.%Y%m%d", "86400", "C"}, false},
                    HeapCase{"a journal read at start-up", {"--on-retire=true", "logs/a.%S", "1"}, true, true}),
    ByName());

} // namespace
