// What operators get: the installed tree, the packages and the man page.
#include "harness.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace harness;

namespace {

struct Shell {
    int status;
    std::string output; // standard output and error together
};

Shell shell(const std::string &command)
{
    Shell result{-1, {}};
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        result.output.append(chunk, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

const std::string ManPage = std::string(SOURCE_DIR) + "/doc/logcycle.1";

// Packages are made from the plain build; a sanitizer build would drag its
// runtime into the dependencies.
class Packaging : public testing::Test {
protected:
    void SetUp() override
    {
        if (getenv("LOGCYCLE_SANITIZED"))
            GTEST_SKIP() << "packages are checked on the plain build";
    }
};

TEST_F(Packaging, InstallStagesExactlyTheBinaryAndTheManPage)
{
    Sandbox box;
    std::string stage = box.logs() + "/stage";
    Shell install = shell(std::string(CMAKE_COMMAND) + " --install " + BUILD_DIR + " --prefix " + stage);
    ASSERT_EQ(install.status, 0) << install.output;

    Files files = box.files();
    ASSERT_EQ(files.size(), 2U) << "installed more or less than expected";
    EXPECT_EQ(files["stage/share/man/man1/logcycle.1"], readFile(ManPage));
    Shell usage = shell(stage + "/bin/logcycle");
    EXPECT_EQ(usage.status, 1);
    EXPECT_NE(usage.output.find("<logfile template> <rotation time in seconds> [locale]"), std::string::npos);
}

TEST_F(Packaging, DebAndTarballHoldBinaryManPageAndDependencies)
{
    Sandbox box;
    std::string out = box.dir() + "/packages";
    Shell pack = shell("cd " + std::string(BUILD_DIR) + " && " + CPACK_COMMAND + " -B " + out);
    ASSERT_EQ(pack.status, 0) << pack.output;
    std::string deb = out + "/logcycle_" + PROJECT_VERSION + "_amd64.deb";
    std::string tgz = out + "/logcycle-" + PROJECT_VERSION + "-Linux.tar.gz";

    EXPECT_EQ(shell("dpkg-deb -f " + deb + " Package").output, "logcycle\n");
    EXPECT_EQ(shell("dpkg-deb -f " + deb + " Version").output, std::string(PROJECT_VERSION) + "\n");
    // The shared-library scan, not a hand-written list, names the C library.
    EXPECT_EQ(shell("dpkg-deb -f " + deb + " Depends").output.rfind("libc6 (>= ", 0), 0U);
    std::string contents = shell("dpkg-deb -c " + deb).output;
    EXPECT_NE(contents.find("./usr/bin/logcycle\n"), std::string::npos) << contents;
    EXPECT_NE(contents.find("./usr/share/man/man1/logcycle.1\n"), std::string::npos) << contents;

    std::string listing = shell("tar tzf " + tgz).output;
    EXPECT_NE(listing.find("/bin/logcycle\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/share/man/man1/logcycle.1\n"), std::string::npos) << listing;
}

TEST(ManPage, RendersWithEverySectionAndLintsClean)
{
    Shell groff = shell("groff -ww -z -man " + ManPage);
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.output, "");
    if (shell("command -v mandoc").status == 0) {
        Shell lint = shell("mandoc -T lint " + ManPage);
        EXPECT_EQ(lint.status, 0);
        EXPECT_EQ(lint.output, "");
    }
    Shell man = shell("MANWIDTH=80 man -l " + ManPage + " | col -b");
    ASSERT_EQ(man.status, 0) << man.output;
    for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "ARGUMENTS", "FILE NAMES", "ROTATION", "SIGNALS",
                                "EXIT STATUS", "ENVIRONMENT", "EXAMPLES", "CAVEATS", "SEE ALSO"})
        EXPECT_NE(man.output.find(std::string("\n") + section + "\n"), std::string::npos) << section;
}

} // namespace
