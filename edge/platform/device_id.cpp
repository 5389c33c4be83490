#include "platform/device_id.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>

#include <unistd.h>

#include "core/errors.h"
#include "platform/child_process.h"

namespace velmora::platform {
namespace {

std::string trim(std::string s) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

constexpr const char* DMIDECODE_MISSING = "dmidecode not installed. Fix: sudo apt install dmidecode";

// What of `command` this machine lacks, as the remedy the operator needs: the program itself,
// or, when it is sudo, the program sudo is to run (its first argument that is not an option).
// None when both are there.
std::optional<std::string> missing_program(const std::vector<std::string>& command) {
  const bool sudo = std::filesystem::path(command[0]).filename() == "sudo";
  if (find_program(command[0]).empty()) {
    if (!sudo) return DMIDECODE_MISSING;
    return std::string("sudo not installed. Fix: as root, apt install sudo (the device id is read with 'sudo -n ") +
           DMIDECODE + " -s system-uuid')";
  }
  if (!sudo) return std::nullopt;
  const auto program = std::find_if(command.begin() + 1, command.end(), [](const std::string& a) { return a.rfind('-', 0) != 0; });
  if (program != command.end() && find_program(*program).empty()) return DMIDECODE_MISSING;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> device_id_command(bool as_root) {
  if (as_root) return {DMIDECODE, "-s", "system-uuid"};
  return {"sudo", "-n", DMIDECODE, "-s", "system-uuid"};
}

std::vector<std::string> device_id_command() { return device_id_command(::geteuid() == 0); }

std::string read_device_id(const std::vector<std::string>& command) {
  const std::string entry = std::string("'") + DMIDECODE + " -s system-uuid'";
  if (command.empty()) throw OsError("read_device_id: no command given");
  if (const auto missing = missing_program(command)) throw OsError(*missing);
  CommandResult r;
  try {
    r = run_command(command, std::chrono::seconds(5));
  } catch (const OsError& e) {
    if (std::string(e.what()) == "timed out") {
      throw OsError(
          "dmidecode timed out after 5s. With sudo -n this should never happen; if it did, the system is overloaded "
          "or dmidecode is blocked on something below the kernel.");
    }
    throw OsError("could not run " + command[0] + " to read the SMBIOS UUID: " + e.what());
  }
  if (r.exit_status != 0) {
    const std::string err = trim(r.err);
    const std::string failed =
        "dmidecode failed (exit " + std::to_string(r.exit_status) + "): " + (err.empty() ? "no stderr" : err) + ".";
    // Run directly (as root) there is no sudoers entry to blame.
    if (std::filesystem::path(command[0]).filename() != "sudo") throw OsError(failed);
    throw OsError(failed + " Most likely the velmora NOPASSWD sudoers entry for " + entry +
                  " is missing or the path doesn't match \xE2\x80\x94 check /etc/sudoers.d/velmora.");
  }
  std::string id = trim(r.out);
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  if (id.empty()) {
    throw OsError("dmidecode returned empty output for system-uuid. Check `sudo " + std::string(DMIDECODE) +
                  " -s system-uuid` manually.");
  }
  // Any other answer is the id, also a placeholder UUID that some boards carry.
  return id;
}

}  // namespace velmora::platform
