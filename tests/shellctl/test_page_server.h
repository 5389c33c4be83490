/*
 * The constructor opens the listening socket and starts one thread, which accepts, reads, records
 * and answers each connection in turn until the destructor shuts the socket down. The test's
 * thread and the server's thread share only the request list, guarded by the mutex; the pages,
 * descriptor and port are set before the thread starts and stay unchanged while it runs.
 */
#pragma once
// A loopback HTTP server for the browser tests: one page body per path (a 404 for any other),
// one connection at a time on an ephemeral port, and a record of every request line it got
// ("POST /api/kiosk/exit"), which is how a test sees what a page's script sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class TestPageServer {
 public:
  explicit TestPageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose; getsockname then overwrites `addr` with the port it chose.
    // Listening starts before the thread does, so a client that connects at once waits in the
    // backlog.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test page server could not listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestPageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string line = request.substr(0, request.find(" HTTP/"));
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer goes out, so a client that has its answer finds its request
        // in the list. A connection closed without sending anything is recorded as an empty
        // string.
        requests_.push_back(line);
      }
      const std::string path = line.substr(line.find(' ') + 1);
      // The query is dropped for the lookup only: "GET /a?x=1" is recorded whole but finds the
      // page "/a".
      const auto page = pages_.find(path.substr(0, path.find('?')));
      // Only GET finds a page; a POST to a known path is recorded and gets the 404.
      const bool found = page != pages_.end() && line.rfind("GET ", 0) == 0;
      const std::string body = found ? page->second : "";
      const std::string answer = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                 "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace velmora::testing
