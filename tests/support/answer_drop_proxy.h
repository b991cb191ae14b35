// A TCP proxy between the program under test and a MariaDB server, run on a thread of the test
// process. It passes every byte both ways, except for the one statement that stores rows (a text
// INSERT, a prepared or bulk execution) it was armed for: it either lets the server run it and then
// drops the answer (the server executed it, the client never hears so), drops the statement itself
// unsent, or closes the client's side while the server runs it; then it closes both sides of that
// connection. Later connections pass untouched.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace harness {

class AnswerDropProxy {
 public:
  enum class Cut {
    kAnswer,     // the server runs the statement; its answer is dropped
    kStatement,  // the statement never reaches the server
    // The server gets the statement and keeps its connection while it runs it; only the client's
    // side is closed at once (a network cut that the server does not see yet).
    kClientSide,
  };

  // Proxies to the server at 127.0.0.1:`server_port`.
  explicit AnswerDropProxy(int server_port);
  ~AnswerDropProxy();
  AnswerDropProxy(const AnswerDropProxy&) = delete;
  AnswerDropProxy& operator=(const AnswerDropProxy&) = delete;

  // Listens on a free loopback port and starts the thread; false when it cannot listen.
  bool start();
  int port() const { return port_; }

  // The next statement that stores rows is cut; `meanwhile` runs on the proxy's thread once the
  // statement is cut (and, for kAnswer, answered by the server), before the connection is closed;
  // `then` once it has passed on the second SELECT that follows the cut, or the next statement
  // that stores rows, whichever comes first.
  void arm(Cut cut, std::function<void()> meanwhile = {}, std::function<void()> then = {});
  // Whether the armed cut happened.
  bool fired() const { return fired_.load(); }

 private:
  void run();

  int server_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  bool armed_ = false;
  Cut cut_ = Cut::kAnswer;
  std::function<void()> meanwhile_;
  std::function<void()> then_;
  int selects_after_ = 0;
  std::atomic<bool> fired_{false};
};

}  // namespace harness
