/* SPDX-License-Identifier: BSD-2-Clause */
/* The code of a logger without options (PLAIN_ROAD, main, the C run time's
   start) in a segment of its own, ahead of the rest and a page apart from
   it: the kernel maps the pages around each one touched, but never past the
   end of a segment, so an idle logger maps these pages and not the options'. */
SECTIONS
{
  .text.plain :
  {
    *crt1.o(.text .text.*)
    *crti.o(.text .text.*)
    *crtbegin*.o(.text .text.*)
    *(.text.startup .text.startup.*)
    *(.text.plain .text.plain.*)
  }
  . = ALIGN(CONSTANT (MAXPAGESIZE)) + CONSTANT (MAXPAGESIZE);
}
INSERT BEFORE .text;
