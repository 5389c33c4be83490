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
  // The version the update replaces, which the installer's own version must be newer than; by
  // default the `version` of the install's edge/config/version.json.
  std::function<std::string(const Options&)> running_version;
  // Starts the app again; throws when it cannot. By default a detached start of --app, or in a
  // packaged install run by its service user, a start of the service through the privileged side.
  std::function<void(const std::filesystem::path& app)> restart_app;
};

// The privileged side of a packaged install. The server and therefore the updater run as the
// service's own user, who may not install packages; the package lets that user run exactly two
// commands of the installed updater as root through sudo (the updater checks everything itself,
// trusting none of its arguments):
//   VelmoraUpdater --install-package <file>   install one package: copied into a folder of root's,
//       its signature (<file>.sig) checked under the install's own key, the package's name and a
//       version newer than the installed one checked, then dpkg; its output passes through.
//   VelmoraUpdater --start-service            start the server's systemd unit again.
// Run from inside the server's sandbox (its unit mounts the system read-only), --install-package
// has systemd run the same command as a service of its own, outside the sandbox, and passes its
// output and exit status on.
inline constexpr const char* INSTALL_PACKAGE_SWITCH = "--install-package";
inline constexpr const char* START_SERVICE_SWITCH = "--start-service";

// What the privileged side is fixed to; the program's come from the build, tests give their own.
struct PrivilegedSetup {
  std::filesystem::path install;      // the package's install folder (/opt/velmora)
  std::string package_name;           // the Debian package that may be installed (velmora)
  std::string service_name;           // the server's unit (velmora.service)
  // Runs a command to its end, its output passing through to this program's output.
  std::function<int(const std::vector<std::string>& argv)> run;
  // The installed package's version, or empty when it is not installed.
  std::function<std::string(const std::string& package)> installed_version;
  // True when Debian version `a` is newer than `b`.
  std::function<bool(const std::string& a, const std::string& b)> newer;
  // The Package and Version control fields of a package file.
  std::function<std::pair<std::string, std::string>(const std::filesystem::path& deb)> package_fields;
  // True when the install folder is on a read-only mount for this process: inside the sandbox.
  std::function<bool()> inside_sandbox;
};

// The build's privileged setup (the real commands).
PrivilegedSetup default_privileged_setup();

// --install-package: 0 after dpkg installed it, else 1 with the reason on `err`.
int install_package_privileged(const std::vector<std::string>& args, const PrivilegedSetup& setup, std::ostream& err);
// --start-service: systemctl's exit status.
int start_service_privileged(const std::vector<std::string>& args, const PrivilegedSetup& setup, std::ostream& err);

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

// True while the process exists and has not ended (a zombie, ended but not yet reaped, has ended).
bool process_is_running(pid_t pid);

// Returns once the process has ended; throws UpdateFailed when it still runs after
// WAIT_FOR_EXIT_SECONDS checks.
void wait_for_app_to_exit(pid_t pid, const std::filesystem::path& log_file, const Hooks& hooks);

// Checks the installer (its signature, its digest when given, and that its own package version
// is --to-version and newer than the running one), runs it to its end and logs its output;
// throws UpdateFailed on a failed check, a non-zero exit or the time-out.
void run_installer(const Options& options, const std::filesystem::path& log_file, const Hooks& hooks);

// Starts the app again through hooks.restart_app; never fails (a failure is logged).
void start_app(const std::filesystem::path& app, const std::filesystem::path& log_file, const Hooks& hooks);

// One whole update: 0 after a complete update, 1 after a failed step.
int run_update(const Options& options, const Hooks& hooks);

// The program: the privileged commands when asked for (as root only), else parse, then run_update.
int updater_main(const std::vector<std::string>& args, const Hooks& hooks);

}  // namespace velmora::updater
