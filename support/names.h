// SPDX-License-Identifier: BSD-2-Clause
// Which files a template made: a name is read back with strptime, and
// counts only if strftime of that time gives the name again. Optional after
// it: the .N of --size and one compression suffix.
#pragma once

#include <cstddef>
#include <ctime>
#include <limits>

#include <sys/stat.h>

// Whether `rest`, what follows a base name, makes the name one of its
// parts: nothing or .N (up to nine digits, no leading zero), either with one
// compression suffix. Numbering and retention both go by it.
bool partSuffix(const char *rest, unsigned &number, bool &compressed);

// The compression suffixes a part may carry (".gz", ...), ending in a null.
extern const char *const compressionSuffixes[];

struct NameInfo {
    time_t time = 0;     // the instant the name encodes
    unsigned number = 0; // the --size number; 0 for the first file
    bool compressed = false;
};

class TemplateNames {
public:
    // Reads the template in the current LC_TIME locale. False, with the
    // reason in `why`, when its names cannot be recognised: a name it made
    // at some time this year that does not read back, or no conversion at
    // all unless the --size numbers tell the files apart.
    bool compile(const char *szTemplate, bool sizeNumbers, const char *&why);

    // Whether the names tell the day they were made on, so that they give
    // the order of the files.
    bool timed() const { return timed_; }

    // Whether `path`, spelt as the template spells it, is a name the
    // template makes. A local time that occurs twice (the hour repeated when
    // daylight saving ends) is read as the later instant not after
    // `modified`, the file's modification time.
    bool match(const char *path, NameInfo &info, time_t modified = std::numeric_limits<time_t>::max()) const;

    struct File {
        char *path;
        NameInfo info;
        struct stat st;
    };
    struct Files {
        File *at = nullptr;
        size_t count = 0;
        size_t room = 0;
    };
    // The regular files whose names the template makes, in the directories
    // its names go through. Symbolic links are neither followed nor counted.
    // Given back with release().
    Files scan() const;
    static void release(Files &files);

    // How many bytes of a name are the fixed directories before the first
    // conversion, with their slash; the directories below vary with the time.
    size_t rootLength() const { return rootLen_; }

private:
    void walk(char *path, size_t len, int level, Files &files) const;

    const char *template_ = "";
    size_t rootLen_ = 0; // the fixed directories before the first conversion
    int depth_ = 0;      // directories below them
    bool timed_ = false;
};
