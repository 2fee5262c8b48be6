// SPDX-License-Identifier: BSD-2-Clause
// What a logger without options runs, from its start through a rotation to
// its wait for input, is linked in pages of its own (plain.ld): an idle
// logger then maps those pages and not the options'.
#pragma once

#define PLAIN_ROAD [[gnu::section(".text.plain")]]
