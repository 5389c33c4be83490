#pragma once
// VelmoraUpdater: the small separate program that installs an update. The main program hands it
// a downloaded installer (a Debian package of the system on Linux) and shuts down; the updater
// waits for the main program's process to end, checks the installer's signature once more, runs
// the installer with no questions asked, deletes the installer and its signature, writes its log
// and the update report, and starts the main program again. Nothing crosses between the two
// programs but the command line and the files it names.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::updater {

inline constexpr const char* LOG_NAME = "update.log";
inline constexpr int WAIT_FOR_EXIT_SECONDS = 60;
inline constexpr int INSTALL_TIMEOUT_SECONDS = 600;
// The exit status of a command line the updater does not understand.
inline constexpr int USAGE_ERROR = 2;

// Anything that stops the update. The app is always restarted after.
class UpdateFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command line, as the main program's apply route writes it.
struct Options {
  std::filesystem::path installer;  // --installer: the signed installer to run
  pid_t wait_for = 0;               // --wait-for: process id of the app to wait for
  std::filesystem::path app;        // --app: the app to start once the install is done
  std::filesystem::path data_dir;   // --data-dir: where the log and the report go
  std::string from_version = "unknown";
  std::string to_version = "unknown";
  // --sha256: the installer's expected SHA-256 digest (lower-case hex), when the caller knows it.
  // The Ed25519 signature beside the installer is checked whether or not it is given.
  std::optional<std::string> sha256;
};

// What the run uses of the world; the program passes the real ones, tests their own.
struct Hooks {
  // One pause between two checks of the main program's process (a second in the program).
  std::function<void()> pause_one_second;
  // The argument vector that installs `installer` without any question (the program: dpkg -i).
  std::function<std::vector<std::string>(const std::filesystem::path& installer)> installer_command;
  std::chrono::milliseconds install_timeout{INSTALL_TIMEOUT_SECONDS * 1000LL};
  // The public key file the installer's signature is checked against; by default the install's
  // edge/config/update_pubkey.pem, the install being the folder that holds the data folder.
  std::function<std::filesystem::path(const Options&)> public_key_file;
};

// The hooks of the real program.
Hooks default_hooks();

// Installs a Debian package without questions: keeps the operator's changed configuration files,
// never asks through debconf.
std::vector<std::string> dpkg_install_command(const std::filesystem::path& installer);

// Parses the command line (argv[0] first). Gives the options, or none after it printed the help
// (exit_code 0) or the usage and the error (exit_code USAGE_ERROR) to `out` / `err`.
std::optional<Options> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                          std::ostream& err, int& exit_code);

// data_dir/logs/update.log
std::filesystem::path log_path(const std::filesystem::path& data_dir);

// Appends "<local time>  <message>" and a line end; creates the folder first. Never fails.
void log(const std::filesystem::path& log_file, const std::string& message);

// Writes the update report (replacing it whole, atomically); creates its folder first. Never
// fails. `failed_step` is none after a success.
void write_report(const std::filesystem::path& report_file, const std::string& status,
                  const std::optional<std::string>& failed_step, const std::string& from_version,
                  const std::string& to_version);

// The report's time stamp: UTC, ISO-8601, microseconds left out when zero, explicit offset.
std::string iso_utc(std::chrono::system_clock::time_point t);

// True while the process exists and has not ended (a zombie, ended but not yet reaped, has ended).
bool process_is_running(pid_t pid);

// Returns once the process has ended; throws UpdateFailed when it still runs after
// WAIT_FOR_EXIT_SECONDS checks.
void wait_for_app_to_exit(pid_t pid, const std::filesystem::path& log_file, const Hooks& hooks);

// Checks the installer (its signature, and its digest when given), runs it to its end and logs
// its output; throws UpdateFailed on a failed check, a non-zero exit or the time-out.
void run_installer(const Options& options, const std::filesystem::path& log_file, const Hooks& hooks);

// Starts the app detached from its own folder; never fails (a failure is logged).
void start_app(const std::filesystem::path& app, const std::filesystem::path& log_file);

// One whole update: 0 after a complete update, 1 after a failed step.
int run_update(const Options& options, const Hooks& hooks);

// The program: parse, then run_update.
int updater_main(const std::vector<std::string>& args, const Hooks& hooks);

}  // namespace velmora::updater
