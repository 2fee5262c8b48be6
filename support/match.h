// SPDX-License-Identifier: BSD-2-Clause
// Which files a template could have made: a name is read back with the
// template into a time, and counts only if expanding the template with that
// time gives the name again. Optional after it: the .N of --size and one
// compression suffix.
#pragma once

#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>

struct NameInfo {
    time_t time = 0;     // the instant the name encodes
    unsigned number = 0; // the --size number; 0 for the first file
    bool compressed = false;
};

class TemplateNames {
public:
    // Reads the template in the current LC_TIME locale. False, with the
    // reason in `why`, when its names cannot be recognised: a conversion
    // that cannot be read back, or no conversion at all unless the --size
    // numbers tell the files apart.
    bool compile(const char *szTemplate, bool sizeNumbers, std::string &why);

    // Whether the names encode at least a year and a day, so that they give
    // the order of the files.
    bool timed() const { return timed_; }

    // Whether `path`, spelt as the template spells it, is a name the
    // template makes. A local time that occurs twice (the hour repeated when
    // daylight saving ends) is read as the later instant not after
    // `modified`, the file's modification time.
    bool match(const std::string &path, NameInfo &info, time_t modified = std::numeric_limits<time_t>::max()) const;

    struct File {
        std::string path;
        NameInfo info;
        struct stat st;
    };
    // The regular files whose names the template makes, in directories whose
    // names it makes. Symbolic links are neither followed nor counted.
    std::vector<File> scan() const;

    // The directories above a matched `path` that vary with the time,
    // deepest first: the only ones that may be removed once empty.
    std::vector<std::string> madeDirs(const std::string &path) const;

    enum class Conv : unsigned char;
    struct Token {
        Conv conv;
        std::string text; // for literal text
    };

private:
    class Fields;
    bool tokenize(const char *fmt, std::vector<Token> &out, std::string &why, int depth);
    struct Target {
        const std::string &stem;
        NameInfo &info;
        time_t modified;
    };
    bool parse(const std::vector<Token> &tokens, size_t at, const char *s, Fields &f, const Target *target) const;
    bool resolve(const Fields &f, const Target &target) const;
    bool expandsTo(const struct tm &tm, const std::string &stem) const;
    bool matchStem(const std::string &stem, NameInfo &info, time_t modified) const;
    void walk(size_t level, const std::string &dir, std::vector<File> &files) const;

    std::string template_;
    std::vector<Token> tokens_;              // the whole name
    std::vector<std::vector<Token>> levels_; // below root_, one per path component
    std::vector<bool> varies_;               // whether a level holds a conversion
    std::string root_;                       // the fixed directories before the first that varies
    std::vector<std::string> names_[6];      // month, weekday, am/pm names in this locale
    bool timed_ = false;
};
