// SPDX-License-Identifier: BSD-2-Clause
// Where a chunk is cut between the open file and the next one, for
// --whole-lines and --size. Pure functions of the file's state and the bytes.
#pragma once

#include <cstddef>

// Past this many bytes without a newline a line is taken to be no line at
// all: a due rotation waits no longer for its end (it happens at the next
// chunk boundary), and a size cut no longer finishes it past the cap.
constexpr long long LongestLine = 65536;

struct CutState {
    long long size = 0;         // bytes in the file
    long long sinceNewline = 0; // bytes this run wrote after its last newline
    bool midLine = false;       // what this run last wrote does not end a line
};

struct Cut {
    size_t take; // bytes of the chunk that go to the open file
    bool retire; // then the file is retired
};

// A rotation is due: with --whole-lines the open file first gets the rest
// of a line it holds the beginning of.
Cut cutForRotation(const CutState &file, const char *p, size_t n, bool wholeLines);

// With --size=cap: how much of the chunk the open file can take. Exact
// without wholeLines; with it, the cut is at the last newline within the
// cap, a line begun in the file is finished there (within LongestLine of its
// beginning), and a line longer than the cap fills a file of its own.
Cut cutForSize(const CutState &file, const char *p, size_t n, long long cap, bool wholeLines);

// The state after `n` bytes were appended.
void advance(CutState &file, const char *p, size_t n);
