#include "base/process.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

using ::testing::HasSubstr;

int OpenFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(Process, RunsAndReports) {
  SpawnProcessRunner runner;
  struct Case {
    Command cmd;
    std::string out;
    const char* err;  // nullptr: success
    int exit_code;
  };
  const Case cases[] = {
      {{.program = "echo", .args = {"a b", "$HOME", ";", "|"}}, "a b $HOME ; |\n", nullptr, 0},
      {{.program = "false"}, "", "exit status 1", 1},
      {{.program = "cat", .stdin_data = "piped\n"}, "piped\n", nullptr, 0},
      {{.program = "cat"}, "", nullptr, 0},  // stdin is /dev/null
      {{.program = "pwd", .dir = "/"}, "/\n", nullptr, 0},
      {{.program = "env", .env = std::vector<std::string>{"ONLY=1"}}, "ONLY=1\n", nullptr, 0},
      {{.program = "/bin/sh", .args = {"-c", "kill -TERM $$"}}, "", "signal: terminated", -1},
  };
  for (const auto& c : cases) {
    auto r = runner.Run(Context::Background(), c.cmd);
    EXPECT_EQ(r.value.stdout_text, c.out) << c.cmd.program;
    EXPECT_EQ(r.value.exit_code, c.exit_code) << c.cmd.program;
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.cmd.program;
      EXPECT_EQ(r.error->Message(), c.err);
    } else {
      EXPECT_TRUE(r.ok()) << c.cmd.program << ": " << r.error->Message();
    }
  }
}

TEST(Process, SeparateAndMergedStreams) {
  SpawnProcessRunner runner;
  auto r = runner.Run(Context::Background(), {.program = "ls", .args = {"/", "/nonexistent-dir"}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->Message(), testing::StartsWith("exit status "));
  EXPECT_THAT(r.value.stderr_text, HasSubstr("nonexistent-dir"));
  EXPECT_THAT(r.value.stdout_text, HasSubstr("proc"));
  EXPECT_THAT(r.value.combined, HasSubstr("nonexistent-dir"));
  EXPECT_THAT(r.value.combined, HasSubstr("proc"));

  auto m = runner.Run(Context::Background(),
                      {.program = "ls", .args = {"/nonexistent-dir"}, .merge_stderr = true});
  EXPECT_THAT(m.value.stdout_text, HasSubstr("nonexistent-dir"));
  EXPECT_EQ(m.value.stderr_text, "");
}

TEST(Process, NotFound) {
  SpawnProcessRunner runner;
  auto r = runner.Run(Context::Background(), {.program = "no-such-program-xyz"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  auto abs = runner.Run(Context::Background(), {.program = "/nonexistent/prog"});
  ASSERT_FALSE(abs.ok());
  EXPECT_THAT(abs.error->Message(), HasSubstr("no such file or directory"));
}

TEST(Process, LargeOutputOnBothStreamsAndLargeInput) {
  SpawnProcessRunner runner;
  // 4 MiB through stdin and back out: neither side may block the other.
  std::string big(4 << 20, 'x');
  auto r = runner.Run(Context::Background(), {.program = "cat", .stdin_data = big});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.stdout_text.size(), big.size());
  auto h = runner.Run(Context::Background(),
                      {.program = "/bin/sh",
                       .args = {"-c", "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero"}});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value.stderr_text.size(), 3000000u);
  EXPECT_EQ(h.value.stdout_text.size(), 3000000u);
  EXPECT_EQ(h.value.combined.size(), 6000000u);
}

TEST(Process, ChildThatStopsReadingDoesNotKillUs) {
  SpawnProcessRunner runner;
  std::string big(4 << 20, 'y');
  auto r = runner.Run(Context::Background(), {.program = "true", .stdin_data = big});
  EXPECT_TRUE(r.ok());
}

TEST(Process, CancelKillsChild) {
  SpawnProcessRunner runner;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto r = runner.Run(ctx, {.program = "sleep", .args = {"30"}});
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "signal: killed");
  EXPECT_TRUE(r.error->Is(Canceled()));
  EXPECT_EQ(r.value.signal, SIGKILL);
}

TEST(Process, DeadlineKillsChildAndItsChildren) {
  SpawnProcessRunner runner;
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  // The grandchild holds the output pipe open; killing the group closes it.
  auto r = runner.Run(ctx, {.program = "/bin/sh", .args = {"-c", "sleep 30 & sleep 30; wait"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(DeadlineExceeded()));
  cancel();
}

TEST(Process, AlreadyCancelledDoesNotStart) {
  SpawnProcessRunner runner;
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto r = runner.Run(ctx, {.program = "true"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(Canceled()));
}

TEST(Process, NoDescriptorLeaks) {
  SpawnProcessRunner runner;
  const int before = OpenFdCount();
  for (int i = 0; i < 20; ++i) {
    (void)runner.Run(Context::Background(), {.program = "true", .stdin_data = "x"});
    (void)runner.Run(Context::Background(), {.program = "no-such-program-xyz"});
  }
  EXPECT_EQ(OpenFdCount(), before);
  // The child sees only its three standard descriptors.
  auto r = runner.Run(Context::Background(), {.program = "ls", .args = {"/proc/self/fd"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.stdout_text, "0\n1\n2\n3\n");  // 3 is ls's own directory handle
}

}  // namespace
}  // namespace base
