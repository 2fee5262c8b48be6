// SPDX-License-Identifier: BSD-2-Clause
// What operators get: the installed tree, the version they see, the man page.
#include "harness.h"

#include <string>

#include <gtest/gtest.h>

using namespace harness;

namespace {

// Checks the shipped documents and the installed tree against the sources and build they come
// from. Most tests run a real tool through shell() and search its output as text, while the
// version test only reads source files. The page named here is the shared input: it is compared
// byte for byte with the installed copy, searched for the version, rendered by man and passed to
// groff and mandoc. Each test gathers its own data, so they can run in any order.
const std::string ManPage = std::string(SOURCE_DIR) + "/doc/logcycle.1";

TEST(Install, StagesExactlyTheBinaryAndTheManPage)
{
    Sandbox box;
    // Staged under the sandbox's logs directory so that box.files() lists the result, with names
    // that begin with "stage/".
    std::string stage = box.logs() + "/stage";
    Shell install =
        shell(shellWord(CMAKE_COMMAND) + " --install " + shellWord(BUILD_DIR) + " --prefix " + shellWord(stage));
    ASSERT_EQ(install.status, 0) << install.output;

    Files files = box.files();
    // Fatal, because the checks below assume that the tree holds these two files and nothing else.
    ASSERT_EQ(files.size(), 2U) << "installed more or less than expected";
    EXPECT_EQ(files["stage/share/man/man1/logcycle.1"], readFile(ManPage));
    Shell usage = shell(shellWord(stage + "/bin/logcycle"));
    EXPECT_EQ(usage.status, 1);
    EXPECT_NE(usage.output.find("<logfile template> <rotation time in seconds> [locale]"), std::string::npos);
}

// The version lives in the CMake project; everything that shows it agrees.
TEST(Version, ManPageNewsAndDebianChangelogAgreeWithTheProject)
{
    std::string version = PROJECT_VERSION;
    std::string man = readFile(ManPage);
    size_t th = man.find("\n.TH ");
    // The match begins at the newline before .TH, hence th + 1: with th = 10 and the next newline
    // at 40, this takes 29 characters from 11. Without a match th + 1 wraps to 0 and the page's
    // first line is taken.
    std::string header = man.substr(th + 1, man.find('\n', th + 1) - th - 1);
    // The closing quote is part of the search, so version 1.2 does not match a header that says
    // 1.2.1.
    EXPECT_NE(header.find(" \"logcycle " + version + "\" "), std::string::npos) << header;
    // rfind from position 0 can match only at the start, so the newest entry must be the project's
    // version; an older entry further down does not count.
    EXPECT_EQ(source("NEWS").rfind("logcycle " + version + " (", 0), 0U);
    EXPECT_EQ(source("debian/changelog").rfind("logcycle (" + version + ") ", 0), 0U);
    EXPECT_NE(source("README.md").find("logcycle_" + version + "_amd64.deb"), std::string::npos);
}

// The web-server examples the tests run are what the man page shows of their
// lines, and the README shows each server's Debian block whole.
TEST(Docs, WebServerExamplesAreTheTestedFiles)
{
    std::string readme = source("README.md");
    // The wide page keeps long configuration lines from being wrapped, and col -bx removes
    // overstrikes and turns tabs into spaces, so lines can be searched as plain text.
    Shell man = shell("MANWIDTH=200 man -l " + shellWord(ManPage) + " | col -bx");
    ASSERT_EQ(man.status, 0) << man.output;
    size_t from = man.output.find("\nEXAMPLES\n");
    ASSERT_NE(from, std::string::npos) << "no EXAMPLES section";
    std::string examples = man.output.substr(from, man.output.find("\nCAVEATS\n", from) - from);
    // nginx's lines and unit are shown in WEB SERVERS, beside what they need.
    enum class Readme { Whole, Not };
    struct Example {
        const char *name;
        // Refers to one of the two strings above, which outlive the loop.
        const std::string &shownIn;
        const char *where;
        Readme readme;
    };
    for (const Example &example : {Example{"lighttpd.conf", examples, "EXAMPLES", Readme::Not},
                                   Example{"h2o.conf", examples, "EXAMPLES", Readme::Not},
                                   Example{"lighttpd-hourly.conf", examples, "EXAMPLES", Readme::Not},
                                   Example{"h2o-dated.conf", examples, "EXAMPLES", Readme::Not},
                                   Example{"lighttpd-capped.conf", examples, "EXAMPLES", Readme::Not},
                                   Example{"lighttpd-retention.conf", examples, "EXAMPLES", Readme::Not},
                                   Example{"lighttpd-stats.conf", examples, "EXAMPLES", Readme::Not},
                                   Example{"lighttpd-debian.conf", examples, "EXAMPLES", Readme::Whole},
                                   Example{"h2o-debian.conf", examples, "EXAMPLES", Readme::Whole},
                                   Example{"nginx-logcycle-debian.conf", examples, "EXAMPLES", Readme::Whole},
                                   Example{"nginx-logcycle.conf", man.output, "page", Readme::Whole},
                                   Example{"nginx-logcycle@.service", man.output, "page", Readme::Not}}) {
        std::string text = source(std::string("doc/examples/") + example.name);
        // An empty text would pass the loop below without one line compared.
        ASSERT_FALSE(text.empty()) << example.name;
        if (example.readme == Readme::Whole) {
            EXPECT_NE(readme.find("```\n" + text + "```\n"), std::string::npos)
                << example.name << " is not in the README as it is";
        }
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line[0] != '#') {
                // The newline makes the match reach the end of the rendered line, so a longer line
                // that merely starts the same fails; deeper indentation still matches.
                EXPECT_NE(example.shownIn.find("  " + line + "\n"), std::string::npos)
                    << example.name << " line missing from the man " << example.where << ": " << line;
            }
            at = end + 1;
        }
    }
}

TEST(ManPage, RendersWithEverySectionAndGroffWarnsOfNothing)
{
    // With -z groff formats the page without printing it, so the output can be required to be
    // empty.
    Shell groff = shell("groff -ww -z -man " + shellWord(ManPage));
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.output, "");
    Shell man = shell("MANWIDTH=80 man -l " + shellWord(ManPage) + " | col -b");
    ASSERT_EQ(man.status, 0) << man.output;
    // A heading must fill its line from the first column: "NAME" is not satisfied by "FILE NAMES".
    for (const char *section :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ARGUMENTS", "FILE NAMES", "ROTATION", "RETIRED FILES",
          "SIGNALS", "EXIT STATUS", "SECURITY", "WEB SERVERS", "ENVIRONMENT", "EXAMPLES", "CAVEATS", "SEE ALSO"})
        EXPECT_NE(man.output.find(std::string("\n") + section + "\n"), std::string::npos) << section;
}

TEST(ManPage, MandocLintsClean)
{
    if (shell("command -v mandoc").status != 0)
        SKIP_OR_FAIL("mandoc is not installed (tests/run-all installs it)");
    Shell lint = shell("mandoc -T lint " + shellWord(ManPage));
    EXPECT_EQ(lint.status, 0);
    EXPECT_EQ(lint.output, "");
}

} // namespace
