// RunProcess, which every end-to-end test runs the programs with: it
// returns once the program has ended even when something the program left
// running still holds its output open (as Wine's services do), and a
// program that does not end is killed and fails the test, naming it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <sys/types.h>

#include "TestSupport.h"

namespace lockvane::test {
namespace {

// Alive, not just a zombie waiting to be reaped (which nothing may do here).
bool Running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(RunProcess, ReturnsWhenTheProgramEndsThoughAHelperKeepsItsOutputOpen) {
    // The shell ends at once; the sleep it leaves behind has the same
    // standard output and error for a minute.
    ProcessResult r = RunProcess({"/bin/sh", "-c", "sleep 60 & echo $!; echo done >&2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "done\n");
    const pid_t helper = pid_t(std::stol(r.out));
    // Still there: the run did not wait for it.
    EXPECT_TRUE(Running(helper));
    ::kill(helper, SIGKILL);
}

TEST(RunProcess, AProgramThatDoesNotEndIsKilledAndNamed) {
    ProcessOptions o;
    o.timeoutSeconds = 1;
    ProcessResult r;
    EXPECT_NONFATAL_FAILURE(r = RunProcess({"/bin/sh", "-c", "sleep 60"}, o),
                            "killed after 1 s without ending: /bin/sh -c 'sleep 60'");
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.exitCode, -1);
}

}  // namespace
}  // namespace lockvane::test
