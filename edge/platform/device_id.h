#pragma once
// The machine's device id: its SMBIOS system UUID, read through dmidecode.
#include <string>
#include <vector>

namespace velmora::platform {

// dmidecode where Debian installs it; the service user's sudoers entry names this exact path.
inline constexpr const char* DMIDECODE = "/usr/sbin/dmidecode";

// The command the id is read with: dmidecode itself when this process runs as root (root needs
// no sudo, and a root install may have none), else through sudo -n (fail at once rather than ask
// for a password). The second form chooses for the process's effective user.
std::vector<std::string> device_id_command(bool as_root);
std::vector<std::string> device_id_command();

// The machine's SMBIOS UUID through `command` (5 s limit), trimmed and lower-cased, whatever it
// holds (the placeholder UUIDs some boards carry included: dmidecode's answer is the identity).
// Throws OsError with a message saying what to fix: sudo or dmidecode missing (each named), a
// failed or timed-out run, or empty output.
std::string read_device_id(const std::vector<std::string>& command = device_id_command());

}  // namespace velmora::platform
