// A stand-in for velmora-shell: answers the JSON-lines protocol on standard input and output.
// The scenario is the --url option: "fake://ok" loads normally, "fake://die" ends before the
// page is ready, "fake://silent" never reports ready, "fake://stubborn" answers "quit" but
// stays, "fake://deaf" ignores "quit"; a "navigate" to "fake://gone" is answered, then the fake
// ends. Before its first "ready" it writes the kinds of output a
// real shell mixes in: engine chatter, a CRLF line end, an over-long line, invalid UTF-8, a bare
// JSON number. Every command line it reads is appended to commands.txt in its --cache folder,
// its arguments to args.txt.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

void put(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
void reply(const json& cmd, json fields) {
  fields["id"] = cmd["id"];
  put(fields.dump() + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, cache;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--url=", 0) == 0) url = a.substr(6);
    if (a.rfind("--cache=", 0) == 0) cache = a.substr(8);
  }
  {
    std::ofstream args(cache + "/args.txt");
    for (int i = 0; i < argc; ++i) args << argv[i] << "\n";
    char cwd[4096];
    args << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  }
  std::ofstream log(cache + "/commands.txt", std::ios::app);

  put("[1226/101010.123:INFO:engine.cc(42)] starting up\n");
  std::fprintf(stderr, "a diagnostic on the error stream\n");
  std::fflush(stderr);
  if (url == "fake://die") return 3;
  put(std::string(3 << 20, 'x') + "\n");
  put("{\"event\":\"console\",\"level\":2,\"text\":\"bad \xff\xfe bytes\",\"source\":\"s.js\",\"line\":7}\n");
  put("42\n");
  put("{\"event\":\"gpu\",\"renderer\":\"Google SwiftShader\"}\n");
  put("{\"event\":\"stats\",\"fps\":60}\n");
  if (url != "fake://silent") put("{\"event\":\"ready\",\"width\":1280.0,\"height\":720}\r\n");

  int fronts = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    log << line << "\n";
    log.flush();
    json cmd = json::parse(line);
    const std::string op = cmd.value("op", "");
    if (op == "quit") {
      if (url == "fake://deaf") continue;
      reply(cmd, {{"ok", true}});
      if (url == "fake://stubborn") continue;
      return 0;
    } else if (op == "click") {
      reply(cmd, {{"ok", true}, {"x", static_cast<int>(cmd["x"].get<double>() * 1280)},
                  {"y", static_cast<int>(cmd["y"].get<double>() * 720)}});
    } else if (op == "crash") {
      return 4;
    } else if (op == "hang") {
      // never answers
    } else if (op == "refuse") {
      reply(cmd, {{"ok", false}, {"error", "no window"}});
    } else if (op == "minimize") {
      reply(cmd, {{"ok", false}});
    } else if (op == "front") {
      reply(cmd, {{"ok", true}, {"front", ++fronts >= 3}});
    } else if (op == "bounds") {
      reply(cmd, {{"ok", true}, {"left", -1920}, {"top", 10}, {"width", 800}, {"height", 600},
                  {"windowState", "normal"}, {"extra", 1}});
    } else if (op == "navigate") {
      reply(cmd, {{"ok", true}});
      if (cmd.value("url", "") == "fake://gone") return 5;  // dies after taking the command
      put("{\"event\":\"ready\",\"width\":0,\"height\":600}\n");
    } else if (op == "close") {
      reply(cmd, {{"ok", true}});
      put("{\"event\":\"closed\"}\n");
      return 0;
    } else if (op == "pickfile") {
      const std::string title = cmd.value("title", "");
      if (title == "cancel") reply(cmd, {{"ok", true}, {"cancelled", true}});
      else reply(cmd, {{"ok", true}, {"path", cmd.value("folder", "") + "/" + cmd.value("filter", "")}});
    } else if (op == "both") {
      reply(cmd, {{"ok", true}, {"event", "closed"}});
    } else {
      reply(cmd, {{"ok", true}});
    }
  }
  return 0;
}
