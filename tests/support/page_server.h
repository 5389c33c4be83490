#pragma once
// A loopback HTTP server for the browser tests: pages by path (the query ignored; a 404 for any
// other GET), a JSON {"ok":true} for any POST and for /report, on an ephemeral port, each
// connection on a thread of its own (a browser holds several), and a record of every request
// line ("POST /api/kiosk/exit?x=1"), which is how a test sees what a page's script sent. A path
// can be held: its requests are recorded at once and answered only once it is released (a page
// whose load a test keeps unfinished).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

// A one-page PDF (a blue square) that a viewer opens: its cross-reference table points at its
// objects' real offsets.
inline std::string minimal_pdf() {
  const std::string content = "0 0 1 rg 50 50 200 200 re f\n";
  const std::vector<std::string> objects = {
      "<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 4 0 R>>",
      "<</Length " + std::to_string(content.size()) + ">>\nstream\n" + content + "endstream"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t at : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    pdf += line;
  }
  pdf += "trailer\n<</Size " + std::to_string(objects.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages = {}) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("page server could not listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      for (const int c : open_) ::shutdown(c, SHUT_RDWR);  // a connection the browser still holds
      workers = std::move(workers_);
    }
    for (auto& w : workers) w.join();
  }
  void page(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
  }
  // Serves `body` at `path` as a file to save ("Content-Disposition: attachment").
  void attachment(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(body);
    attachments_.insert(path);
  }
  // Serves `html` at `path` with 401 and a challenge to sign in (HTTP Basic): a browser that signs
  // in nowhere shows `html`.
  void sign_in(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
    sign_ins_.insert(path);
  }
  void hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_.insert(path);
  }
  void release(const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(path);
    }
    changed_.notify_all();
  }
  // How many recorded requests start with `prefix`.
  long count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    long n = 0;
    for (const auto& r : requests_) n += r.rfind(prefix, 0) == 0;
    return n;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The same server as another site: a page on url() that frames this one gets an out-of-process
  // frame (its own renderer), as a visitor's external content does.
  std::string other_site(const std::string& path) const {
    return "http://localhost:" + std::to_string(port_) + path;
  }
  // Waits until a recorded request starts with `prefix`.
  bool wait_request(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return has_locked(prefix); });
  }
  bool has_request(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return has_locked(prefix);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool has_locked(const std::string& prefix) const {
    for (const auto& r : requests_) {
      if (r.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mutex_);
      open_.insert(c);
      workers_.emplace_back([this, c] { answer(c); });
    }
  }
  void answer(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const auto sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
    std::string line = sp2 == std::string::npos ? "" : request.substr(0, sp2);
    std::string target = sp2 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string path = target.substr(0, target.find('?'));
    std::string body, type = "text/html", disposition;
    int status = 200;
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(line);
      changed_.notify_all();
      changed_.wait(lock, [&] { return closing_ || !held_.contains(path); });
      const auto it = pages_.find(path);
      if (attachments_.contains(path)) {
        type = "application/octet-stream";
        disposition = "Content-Disposition: attachment; filename=\"" + path.substr(path.rfind('/') + 1) + "\"\r\n";
      }
      if (path.ends_with(".pdf")) type = "application/pdf";
      if (sign_ins_.contains(path)) {
        status = 401;
        disposition = "WWW-Authenticate: Basic realm=\"kiosk\"\r\n";
      }
      if (it != pages_.end()) body = it->second;
      else if (line.rfind("POST ", 0) == 0 || path == "/report") body = "{\"ok\":true}", type = "application/json";
      else status = 404;
    }
    const std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : status == 401 ? " Unauthorized" : " Not Found") +
                             "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n" + disposition + "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    const std::string all = head + body;
    ::send(c, all.data(), all.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    std::lock_guard lock(mutex_);
    open_.erase(c);
    ::close(c);
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> pages_;
  std::vector<std::string> requests_;
  std::set<int> open_;
  std::set<std::string> held_;
  std::set<std::string> attachments_;
  std::set<std::string> sign_ins_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

// A public page (/cross) whose content frame shows a page of another site (/inner on
// localhost): the frame runs in a renderer of its own. The inner page says when it has loaded
// and which keys reach it ("/report?inner-loaded", "/report?inner-key=Escape").
inline void serve_cross_site_pages(PageServer& server) {
  server.page("/cross", "<!doctype html><html><body style=\"margin:0\"><iframe id=\"contentFrame\" src=\"" +
                            server.other_site("/inner") +
                            "\" style=\"border:0;width:100vw;height:100vh\"></iframe></body></html>");
  server.page("/inner", R"(<!doctype html><html><body><input id="field"><script>
addEventListener('keydown', (e) => fetch('/report?inner-key=' + e.key));
addEventListener('focus', () => fetch('/report?inner-focus'));
fetch('/report?inner-loaded');
</script></body></html>)");
}

}  // namespace velmora::testing
