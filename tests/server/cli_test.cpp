// The lumbra-server program as a child process: user administration, --port-file, a session, clean stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/server_harness.h"

namespace lumbra::server::testing {
namespace {

class ServerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = folder_.path().string();
    database_ = directory_ + "/cli.db";
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }

  // Runs the program with `args` and `input` on standard input; returns its exit status.
  int run(const std::vector<std::string>& args, const std::string& input = "") {
    std::string command = std::string("'") + LUMBRA_SERVER_PROGRAM + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " >>'" + directory_ + "/out.txt' 2>&1";
    FILE* pipe = popen(command.c_str(), "w");
    if (pipe == nullptr) return -1;
    std::fwrite(input.data(), 1, input.size(), pipe);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts the server in the background; returns the port it wrote, 0 on failure.
  int start(const std::vector<std::string>& extra = {}) {
    std::string portFile = directory_ + "/port";
    std::string logFile = directory_ + "/server.log";
    std::remove(portFile.c_str());
    child_ = fork();
    if (child_ == 0) {
      int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 2);
      std::vector<std::string> args = {
          LUMBRA_SERVER_PROGRAM, "--listen", "127.0.0.1:0", "--database", database_, "--port-file", portFile};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(LUMBRA_SERVER_PROGRAM, argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(portFile);
      int port = 0;
      if (in >> port && port > 0) return port;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  // Sends `signal` and waits (bounded) for the exit status.
  int stop(int signal) {
    kill(child_, signal);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(child_, &status, WNOHANG) == child_) {
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -2;
  }

  std::string read(const std::string& name) {
    std::ifstream in(directory_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  suite_test::TempDir folder_{"lumbra-server-cli"};
  std::string directory_;
  std::string database_;
  pid_t child_ = -1;
};

TEST_F(ServerProgram, UserAdministrationAndCommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
  };
  std::vector<Case> cases = {
      {{"user", "add", "ALICE", "--database", "DB", "--iterations", "10"}, "secret\n", 0},
      {{"user", "add", "ALICE", "--database", "DB"}, "other\n", 1},      // exists
      {{"user", "add", "BOB", "--database", "DB"}, "not_allowed\n", 1},  // character
      {{"user", "add", "BOB", "--database", "DB"}, "", 1},               // no password
      {{"user", "add", "TWELVECHARSX", "--database", "DB"}, "x\n", 2},
      {{"user", "passwd", "NOBODY", "--database", "DB"}, "x\n", 1},
      {{"user", "passwd", "ALICE", "--database", "DB", "--iterations", "10"}, "changed\n", 0},
      {{"user", "remove", "NOBODY", "--database", "DB"}, "", 1},
      {{"user", "frob", "ALICE"}, "", 2},
      {{"--message-length", "10"}, "", 2},
      {{"--listen", "localhost:99999"}, "", 2},
      {{"--nonsense"}, "", 2},
  };
  for (Case& c : cases) {
    for (std::string& arg : c.args) {
      if (arg == "DB") arg = database_;
    }
    EXPECT_EQ(run(c.args, c.input), c.status)
        << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << "\n"
        << read("out.txt");
  }
  int port = start();
  ASSERT_GT(port, 0) << read("server.log");
  RawClient refused(static_cast<std::uint16_t>(port));
  EXPECT_EQ(statusOf(logIn(refused, "ALICE", "SECRET")), "0102");
  RawClient client(static_cast<std::uint16_t>(port));
  EXPECT_EQ(statusOf(logIn(client, "ALICE", "CHANGED")), "0000");
  EXPECT_EQ(run({"user", "remove", "ALICE", "--database", database_}), 0);
  RawClient removed(static_cast<std::uint16_t>(port));
  EXPECT_EQ(statusOf(logIn(removed, "ALICE", "CHANGED")), "0102");
}

TEST_F(ServerProgram, ServesUntilSigtermThenRollsBackAndExitsCleanly) {
  ASSERT_EQ(run({"user", "add", "ALICE", "--database", database_, "--iterations", "10"}, "secret\n"), 0);
  int port = start();
  ASSERT_GT(port, 0) << read("server.log");
  RawClient client(static_cast<std::uint16_t>(port));
  ASSERT_EQ(statusOf(logIn(client)), "0000");
  EXPECT_EQ(statusOf(client.exchange("EXEC CREATE TABLE T (K INTEGER)")), "0000");
  EXPECT_EQ(statusOf(client.exchange("COMMIT")), "0000");
  EXPECT_EQ(statusOf(client.exchange("INSERT INTO T VALUES (1) ")), "0000");  // never committed
  EXPECT_EQ(stop(SIGTERM), 0);
  EXPECT_TRUE(client.closedByPeer());
  std::string log = read("server.log");
  for (const char* line : {"listening on 127.0.0.1:", "login of 'ALICE'", "open transaction rolled back",
                           "signal 15 received", "stopped"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The data survived the restart; the uncommitted insert did not.
  port = start();
  ASSERT_GT(port, 0);
  RawClient again(static_cast<std::uint16_t>(port));
  ASSERT_EQ(statusOf(logIn(again)), "0000");
  EXPECT_EQ(textOf(again.exchange("EXEC SELECT COUNT(*) FROM T")), "0");
  EXPECT_EQ(stop(SIGINT), 0);
}

TEST_F(ServerProgram, OperatorMistakesGetOneClearLine) {
  for (const char* id : {"BOB", "ALICE"}) {
    ASSERT_EQ(run({"user", "add", id, "--database", database_, "--iterations", "10"}, "secret\n"), 0);
  }
  std::remove((directory_ + "/out.txt").c_str());
  EXPECT_EQ(run({"user", "list", "--database", database_}), 0);
  EXPECT_EQ(read("out.txt"), "ALICE\nBOB\n");
  // A wrong option: one line naming it, then the way to the help.
  std::remove((directory_ + "/out.txt").c_str());
  EXPECT_EQ(run({"--nonsense"}), 2);
  std::string out = read("out.txt");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find("--help"), std::string::npos) << out;
  // A file that is no database is refused at the start, saying so.
  std::remove((directory_ + "/out.txt").c_str());
  EXPECT_EQ(run({"--listen", "127.0.0.1:0", "--database", "/proc/version"}), 1);
  EXPECT_NE(read("out.txt").find("/proc/version is not a lumbra-server database"), std::string::npos)
      << read("out.txt");
  // PostgreSQL: the pool must be a size; a database that does not answer is
  // refused at the start (its users in PostgreSQL, or in a file), without its
  // password in the message.
  struct Refusal {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::string uri = "postgresql://someone:s3cr3t@127.0.0.1:1/nothing";
  for (const Refusal& r :
       {Refusal{{"--database", uri}, 1, "cannot connect to PostgreSQL as the owning role"},
        Refusal{{"--database", uri, "--users", database_}, 1, "cannot connect to the PostgreSQL"},
        Refusal{{"--pool-size", "0"}, 2, "--pool-size: must be a number from 1"}}) {
    std::remove((directory_ + "/out.txt").c_str());
    std::vector<std::string> args{"--listen", "127.0.0.1:0"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    EXPECT_EQ(run(args), r.status) << r.says;
    std::string said = read("out.txt");
    EXPECT_NE(said.find(r.says), std::string::npos) << said;
    EXPECT_EQ(said.find("s3cr3t"), std::string::npos) << said;
  }
  // A port already taken: refused, and no new database is left behind.
  int port = start({"--trace"});
  ASSERT_GT(port, 0) << read("server.log");
  std::string second = directory_ + "/second.db";
  EXPECT_EQ(run({"--listen", "127.0.0.1:" + std::to_string(port), "--database", second}), 1);
  for (const std::string& file : {second, second + ".users", second + "-wal"}) {
    EXPECT_NE(access(file.c_str(), F_OK), 0) << file;
  }
  // The trace names each reply's status.
  RawClient client(static_cast<std::uint16_t>(port));
  ASSERT_EQ(statusOf(logIn(client, "ALICE", "SECRET")), "0000");
  EXPECT_EQ(statusOf(client.exchange("FROB")), "0120");
  EXPECT_EQ(stop(SIGTERM), 0);
  std::string log = read("server.log");
  EXPECT_NE(log.find("<- login, -> "), std::string::npos) << log;
  EXPECT_NE(log.find("status 0000"), std::string::npos) << log;
  EXPECT_NE(log.find("<- 4 bytes FROB \"FROB\", -> "), std::string::npos) << log;
  EXPECT_NE(log.find("status 0120"), std::string::npos) << log;
}

}  // namespace
}  // namespace lumbra::server::testing
