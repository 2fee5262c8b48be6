// SPDX-License-Identifier: BSD-2-Clause
// The plain program allocates nothing of its own before it reads: no option
// is set up, no container built, whatever the C library does for itself.
// Nor does it map the options' code, which is linked apart from its own.
#include "harness.h"

#include <sstream>
#include <string>
#include <vector>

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

struct PagesCase {
    const char *name;
    std::vector<std::string> args;
    bool mapsOptions;
};

// Resident KiB of each executable mapping of the program, in address order.
std::vector<long> codeRss(pid_t pid)
{
    std::string exe = linkTarget("/proc/" + std::to_string(pid) + "/exe");
    std::istringstream smaps(readFile("/proc/" + std::to_string(pid) + "/smaps"));
    std::vector<long> rss;
    bool code = false;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string range, perms, rest;
        fields >> range >> perms;
        if (range.find('-') != std::string::npos && range.back() != ':') {
            std::getline(fields, rest);
            code = perms == "r-xp" && rest.size() >= exe.size() &&
                   rest.compare(rest.size() - exe.size(), exe.size(), exe) == 0;
        } else if (code && range == "Rss:") {
            rss.push_back(std::stol(perms));
        }
    }
    return rss;
}

class Pages : public testing::TestWithParam<PagesCase> {};

// A logger that has started, stored a line, rotated and stored again, and
// waits: without options it has touched none of the options' code, so none
// of its pages is mapped. The option row shows that the check sees them.
TEST_P(Pages, OptionsCodeMappedOnlyWhenAnOptionIsGiven)
{
    const PagesCase &c = GetParam();
    Sandbox box;
    Child child(box, {.args = c.args});
    child.sendAndLand("a line\n");
    box.setClock(T0 + 86400);
    child.sendAndLand("the next day's line\n");
    std::vector<long> rss = codeRss(child.pid());
    ASSERT_EQ(rss.size(), 2U) << "the program's code is not in two segments";
    EXPECT_GT(rss[0], 0);
    if (c.mapsOptions)
        EXPECT_GT(rss[1], 0);
    else
        EXPECT_EQ(rss[1], 0) << "KiB of the options' code mapped";
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pages,
    testing::Values(PagesCase{"no option", {"logs/access.%Y%m%d", "86400"}, false},
                    PagesCase{"no option but the input's",
                              {"--pipe-size=128k", "--latency=5", "logs/access.%Y%m%d", "86400"},
                              false},
                    PagesCase{"a link to the open file", {"--link=logs/current", "logs/access.%Y%m%d", "86400"}, true}),
    ByName());

} // namespace
