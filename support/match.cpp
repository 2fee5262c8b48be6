// SPDX-License-Identifier: BSD-2-Clause
#include "match.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <ctime>
#include <string_view>

#include <dirent.h>
#include <langinfo.h>

// What one token of a compiled template stands for. Lit carries its text, the others carry none.
// Composites such as %F or %c have no value here, because tokenize replaces them by their parts.
enum class TemplateNames::Conv : unsigned char {
    Lit,
    Year,        // %Y
    Century,     // %C
    Year2,       // %y
    Month,       // %m
    Mday,        // %d
    MdaySpace,   // %e
    Yday,        // %j
    Hour,        // %H
    HourSpace,   // %k
    Hour12,      // %I
    Hour12Space, // %l
    Minute,      // %M
    Second,      // %S
    Epoch,       // %s
    MonthAbbr,   // %b, %h
    MonthFull,   // %B
    WdayAbbr,    // %a
    WdayFull,    // %A
    AmPm,        // %p
    AmPmLower,   // %P
    WdayMon,     // %u
    WdaySun,     // %w
    IsoYear,     // %G
    IsoYear2,    // %g
    IsoWeek,     // %V
    WeekSun,     // %U
    WeekMon,     // %W
};

using Conv = TemplateNames::Conv;

namespace {

// What a name can tell, each read by one or more conversions.
enum Field {
    Year,
    Century,
    Year2,
    Month,
    Mday,
    Yday,
    Hour,
    Hour12,
    Pm,
    Minute,
    Second,
    Wday,
    IsoYear,
    IsoYear2,
    IsoWeek,
    WeekSun,
    WeekMon,
    // Stays last: it sizes the arrays indexed by Field. It is also the field readingOf gives for
    // Lit and Epoch, so both must be dealt with before that field is used as an index.
    FieldCount
};
// Passed to tryDate as the year when there is no written date to compare with. Years taken from
// names are never negative, so it cannot be mistaken for one.
constexpr int Unset = INT_MIN;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
long long daysFromCivil(long long y, long long m, long long d)
{
    // Years are counted from March here, which puts the leap day last. 1970-01-01 becomes year
    // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Division rounds toward zero, so negative years are moved down first: year -1 must land in
    // era -1, not 0.
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil. tryDate relies on the round trip to recognise dates that do not
// exist.
void civilFromDays(long long z, long long &y, long long &m, long long &d)
{
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months since March: 0 is March, 10 is January. January and February therefore belong to the
    // following calendar year, which the last line adds.
    long long mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

// 0 is Sunday, as in tm_wday. The second + 7 is for days before 1970, where % gives a negative
// rest: day -5 gives -1, then 6, a Saturday.
int weekday(long long days)
{
    return static_cast<int>(((days + 4) % 7 + 7) % 7); // 1970-01-01 was a Thursday
}

// 4 January is in ISO week 1 whatever the year, so the Monday on or before it starts that week. In
// 2026 it is a Sunday, six days are taken off, and week 1 starts on 2025-12-29.
long long isoWeekOneMonday(long long isoYear)
{
    long long jan4 = daysFromCivil(isoYear, 1, 4);
    return jan4 - (weekday(jan4) + 6) % 7;
}

// The two-digit years of %y and %g, as strptime reads them.
int pivot(int yy)
{
    // 68 reads as 2068, 69 as 1969.
    return yy < 69 ? 2000 + yy : 1900 + yy;
}

// How parse reads one conversion. A positive width asks for exactly that many characters, a
// negative one for one up to that many digits. names is an index into names_, filled in the same
// order by compile, and -1 for a number.
struct Reading {
    Field field;
    int width;  // digits; 0 for a name
    int lo, hi; // the range of the value as written
    int shift;  // value = written + shift
    bool space; // padded with a blank, not a zero
    int names;  // which list of names, for a name
};

// Shifts bring written values to the form struct tm uses: %m's 07 is stored as 6, and %j's 001 as
// 0. Fields that several conversions share, such as Month from %m and %b, can then be compared
// directly.
Reading readingOf(Conv c)
{
    switch (c) {
    case Conv::Year:
        return {Year, -6, 0, INT_MAX, 0, false, -1};
    case Conv::Century:
        return {Century, -4, 0, INT_MAX, 0, false, -1};
    case Conv::IsoYear:
        return {IsoYear, -6, 0, INT_MAX, 0, false, -1};
    case Conv::Year2:
        return {Year2, 2, 0, 99, 0, false, -1};
    case Conv::IsoYear2:
        return {IsoYear2, 2, 0, 99, 0, false, -1};
    case Conv::Month:
        return {Month, 2, 1, 12, -1, false, -1};
    case Conv::Mday:
        return {Mday, 2, 1, 31, 0, false, -1};
    case Conv::MdaySpace:
        return {Mday, 2, 1, 31, 0, true, -1};
    case Conv::Yday:
        return {Yday, 3, 1, 366, -1, false, -1};
    case Conv::Hour:
        return {Hour, 2, 0, 23, 0, false, -1};
    case Conv::HourSpace:
        return {Hour, 2, 0, 23, 0, true, -1};
    case Conv::Hour12:
        return {Hour12, 2, 1, 12, 0, false, -1};
    case Conv::Hour12Space:
        return {Hour12, 2, 1, 12, 0, true, -1};
    case Conv::Minute:
        return {Minute, 2, 0, 59, 0, false, -1};
    case Conv::Second:
        // 60 is let through because strftime writes it for a leap second.
        return {Second, 2, 0, 60, 0, false, -1};
    case Conv::WdayMon:
        // Written 1 to 7 with Sunday as 7; parse folds 7 to 0 so that %u and %w agree.
        return {Wday, 1, 1, 7, 0, false, -1};
    case Conv::WdaySun:
        return {Wday, 1, 0, 6, 0, false, -1};
    case Conv::IsoWeek:
        return {IsoWeek, 2, 1, 53, 0, false, -1};
    case Conv::WeekSun:
        return {WeekSun, 2, 0, 53, 0, false, -1};
    case Conv::WeekMon:
        return {WeekMon, 2, 0, 53, 0, false, -1};
    case Conv::MonthAbbr:
        return {Month, 0, 0, 0, 0, false, 0};
    case Conv::MonthFull:
        return {Month, 0, 0, 0, 0, false, 1};
    case Conv::WdayAbbr:
        return {Wday, 0, 0, 0, 0, false, 2};
    case Conv::WdayFull:
        return {Wday, 0, 0, 0, 0, false, 3};
    case Conv::AmPm:
        return {Pm, 0, 0, 0, 0, false, 4};
    case Conv::AmPmLower:
        return {Pm, 0, 0, 0, 0, false, 5};
    default:
        return {FieldCount, 0, 0, 0, 0, false, -1};
    }
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// The fields a name has given so far; a field read twice must read the same.
class TemplateNames::Fields {
public:
    bool has(Field f) const { return v_[f] != 0; }
    // Gives -1 for a field that was not read, so callers ask has() first or allow for -1.
    int operator[](Field f) const { return v_[f] - 1; }
    bool set(Field f, int value)
    {
        // The + 1 cannot overflow: the longest number stored here has six digits.
        if (v_[f] != 0 && v_[f] != value + 1)
            return false;
        v_[f] = value + 1;
        return true;
    }
    bool hasEpoch() const { return hasEpoch_; }
    long long epoch() const { return epoch_; }
    // Kept apart from v_ with a flag of its own, since an epoch may be zero or negative and needs
    // more than an int.
    bool setEpoch(long long value)
    {
        if (hasEpoch_ && epoch_ != value)
            return false;
        hasEpoch_ = true;
        epoch_ = value;
        return true;
    }

private:
    int v_[FieldCount] = {}; // value + 1 (every value read is at least 0); 0 when not read
    long long epoch_ = 0;
    bool hasEpoch_ = false;
};

namespace {

// The instant a local time names: of the readings that give it back (two in
// a repeated hour), the latest not after `modified`, else the earliest.
time_t instantOf(const struct tm &local, time_t modified)
{
    time_t found[2] = {};
    int count = 0;
    // mktime is asked once as standard and once as summer time. With the wrong flag it returns a
    // shifted time, which localtime_r then shows as a different clock reading, so that answer is
    // dropped. The same instant found twice counts once.
    for (int isdst = 0; isdst <= 1; isdst++) {
        struct tm t = local;
        t.tm_isdst = isdst;
        time_t e = mktime(&t);
        struct tm back;
        if (!localtime_r(&e, &back) || back.tm_year != local.tm_year || back.tm_mon != local.tm_mon ||
            back.tm_mday != local.tm_mday || back.tm_hour != local.tm_hour || back.tm_min != local.tm_min ||
            back.tm_sec != local.tm_sec || (count == 1 && found[0] == e))
            continue;
        found[count++] = e;
    }
    // No instant reads back as this time: it lies in the hour skipped when the clock goes forward,
    // or has second 60 where the zone's clock has none. mktime then normalises it.
    if (count == 0) {
        struct tm t = local;
        t.tm_isdst = -1;
        return mktime(&t);
    }
    if (count == 2 && found[0] > found[1])
        std::swap(found[0], found[1]);
    // With readings at 1000 and 4600, a file modified at 5000 gets 4600 and one modified at 4000
    // gets 1000, since a log cannot have been started after its last write.
    return count == 2 && found[1] <= modified ? found[1] : found[0];
}

} // namespace

// NOLINTNEXTLINE(misc-no-recursion): composites (%c, %F, ...) nest at most three deep
bool TemplateNames::tokenize(const char *fmt, std::vector<Token> &out, std::string &why, int depth)
{
    // Neighbouring literal text is joined into one token, also across %% and the edges of a
    // composite, because all depths append to the same list.
    auto literal = [&](char c) {
        if (out.empty() || out.back().conv != Conv::Lit)
            out.push_back({Conv::Lit, {}});
        out.back().text += c;
    };
    for (size_t i = 0; fmt[i] != '\0'; i++) {
        if (fmt[i] != '%') {
            literal(fmt[i]);
            continue;
        }
        // This may be the terminating zero, for a template that ends in %; the default case
        // reports it.
        char c = fmt[i + 1];
        const char *composite = nullptr;
        Conv conv = Conv::Lit;
        switch (c) {
        case '%':
            literal('%');
            break;
        case 'n':
            literal('\n');
            break;
        case 't':
            literal('\t');
            break;
        case 'Y':
            conv = Conv::Year;
            break;
        case 'C':
            conv = Conv::Century;
            break;
        case 'y':
            conv = Conv::Year2;
            break;
        case 'm':
            conv = Conv::Month;
            break;
        case 'd':
            conv = Conv::Mday;
            break;
        case 'e':
            conv = Conv::MdaySpace;
            break;
        case 'j':
            conv = Conv::Yday;
            break;
        case 'H':
            conv = Conv::Hour;
            break;
        case 'k':
            conv = Conv::HourSpace;
            break;
        case 'I':
            conv = Conv::Hour12;
            break;
        case 'l':
            conv = Conv::Hour12Space;
            break;
        case 'M':
            conv = Conv::Minute;
            break;
        case 'S':
            conv = Conv::Second;
            break;
        case 's':
            conv = Conv::Epoch;
            break;
        case 'b':
        case 'h':
            conv = Conv::MonthAbbr;
            break;
        case 'B':
            conv = Conv::MonthFull;
            break;
        case 'a':
            conv = Conv::WdayAbbr;
            break;
        case 'A':
            conv = Conv::WdayFull;
            break;
        case 'p':
            conv = Conv::AmPm;
            break;
        case 'P':
            conv = Conv::AmPmLower;
            break;
        case 'u':
            conv = Conv::WdayMon;
            break;
        case 'w':
            conv = Conv::WdaySun;
            break;
        case 'G':
            conv = Conv::IsoYear;
            break;
        case 'g':
            conv = Conv::IsoYear2;
            break;
        case 'V':
            conv = Conv::IsoWeek;
            break;
        case 'U':
            conv = Conv::WeekSun;
            break;
        case 'W':
            conv = Conv::WeekMon;
            break;
        case 'F':
            composite = "%Y-%m-%d";
            break;
        case 'T':
            composite = "%H:%M:%S";
            break;
        case 'R':
            composite = "%H:%M";
            break;
        case 'D':
            composite = "%m/%d/%y";
            break;
        case 'c':
            // The locale's own format is expanded like a template, so a conversion in it that
            // cannot be read back refuses the whole template. LC_TIME must be set before compile
            // runs.
            composite = nl_langinfo(D_T_FMT);
            break;
        case 'x':
            composite = nl_langinfo(D_FMT);
            break;
        case 'X':
            composite = nl_langinfo(T_FMT);
            break;
        case 'r':
            composite = nl_langinfo(T_FMT_AMPM);
            break;
        default: {
            // Flags, widths and E/O modifiers, then the conversion: name it whole.
            size_t j = i + 1;
            // The test for zero comes first because strchr also finds the terminator of its list,
            // and j would run past the end of the template.
            while (fmt[j] != '\0' && (strchr("_-0^#EO", fmt[j]) || isDigit(fmt[j])))
                j++;
            // Takes the text from the % through the conversion letter, so %-5d is reported as
            // "%-5d cannot be read back".
            why = fmt[j] == '\0' ? std::string("a lone % at the end") : std::string(fmt + i, j - i + 1);
            why += " cannot be read back";
            return false;
        }
        }
        if (composite) {
            // The template itself is depth 0, and a composite met at depth 3 is refused. That
            // bounds the recursion even for a locale format that refers to itself.
            if (depth > 2 || !tokenize(composite, out, why, depth + 1))
                return false;
        } else if (conv != Conv::Lit) {
            out.push_back({conv, {}});
        }
        // Steps over the conversion letter; the loop's own increment then moves past the pair.
        i++;
    }
    return true;
}

// Prepares all that match, scan and madeDirs use, and must have returned true before their results
// mean anything. On false, why holds the reason to show the user.
bool TemplateNames::compile(const char *szTemplate, bool sizeNumbers, std::string &why)
{
    template_ = szTemplate;
    tokens_.clear();
    if (!tokenize(szTemplate, tokens_, why, 0))
        return false;

    bool has[FieldCount] = {};
    bool epoch = false, any = false;
    for (const Token &t : tokens_) {
        if (t.conv == Conv::Lit)
            continue;
        any = true;
        if (t.conv == Conv::Epoch)
            epoch = true;
        else
            has[readingOf(t.conv).field] = true;
    }
    // With size numbers a plain name is enough: app.log, app.log.1 and app.log.2 are told apart by
    // the number that match reads.
    if (!any && !sizeNumbers) {
        why = "it has no conversion, so it names one file (with --size, the numbers tell files apart)";
        return false;
    }
    bool year = has[Year] || has[Year2];
    if (has[Century] && !has[Year2] && !has[Year]) {
        why = "%C without %y cannot be read back";
        return false;
    }
    if ((has[WeekSun] || has[WeekMon]) && !year) {
        why = "%U or %W without a year cannot be read back";
        return false;
    }
    if (has[IsoWeek] && !year && !has[IsoYear] && !has[IsoYear2]) {
        why = "%V without a year cannot be read back";
        return false;
    }
    // %V with only a calendar year is accepted but does not fix a day: 2024-01-01 and 2024-12-30
    // are both Mondays of a week 01 in 2024.
    bool isoDay = has[IsoWeek] && has[Wday] && (has[IsoYear] || has[IsoYear2]);
    bool weekDay = (has[WeekSun] || has[WeekMon]) && has[Wday] && year;
    // True when the name settles the date by itself. A template such as %m-%d still matches, but
    // resolve then reports the first fitting day from 2000 on, which is not the real year.
    timed_ = epoch || isoDay || weekDay || (year && ((has[Month] && has[Mday]) || has[Yday]));

    // The names of this locale, as strftime writes them.
    static const char *const formats[] = {"%b", "%B", "%a", "%A", "%p", "%P"};
    // The order matches Reading's names index: months, weekdays, then AM and PM, for which hours 0
    // and 12 are formatted. The texts belong to the locale in force now, and expandsTo calls
    // strftime again later, so LC_TIME must not change in between.
    for (int k = 0; k < 6; k++) {
        names_[k].clear();
        int count = k < 2 ? 12 : k < 4 ? 7 : 2;
        for (int i = 0; i < count; i++) {
            struct tm tm = {};
            tm.tm_year = 126;
            tm.tm_mday = 1;
            tm.tm_mon = k < 2 ? i : 0;
            tm.tm_wday = k >= 2 && k < 4 ? i : 0;
            tm.tm_hour = k >= 4 ? i * 12 : 0;
            char text[256];
            size_t n = strftime(text, sizeof text, formats[k], &tm);
            // The length is passed along because a locale may have no AM or PM text. The entry is
            // then empty, and parse matches it without consuming anything, trying AM first.
            names_[k].emplace_back(text, n);
        }
    }

    // Path components: the fixed ones in front are the root; the walk
    // starts at the first that varies.
    std::vector<std::vector<Token>> comps(1);
    for (const Token &t : tokens_) {
        if (t.conv != Conv::Lit) {
            comps.back().push_back(t);
            continue;
        }
        // Composites are already expanded, so the slashes that %D writes separate directories just
        // like those typed in the template.
        for (char c : t.text) {
            if (c == '/') {
                comps.emplace_back();
                continue;
            }
            if (comps.back().empty() || comps.back().back().conv != Conv::Lit)
                comps.back().push_back({Conv::Lit, {}});
            comps.back().back().text += c;
        }
    }
    // Without any conversion the last component is still kept out of the root, so that scan has a
    // level in which to look for numbered and compressed files.
    size_t first = comps.size() - 1;
    for (size_t i = 0; i < comps.size(); i++) {
        bool varies = false;
        for (const Token &t : comps[i])
            varies = varies || t.conv != Conv::Lit;
        if (varies) {
            first = i;
            break;
        }
    }
    // For /var/log/%Y/app.%d the root is /var/log/ and the levels are %Y and app.%d. A relative
    // template that varies in its first component has an empty root.
    root_.clear();
    for (size_t i = 0; i < first; i++) {
        for (const Token &t : comps[i])
            root_ += t.text;
        root_ += '/';
    }
    levels_.assign(comps.begin() + static_cast<long>(first), comps.end());
    // Parallel to levels_. It lets walk enter a fixed directory below a varying one by name
    // instead of listing its parent.
    varies_.clear();
    for (const auto &level : levels_) {
        bool varies = false;
        for (const Token &t : level)
            varies = varies || t.conv != Conv::Lit;
        varies_.push_back(varies);
    }
    return true;
}

// NOLINTNEXTLINE(misc-no-recursion): one level per token of the template
bool TemplateNames::parse(const std::vector<Token> &tokens, size_t at, const char *s, Fields &f,
                          const Target *target) const
{
    // The end of the tokens must be the end of the string. The date is resolved here, inside the
    // search, so a split that gives an impossible date sends parse back to try another. Directory
    // names come without a target and are checked for shape only.
    if (at == tokens.size())
        return *s == '\0' && (!target || resolve(f, *target));
    const Token &t = tokens[at];
    if (t.conv == Conv::Lit) {
        size_t n = t.text.size();
        // strncmp stops at the end of s, so s + n is reached only when all n characters are there.
        return strncmp(s, t.text.c_str(), n) == 0 && parse(tokens, at + 1, s + n, f, target);
    }
    if (t.conv == Conv::Epoch) {
        const char *p = s + (*s == '-');
        size_t digits = 0;
        while (digits < 19 && isDigit(p[digits]))
            digits++;
        // The longest run is tried first, then shorter ones, as the digits may belong partly to
        // the next conversion: for %s%H, 170000000005 can split into 1700000000 and 05.
        for (size_t len = digits; len > 0; len--) {
            long long value = 0;
            for (size_t i = 0; i < len; i++)
                value = value * 10 + (p[i] - '0');
            // Each attempt works on a copy, so that a failed one leaves no field behind for the
            // next.
            Fields g = f;
            if (g.setEpoch(*s == '-' ? -value : value) && parse(tokens, at + 1, p + len, g, target))
                return true;
        }
        return false;
    }
    Reading r = readingOf(t.conv);
    if (r.names >= 0) {
        const std::vector<std::string> &names = names_[r.names];
        // A match is not final: one name may be the beginning of another, and the loop goes on
        // when the rest of the string does not fit.
        for (size_t i = 0; i < names.size(); i++) {
            if (strncmp(s, names[i].c_str(), names[i].size()) != 0)
                continue;
            Fields g = f;
            if (g.set(r.field, static_cast<int>(i)) && parse(tokens, at + 1, s + names[i].size(), g, target))
                return true;
        }
        return false;
    }
    // Numbers: a fixed width, or (negative width) up to that many digits.
    int most = r.width < 0 ? -r.width : r.width;
    int digits = 0;
    // A blank-padded field is two characters either way. In " 5" the blank counts as 0 below,
    // which gives 5.
    if (r.space && s[0] == ' ' && isDigit(s[1]))
        digits = 2;
    else
        while (digits < most && isDigit(s[digits]))
            digits++;
    // A fixed width gets one attempt, and none if digits are missing. A year backs off: %Y%m on
    // 202607 tries 202607 and 20260, which leave too little for the month, then 2026 with 07.
    for (int len = digits; len >= (r.width < 0 ? 1 : r.width) && len > 0; len--) {
        long long value = 0;
        for (int i = 0; i < len; i++)
            value = value * 10 + (s[i] == ' ' ? 0 : s[i] - '0');
        if (value < r.lo || value > r.hi)
            continue;
        int v = static_cast<int>(value) + r.shift;
        if (t.conv == Conv::WdayMon)
            v %= 7;
        Fields g = f;
        if (g.set(r.field, v) && parse(tokens, at + 1, s + len, g, target))
            return true;
    }
    return false;
}

// Expands the whole template for the candidate and compares it byte for byte. strftime returns 0
// both for no output and for output that does not fit, so 0 is accepted only for an empty
// template. tm_wday and tm_yday must be filled in, as strftime does not derive them.
bool TemplateNames::expandsTo(const struct tm &tm, const std::string &stem) const
{
    char name[1024];
    size_t n = strftime(name, sizeof name, template_.c_str(), &tm);
    return (n > 0 || template_.empty()) && stem == std::string_view(name, n);
}

bool TemplateNames::resolve(const Fields &f, const Target &target) const
{
    const std::string &stem = target.stem;
    // An epoch fixes the instant alone. Other fields in the name are not looked at one by one; the
    // comparison with the expansion covers them.
    if (f.hasEpoch()) {
        time_t t = static_cast<time_t>(f.epoch());
        struct tm tm;
        if (!localtime_r(&t, &tm) || !expandsTo(tm, stem))
            return false;
        target.info.time = t;
        return true;
    }
    const Fields &v = f;
    // %H wins over %I. With %I, 12 counts as 0 before the PM half is added, so 12 AM is 0 and 12
    // PM is 12. A missing %p reads as -1 and leaves the morning; %p alone gives 0 or 12.
    int hour = 0;
    if (f.has(Hour))
        hour = v[Hour];
    else if (f.has(Hour12))
        hour = v[Hour12] % 12 + (v[Pm] == 1 ? 12 : 0);
    else if (f.has(Pm))
        hour = v[Pm] * 12;
    int minute = f.has(Minute) ? v[Minute] : 0;
    int second = f.has(Second) ? v[Second] : 0;

    // The years to try: the one the name gives, or, without one, a span in
    // which every date falls on every weekday and 29 February occurs.
    long long lo = 2000, hi = 2027;
    bool iso = f.has(IsoYear) || f.has(IsoYear2);
    if (f.has(Year))
        lo = hi = v[Year];
    else if (f.has(Year2))
        lo = hi = f.has(Century) ? v[Century] * 100LL + v[Year2] : pivot(v[Year2]);
    else if (iso)
        lo = hi = f.has(IsoYear) ? v[IsoYear] : pivot(v[IsoYear2]);

    // A date counts if it agrees with every field the name gives; the
    // expansion then has the last word.
    auto tryDate = [&](long long days, long long y0, long long m0, long long d0) {
        long long y, m, d;
        civilFromDays(days, y, m, d);
        // 31 February 2026 comes out of daysFromCivil as the day number of 3 March, and the date
        // read back differs. Candidates given as day numbers pass Unset and skip this.
        if (y0 != Unset && (y != y0 || m != m0 || d != d0))
            return false; // no such date
        int wday = weekday(days);
        long long yday = days - daysFromCivil(y, 1, 1);
        // An ISO week belongs to the year that holds its Thursday. For Monday 2024-12-30 that is
        // 2025-01-02, hence week 1 of 2025.
        long long thursday = days - (wday + 6) % 7 + 3;
        long long ty, tm_, td;
        civilFromDays(thursday, ty, tm_, td);
        long long isoWeek = (thursday - daysFromCivil(ty, 1, 1)) / 7 + 1;
        // Days before the year's first Sunday, or first Monday for weekMon, are week 0. In 2026,
        // Saturday 3 January gives (2 + 7 - 6) / 7 = 0 and Sunday the 4th gives (3 + 7 - 0) / 7 =
        // 1.
        long long weekSun = (yday + 7 - wday) / 7;
        long long weekMon = (yday + 7 - (wday + 6) % 7) / 7;
        const std::pair<Field, long long> checks[] = {{Year, y},          {Year2, (y % 100 + 100) % 100},
                                                      {Century, y / 100}, {Month, m - 1},
                                                      {Mday, d},          {Yday, yday},
                                                      {Wday, wday},       {IsoYear, ty},
                                                      {IsoWeek, isoWeek}, {IsoYear2, (ty % 100 + 100) % 100},
                                                      {WeekSun, weekSun}, {WeekMon, weekMon}};
        // Rejects a candidate that contradicts any date field read, including those that did not
        // help to choose it, such as a weekday beside a full date.
        for (const auto &[field, value] : checks)
            if (f.has(field) && v[field] != value)
                return false;
        struct tm tm = {};
        tm.tm_year = static_cast<int>(y - 1900);
        tm.tm_mon = static_cast<int>(m - 1);
        tm.tm_mday = static_cast<int>(d);
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_wday = wday;
        tm.tm_yday = static_cast<int>(yday);
        if (!expandsTo(tm, stem))
            return false;
        target.info.time = instantOf(tm, target.modified);
        return true;
    };

    // The first candidate that passes wins, so the order of years and days below decides the
    // result when the name leaves a choice.
    for (long long y = lo; y <= hi; y++) {
        if (f.has(Yday)) {
            // The stored day counts from 0. Day 366 of a common year runs into the next year and
            // fails the Yday check.
            if (tryDate(daysFromCivil(y, 1, 1) + v[Yday], Unset, 0, 0))
                return true;
        } else if (f.has(Month) && f.has(Mday)) {
            if (tryDate(daysFromCivil(y, v[Month] + 1, v[Mday]), y, v[Month] + 1, v[Mday]))
                return true;
        } else if (f.has(IsoWeek)) {
            // With a calendar year only, the week may belong to the year before or after.
            long long first = iso ? (f.has(IsoYear) ? v[IsoYear] : pivot(v[IsoYear2])) : y - 1;
            long long last = iso ? first : y + 1;
            for (long long isoYear = first; isoYear <= last; isoYear++) {
                long long monday = isoWeekOneMonday(isoYear) + 7LL * (v[IsoWeek] - 1);
                // Without a weekday in the name, the earliest day of the week that fits is taken.
                for (int k = 0; k < 7; k++)
                    if (tryDate(monday + k, Unset, 0, 0))
                        return true;
            }
        } else if (f.has(WeekSun) || f.has(WeekMon)) {
            long long jan1 = daysFromCivil(y, 1, 1), next = daysFromCivil(y + 1, 1, 1);
            for (long long day = jan1; day < next; day++)
                if (tryDate(day, Unset, 0, 0))
                    return true;
        } else {
            // Whatever is missing is tried from its lowest value: 2026-07 gives 1 July. Days a
            // month does not have are turned away by tryDate.
            int m0 = f.has(Month) ? v[Month] : 0, m1 = f.has(Month) ? v[Month] : 11;
            int d0 = f.has(Mday) ? v[Mday] : 1, d1 = f.has(Mday) ? v[Mday] : 31;
            for (int m = m0; m <= m1; m++)
                for (int d = d0; d <= d1; d++)
                    if (tryDate(daysFromCivil(y, m + 1, d), y, m + 1, d))
                        return true;
        }
    }
    return false;
}

bool TemplateNames::matchStem(const std::string &stem, NameInfo &info, time_t modified) const
{
    Fields f;
    Target target = {stem, info, modified};
    return parse(tokens_, 0, stem.c_str(), f, &target);
}

// The whole path is compared, directories included, so it must be spelled as the template spells
// it. info is written only when the result is true.
bool TemplateNames::match(const std::string &path, NameInfo &info, time_t modified) const
{
    static const char *const suffixes[] = {".gz", ".xz", ".zst", ".bz2", ".lz4"};
    // A suffix is taken as one when it can be: compression first, then the number.
    for (int compressed = 1; compressed >= 0; compressed--) {
        // app.log.2.gz loses .gz, then .2, and app.log is matched. If the template itself ends in
        // .gz, that round finds nothing and the second one matches the path with its ending kept.
        std::string base = path;
        if (compressed) {
            const char *found = nullptr;
            for (const char *sfx : suffixes) {
                size_t n = strlen(sfx);
                if (base.size() > n && base.compare(base.size() - n, n, sfx) == 0)
                    found = sfx;
            }
            if (!found)
                continue;
            base.resize(base.size() - strlen(found));
        }
        size_t dot = base.rfind('.');
        size_t digits = dot == std::string::npos ? 0 : base.size() - dot - 1;
        // numberedName writes neither 0 nor leading zeros, so .05 is part of the name. Nine digits
        // at most keep the number within an unsigned.
        bool numbered = digits > 0 && digits <= 9 && base[dot + 1] != '0';
        for (size_t i = 1; numbered && i <= digits; i++)
            numbered = isDigit(base[dot + i]);
        if (numbered && matchStem(base.substr(0, dot), info, modified)) {
            info.number = static_cast<unsigned>(std::stoul(base.substr(dot + 1)));
            info.compressed = compressed;
            return true;
        }
        // Digits after the last dot may belong to the template: for app.%Y, app.2026 fails as
        // number 2026 of app and matches here.
        if (matchStem(base, info, modified)) {
            info.number = 0;
            info.compressed = compressed;
            return true;
        }
    }
    return false;
}

// NOLINTNEXTLINE(misc-no-recursion): one level per directory of the template
void TemplateNames::walk(size_t level, const std::string &dir, std::vector<File> &files) const
{
    // The last level is always listed, even when it is fixed, since numbers and compression
    // endings vary there.
    bool leaf = level + 1 == levels_.size();
    if (!leaf && !varies_[level]) {
        std::string path = dir;
        for (const Token &t : levels_[level])
            path += t.text;
        struct stat st;
        // lstat does not follow links, so a symbolic link to a directory is not entered, here or
        // below.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            walk(level + 1, path + "/", files);
        return;
    }
    // The current directory is listed as "." but the paths are built without it, because match
    // compares them with the template's own expansion.
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return;
    // Names are collected first so that the directory is closed before the recursion, which keeps
    // one stream open at a time however deep the template is.
    std::vector<std::string> names;
    while (const struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string &name : names) {
        std::string path = dir + name;
        if (!leaf) {
            Fields f;
            struct stat st;
            // Each level is parsed with fresh fields, so directories that contradict each other
            // get through here; match settles that for the full path.
            if (parse(levels_[level], 0, name.c_str(), f, nullptr) && lstat(path.c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode))
                walk(level + 1, path + "/", files);
            continue;
        }
        File file;
        // Links, directories and files that have vanished since the listing are left out. The
        // modification time goes to match to choose between the two readings of a repeated hour.
        if (lstat(path.c_str(), &file.st) == 0 && S_ISREG(file.st.st_mode) &&
            match(path, file.info, file.st.st_mtim.tv_sec)) {
            file.path = path;
            files.push_back(std::move(file));
        }
    }
}

// The files come in the order the directories list them, not by time or number. Directories that
// cannot be opened are passed over without notice.
std::vector<TemplateNames::File> TemplateNames::scan() const
{
    std::vector<File> files;
    if (!levels_.empty())
        walk(0, root_, files);
    return files;
}

// The directories of path below the fixed root, deepest first, the order in which emptied ones can
// be removed. With root /var/log/, the path /var/log/2026/07/app gives /var/log/2026/07, then
// /var/log/2026. A path outside the root gives none.
std::vector<std::string> TemplateNames::madeDirs(const std::string &path) const
{
    std::vector<std::string> dirs;
    if (path.compare(0, root_.size(), root_) != 0)
        return dirs;
    for (size_t at = root_.size(); (at = path.find('/', at)) != std::string::npos; at++)
        dirs.push_back(path.substr(0, at));
    return {dirs.rbegin(), dirs.rend()};
}
