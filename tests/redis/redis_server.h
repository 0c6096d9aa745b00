// A redis-server (or redis-sentinel) of one test's own: started on a free loopback port with its
// own configuration (no persistence, no file outside its scratch folder), waited for by polling
// PING with a deadline, stopped (and reaped) with the fixture. stop_server()/continue_server()
// send SIGSTOP/SIGCONT, kill_server() SIGKILL; start() again starts it on the same port.
//
// Thread rules: make, control and destroy it on the test's thread; port() may be read from any.
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tallowcask::testing {

inline int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

class RedisServer {
 public:
  RedisServer() : port_(free_loopback_port()) {}
  ~RedisServer() { kill_server(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts it and waits at most 10 s for it to answer; false when it did not. `extra` are more
  // arguments of redis-server (`--replicaof HOST PORT`); a `sentinel_config` makes it a
  // redis-sentinel with those lines in its configuration file.
  bool start(std::vector<std::string> extra = {}, const std::string& sentinel_config = "") {
    const std::string dir = dir_.path().string();
    const std::string config = dir + "/sentinel.conf";
    if (!sentinel_config.empty()) {
      std::ofstream file(config);
      file << sentinel_config;
    }
    std::vector<std::string> args = {sentinel_config.empty() ? "redis-server" : "redis-sentinel"};
    if (!sentinel_config.empty())
      args.push_back(config);
    const std::vector<std::string> common = {
        "--port",    std::to_string(port_), "--bind", "127.0.0.1",  "--dir",
        dir,         "--daemonize",         "no",     "--loglevel", "warning",
        "--logfile", dir + "/redis.log"};
    args.insert(args.end(), common.begin(), common.end());
    if (sentinel_config.empty()) {
      for (const char* arg : {"--save", "", "--appendonly", "no"})
        args.push_back(arg);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own: a master forks a child to send its data to a replica, and that
      // child must go with it.
      setpgid(0, 0);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    setpgid(pid_, pid_);  // also here, so that a kill right after start reaches the group
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (answers())
        return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool answers() const {
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, {0, 200000});
    bool ok = false;
    if (c != nullptr && c->err == 0) {
      redisSetTimeout(c, {0, 200000});
      auto* reply = static_cast<redisReply*>(redisCommand(c, "PING"));
      ok = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
      if (reply != nullptr)
        freeReplyObject(reply);
    }
    if (c != nullptr)
      redisFree(c);
    return ok;
  }

  void stop_server() { signal_server(SIGSTOP); }
  void continue_server() { signal_server(SIGCONT); }
  void kill_server() {
    if (pid_ <= 0)
      return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  void signal_server(int signal) {
    if (pid_ > 0)
      kill(-pid_, signal);
  }

  TempDir dir_;
  const int port_;
  pid_t pid_ = -1;
};

// A plain connection of the test's own, to look at what the code under test left in Redis.
class RedisProbe {
 public:
  explicit RedisProbe(int port) : c_(redisConnectWithTimeout("127.0.0.1", port, {5, 0})) {
    if (c_ != nullptr)
      redisSetTimeout(c_, {5, 0});
  }
  ~RedisProbe() {
    if (c_ != nullptr)
      redisFree(c_);
  }
  RedisProbe(const RedisProbe&) = delete;
  RedisProbe& operator=(const RedisProbe&) = delete;

  // The reply as text: a string's bytes, "(nil)", an integer in decimal, a status or an error.
  template <typename... Args>
  std::string run(const char* format, Args... args) {
    auto* reply = static_cast<redisReply*>(redisCommand(c_, format, args...));
    if (reply == nullptr)
      return "(no reply)";
    std::string text;
    switch (reply->type) {
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_STATUS:
      case REDIS_REPLY_ERROR:
        text.assign(reply->str, reply->len);
        break;
      case REDIS_REPLY_INTEGER:
        text = std::to_string(reply->integer);
        break;
      case REDIS_REPLY_NIL:
        text = "(nil)";
        break;
      default:
        text = "(array of " + std::to_string(reply->elements) + ")";
    }
    freeReplyObject(reply);
    return text;
  }

 private:
  redisContext* c_;
};

}  // namespace tallowcask::testing
