// The executable as a process: start-up banner, the refused start, ports
// that cannot be bound, and the pool's release lines on the way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support.h"

namespace {

using testing_support::configFor;
using testing_support::freePort;
using testing_support::ServerProcess;

const std::string kStars(58, '*');

std::string bannerFor(const std::string& portText) {
  return kStars + "\n[Server log]Server begin!\n[Server log]Server listen on *:" + portText + "\n" +
         kStars + "\n[TIPS]Please open localhost:" + portText + " to view the website\n" + kStars +
         "\n";
}

const char* const kReleaseLines =
    "[prerelease]busy number:0|pool number:8\n[releasing]8 left\n[releasing]7 left\n"
    "[releasing]6 left\n[releasing]5 left\n[releasing]4 left\n[releasing]3 left\n"
    "[releasing]2 left\n[releasing]1 left\n[released]\n";

TEST(Startup, BannerNamesThePortTextAndTheServerListens) {
  const int port = freePort();
  for (const std::string& text : {std::to_string(port), "0" + std::to_string(port)}) {
    ServerProcess server(configFor(text));
    ASSERT_TRUE(server.waitUntilListening(port)) << server.out() << server.err();
    EXPECT_EQ(server.out(), bannerFor(text));
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/nosuch");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "{\"message\":\"path error\"}");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(server.err(), "Server-error:GET\t/nosuch\tstatus:404\n");
  }
}

TEST(Startup, PortThatCannotBeBoundEndsWithTheReleaseLines) {
  const int port = freePort();
  ServerProcess first(configFor(std::to_string(port)));
  ASSERT_TRUE(first.waitUntilListening(port));
  struct Case {
    const char* name;
    std::string portText;
  };
  // A second server on a port the first one serves, and a number past the
  // TCP range (which must not wrap round to port 4464).
  for (const Case& c : {Case{"taken", std::to_string(port)}, Case{"too large", "70000"}}) {
    ServerProcess second(configFor(c.portText));
    EXPECT_EQ(second.waitForExit(), 0) << c.name;
    EXPECT_EQ(second.out(), bannerFor(c.portText) + kReleaseLines) << c.name;
    EXPECT_EQ(second.err(), "") << c.name;
  }
  // The first server was not disturbed.
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/favicon.ico");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "404");
}

TEST(Startup, RefusedConfigurationPrintsTheReasonAndWaitsForAKey) {
  struct Case {
    std::string config;
    const char* line;
  };
  const int unreachable = freePort();
  for (const Case& c :
       {Case{"", "[error]errormessage:config.txt is empty\n"},
        Case{"serverPort=1&SQLserverip=127.0.0.1&SQLserverPort=" + std::to_string(unreachable) +
                 "&username=u&password=p",
             "[error]errormessage:database connect error\n"},
        Case{configFor("abc"), "[error]errormessage:serverPort should be a number\n"}}) {
    // With its input at an end the key press wait ends at once.
    ServerProcess server(c.config);
    EXPECT_EQ(server.waitForExit(), 0);
    EXPECT_EQ(server.out(), c.line);
    EXPECT_EQ(server.err(), "");
  }
}

TEST(Startup, RefusedStartWaitsUntilAKeyIsPressed) {
  // Standard input as a pipe that stays open: the process waits.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string dir = testing_support::makeTempDir();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    ::dup2(fds[0], 0);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    const char* binary = std::getenv("KIV_SERVER_BIN");
    ::execl(binary, binary, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "ended without a key press";
  ASSERT_EQ(::write(fds[1], "\n", 1), 1);
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fds[1]);
  EXPECT_EQ(testing_support::readFile(dir + "/stdout.txt"),
            "[error]errormessage:config.txt is empty\n");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
