// The server's main as a program of its own, for tests that need real processes: runs the
// install at argv[1] on port argv[2], exactly as the product's main runs it on port 8080. Built
// twice: with the stand-in pipeline (server_process) and with the real one (server_pipeline_process).
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "core/errors.h"
#include "core/paths.h"
#include "main/server_main.h"
#include "platform/device_id.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: server_process INSTALL_ROOT PORT\n";
    return 2;
  }
  velmora::PathInputs in;
  in.system_name = "Linux";
  in.install_folder = argv[1];
  in.home = std::string(argv[1]) + "/home";
  if (const char* v = std::getenv("VELMORA_MAIN")) in.velmora_main = std::string(v);  // the bench build
  velmora::server::ServerMainOptions options;
  options.server.paths = velmora::compute_install_paths(in);
  options.server.port = static_cast<unsigned short>(std::stoi(argv[2]));
  options.server.pipeline_factory = velmora::server::default_pipeline_factory();
  // A fixed machine identity: test machines give the program no dmidecode to read one with. With
  // SERVER_PROCESS_DEVICE_ID_ERROR set, the identity cannot be read and fails with that text;
  // with SERVER_PROCESS_DMIDECODE set, it is read by the real reader through that program.
  const char* id_error = std::getenv("SERVER_PROCESS_DEVICE_ID_ERROR");
  const char* dmidecode = std::getenv("SERVER_PROCESS_DMIDECODE");
  options.server.device_identity = std::make_shared<velmora::device::DeviceIdentity>(
      [why = std::string(id_error ? id_error : ""), program = std::string(dmidecode ? dmidecode : "")]() -> std::string {
        if (!program.empty()) return velmora::platform::read_device_id({program, "-s", "system-uuid"});
        if (!why.empty()) throw velmora::OsError(why);
        return "00000000-0000-4000-8000-000000000001";
      });
  options.message_box = [](const std::string& caption, const std::string& text) {
    std::cerr << "[" << caption << "] " << text << std::endl;
  };
  try {
    return velmora::server::server_main(options);
  } catch (...) {
    return 1;
  }
}
