/*
 * Runs one update from start to finish, and also holds the root-only commands that a packaged
 * install needs for it. updater_main picks the role: a privileged switch as first argument goes to
 * the install or service-start function, anything else is parsed into Options and handed to
 * run_update. That one waits for the app's process, checks and installs a private copy of the
 * package, deletes the download, writes the report and starts the app, in this order. Steps signal
 * failure by throwing, and run_update turns the exception into a log line, a report and exit
 * status 1. Hooks and PrivilegedSetup carry the outside effects, so the same flow runs with
 * replaced commands.
 */
#include "updater.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "device/installer_package.h"
#include "platform/child_process.h"
#include "verify.h"

namespace velmora::updater {
namespace fs = std::filesystem;

namespace {

// Splits captured output into lines at LF, CR LF or a lone CR; an empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(line);
      line.clear();
      // CR LF counts as one line end, so the LF is skipped here; "a\r\nb" gives "a" and "b", while
      // "a\n\nb" keeps the empty line between them.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // Only an unfinished last line is added here, so text ending in a line end gives no extra empty
  // entry.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// A folder only this user can enter, in the system's temporary folder; removed with its content
// when the object goes.
class PrivateTempDir {
 public:
  PrivateTempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-install-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, which is why it gets the string's own writable
    // buffer and why pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw UpdateFailed("cannot create a private temporary folder: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
  }
  ~PrivateTempDir() {
    // The error_code form keeps remove_all from reporting a failure by exception, since this
    // destructor also runs while a failed check is unwinding.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, possibly while the other object still uses
  // it.
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

std::vector<std::string> dpkg_install_command(const fs::path& installer) {
  // The two force options work as a pair: confdef takes dpkg's default action for a changed
  // configuration file where there is one, and confold keeps the present file where there is none.
  // The path is made absolute, so a file name starting with a dash cannot be read as an option.
  return {"dpkg", "--force-confdef", "--force-confold", "--install", fs::absolute(installer).string()};
}

namespace {

// The install's edge/config folder, the install being the folder that holds the data folder.
fs::path config_folder(const Options& o) {
  fs::path data = o.data_dir.lexically_normal();
  // A trailing slash leaves an empty last component that parent_path would strip instead of the
  // folder itself. "/srv/app/data/" first becomes "/srv/app/data", whose parent gives
  // "/srv/app/edge/config"; without this step the result would be "/srv/app/data/edge/config".
  if (data.filename().empty()) data = data.parent_path();
  return data.parent_path() / "edge" / "config";
}

#if defined(VELMORA_PACKAGED) && VELMORA_PACKAGED
// A constant tested with a plain if, so both the packaged and the unpackaged branches must compile
// in every build.
constexpr bool PACKAGED = true;
#else
constexpr bool PACKAGED = false;
#endif

// The installed updater run for one privileged command: directly as root, else through sudo
// without a password prompt (nobody is there to answer it).
std::vector<std::string> privileged_command(const std::string& command_switch) {
  std::vector<std::string> argv;
  // The "--" ends sudo's own options, so what follows is taken as the command to run.
  if (::geteuid() != 0) argv = {"sudo", "-n", "--"};
  argv.push_back((fs::path(VELMORA_PACKAGE_PREFIX) / "VelmoraUpdater").string());
  argv.push_back(command_switch);
  return argv;
}

}  // namespace

// install_timeout is not set here and keeps the default from its declaration. The file-reading
// hooks do their work when called, so a missing version record surfaces in run_installer as a
// rejected installer, not at start-up.
Hooks default_hooks() {
  Hooks h;
  h.pause_one_second = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  h.installer_command = [](const fs::path& installer) {
    if (!PACKAGED) return dpkg_install_command(installer);
    std::vector<std::string> argv = privileged_command(INSTALL_PACKAGE_SWITCH);
    argv.push_back(fs::absolute(installer).string());
    return argv;
  };
  h.restart_app = [](const fs::path& app) {
    if (PACKAGED) {
      const auto result = platform::run_command(privileged_command(START_SERVICE_SWITCH), std::chrono::seconds(120));
      // A non-zero status becomes an exception because that is the only failure start_app can see
      // and log.
      if (result.exit_status != 0) {
        throw std::runtime_error("starting the service exited with " + std::to_string(result.exit_status) + ": " +
                                 result.err);
      }
      return;
    }
    const fs::path program = fs::absolute(app);
    platform::start_detached({program.string()}, program.parent_path());
  };
  h.public_key_file = [](const Options& o) { return config_folder(o) / "update_pubkey.pem"; };
  h.running_version = [](const Options& o) {
    const fs::path record = config_folder(o) / "version.json";
    return json_string(parse_json(read_file_bytes(record), record.string()), "version", record.string());
  };
  return h;
}

std::optional<Options> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                          std::ostream& err, int& exit_code) {
  CLI::App app{
      "A separate program from the app, handed a downloaded installer by the app, which waits for the app to go, "
      "runs the installer and starts the app again."};
  app.name(args.empty() ? "VelmoraUpdater" : fs::path(args[0]).filename().string());
  // The two privileged commands take the place of every option above (see updater.h).
  app.footer(std::string("The privileged commands of a packaged install, run as root only (the service's user runs "
                         "them through sudo):\n  ") +
             INSTALL_PACKAGE_SWITCH + " FILE   check one signed package of this system and install it\n  " +
             START_SERVICE_SWITCH + "          start the server's service again");
  // The version options write straight into this object, so a switch that is not given leaves the
  // "unknown" default in place.
  Options o;
  std::string installer, app_path, data_dir;
  long long pid = 0;
  app.add_option("--installer", installer, "the signed installer to run")->required();
  app.add_option("--wait-for", pid, "process id of the app to wait for")->required()->type_name("PID");
  app.add_option("--app", app_path, "the app to start once the install is done")->required();
  app.add_option("--data-dir", data_dir, "where the log and the report go")->required();
  app.add_option("--from-version", o.from_version);
  app.add_option("--to-version", o.to_version);
  std::string sha256;
  auto* sha = app.add_option("--sha256", sha256, "the installer's expected SHA-256 digest (hex)");
  // CLI11's vector overload of parse takes the arguments without the program name and in reverse
  // order, hence the skip and the reverse below. An empty args has no name to skip, and begin() +
  // 1 would then lie past the end.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    exit_code = 0;
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    err << app.help() << app.get_name() << ": error: " << e.what() << "\n";
    exit_code = USAGE_ERROR;
    return std::nullopt;
  }
  o.installer = installer;
  o.wait_for = static_cast<pid_t>(pid);
  o.app = app_path;
  o.data_dir = data_dir;
  // Asks whether the switch was present, not whether its text is empty: an empty digest that was
  // given still reaches the check, while no switch leaves the optional unset.
  if (sha->count() > 0) o.sha256 = sha256;
  exit_code = 0;
  return o;
}

fs::path log_path(const fs::path& data_dir) { return data_dir / "logs" / LOG_NAME; }

void log(const fs::path& log_file, const std::string& message) {
  try {
    std::error_code ec;
    fs::create_directories(log_file.parent_path(), ec);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Opened and closed for each message, so a line is handed to the system before the next step
    // starts and earlier runs stay in the file.
    std::ofstream out(log_file, std::ios::binary | std::ios::app);
    out << stamp << "  " << message << "\n";
  } catch (...) {
    // A log that cannot be written must not stop the update.
  }
}

void write_report(const fs::path& report_file, const std::string& status, const std::optional<std::string>& failed_step,
                  const std::string& from_version, const std::string& to_version) {
  try {
    Json report;
    report["delivered"] = false;
    report["status"] = status;
    // The key is present in every report; a success carries null instead of leaving it out.
    report["failed_step"] = failed_step ? Json(*failed_step) : Json(nullptr);
    report["from_version"] = from_version;
    report["to_version"] = to_version;
    report["finished_at"] = iso_utc(std::chrono::system_clock::now());
    // Non-ASCII as JSON escapes; bytes that are not UTF-8 are replaced rather than failing.
    const std::string text = report.dump(2, ' ', true, Json::error_handler_t::replace) + "\n";
    std::error_code ec;
    fs::create_directories(report_file.parent_path(), ec);
    write_file_atomic(report_file, text);
  } catch (...) {
    // An unwritable report must not stop the restart.
  }
}

bool process_is_running(pid_t pid) {
  // Zero and negative numbers name no single process, so an Options with the default wait_for of 0
  // counts as an app already gone.
  if (pid <= 0) return false;
  // /proc/<pid>/stat: "pid (comm) S ...": the state follows the last ')' (comm may hold one).
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  // A process that ends between the open and the read can leave the text empty or cut short, which
  // also counts as ended. In "812 (a) b) S 1" the last ')' is followed by a space and then the
  // state, hence the offset of 2.
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

void wait_for_app_to_exit(pid_t pid, const fs::path& log_file, const Hooks& hooks) {
  // The check comes before the pause, so an app already gone is logged with 0 seconds and costs no
  // wait. With the limit at 60, waited runs from 0 to 59, and each failed check is followed by one
  // pause.
  for (int waited = 0; waited < WAIT_FOR_EXIT_SECONDS; ++waited) {
    if (!process_is_running(pid)) {
      log(log_file, "app (process " + std::to_string(pid) + ") exited after " + std::to_string(waited) + " seconds");
      return;
    }
    hooks.pause_one_second();
  }
  throw UpdateFailed("the application (process " + std::to_string(pid) + ") is still running after " +
                     std::to_string(WAIT_FOR_EXIT_SECONDS) + " seconds");
}

void run_installer(const Options& options, const fs::path& log_file, const Hooks& hooks) {
  const fs::path& installer = options.installer;
  std::error_code ec;
  if (!fs::is_regular_file(installer, ec)) throw UpdateFailed("installer not found: " + fs::absolute(installer).string());

  // Copied into a private folder first and the copy checked and installed, so that a file
  // replaced in the shared updates folder after the check is never what gets installed.
  PrivateTempDir private_dir;
  const fs::path copy = private_dir.path() / installer.filename();
  try {
    fs::copy_file(installer, copy);
    // The signature goes beside the copy too: the privileged side checks the copy on its own.
    std::error_code missing;
    // An absent signature only skips this copy; verify_installer is given the .sig path in either
    // case and decides.
    if (fs::exists(installer.string() + ".sig", missing)) fs::copy_file(installer.string() + ".sig", copy.string() + ".sig");
    const std::string digest =
        verify_installer(copy, copy.string() + ".sig", hooks.public_key_file(options), options.sha256);
    // In every build: a signed installer is only ever this system's package, as the version it
    // was handed over as.
    const device::PackageFields own = device::package_fields(copy);
    if (const auto problem = device::installer_problem(own, options.to_version, hooks.running_version(options))) {
      // Thrown to the handler just below, so a wrong version, a bad signature and a failed copy
      // all end as one UpdateFailed starting with "installer rejected".
      throw std::runtime_error(*problem);
    }
    log(log_file, "verified " + installer.filename().string() + " (SHA-256 " + digest + ", Ed25519 OK, version " +
                      own.version + ")");
  } catch (const std::exception& e) {
    throw UpdateFailed(std::string("installer rejected: ") + e.what());
  }

  log(log_file, "running " + installer.filename().string());
  const std::vector<std::string> argv = hooks.installer_command(copy);
  platform::ChildOptions child_options;
  // The installer and everything it starts (dpkg's maintainer scripts) in one group, so that a
  // time-out stops all of them; and no question through debconf, since nobody is watching.
  child_options.own_process_group = true;
  child_options.env = {{"DEBIAN_FRONTEND", "noninteractive"}};
  platform::ChildProcess child(argv, child_options);
  // False means the deadline passed with the command unfinished. The timeout is in milliseconds,
  // so the default 600000 is reported as 600 seconds.
  if (!child.read_to_end(platform::ChildProcess::Clock::now() + hooks.install_timeout)) {
    child.signal_group(SIGKILL);
    throw UpdateFailed("the installer command '" + command_text(argv) + "' timed out after " +
                       std::to_string(hooks.install_timeout.count() / 1000) + " seconds");
  }
  const int code = child.finish();
  // Logged before the exit status is judged, so a failed install leaves its messages in the log.
  // All of the standard output comes first, then the error output, not in the order they were
  // written.
  for (const auto* stream : {&child.out(), &child.err()}) {
    for (const auto& line : split_lines(*stream)) log(log_file, "  installer: " + line);
  }
  if (code != 0) throw UpdateFailed("installer exited with " + std::to_string(code));
  log(log_file, "installed");
}

void start_app(const fs::path& app, const fs::path& log_file, const Hooks& hooks) {
  try {
    hooks.restart_app(app);
    log(log_file, "restarted");
  } catch (const std::exception& e) {
    log(log_file, std::string("could not restart the app: ") + e.what());
  }
}

int run_update(const Options& options, const Hooks& hooks) {
  const fs::path log_file = log_path(options.data_dir);
  const fs::path report_file = update_report_path(options.data_dir);
  log(log_file, "=== update " + options.from_version + " -> " + options.to_version + " ===");
  // Names the step in progress for the handler below; it must be moved on before each step starts,
  // or a failure is reported under the previous one.
  std::string step = "wait-for-exit";
  try {
    wait_for_app_to_exit(options.wait_for, log_file, hooks);
    step = "install";
    run_installer(options, log_file, hooks);
    step = "cleanup";
    // Has its own handler because the new version is already installed here: a leftover download
    // is logged and the update still counts as "ok".
    try {
      // remove returns false for a file that is not there instead of throwing; it is turned into
      // an exception so both cases reach the same log line.
      if (!fs::remove(options.installer)) {
        throw fs::filesystem_error("cannot remove", options.installer, std::make_error_code(std::errc::no_such_file_or_directory));
      }
      fs::remove(options.installer.string() + ".sig");
    } catch (const std::exception& e) {
      log(log_file, std::string("could not remove the downloaded installer: ") + e.what());
    }
    // Written before start_app on both paths, so the report is already in place when the app comes
    // up.
    write_report(report_file, "ok", std::nullopt, options.from_version, options.to_version);
    log(log_file, "update complete");
  } catch (const std::exception& e) {
    log(log_file, "FAILED at " + step + ": " + e.what());
    write_report(report_file, "failed", step, options.from_version, options.to_version);
    start_app(options.app, log_file, hooks);
    return 1;
  }
  // The outcome of the start does not change the exit status, which speaks for the install alone.
  start_app(options.app, log_file, hooks);
  return 0;
}

PrivilegedSetup default_privileged_setup() {
  PrivilegedSetup s;
  s.install = VELMORA_PACKAGE_PREFIX;
  s.package_name = VELMORA_PACKAGE_NAME;
  s.service_name = VELMORA_SERVICE_NAME;
  s.run = [](const std::vector<std::string>& argv) {
    platform::ChildOptions o;
    // Written on where this program's output goes: a file it was redirected to is not truncated.
    o.inherit_output = true;
    o.env = {{"DEBIAN_FRONTEND", "noninteractive"}};
    // No deadline is set here: finish waits for as long as the command takes.
    platform::ChildProcess child(argv, o);
    return child.finish();
  };
  s.installed_version = [](const std::string& package) {
    const auto r = platform::run_command({"dpkg-query", "--show", "--showformat=${Version}", package},
                                         std::chrono::seconds(60));
    // A failed query gives an empty string, which install_package_privileged reads as "not
    // installed" and then skips the version comparison.
    return r.exit_status == 0 ? r.out : std::string();
  };
  s.newer = device::debian_version_newer;
  s.package_fields = [](const fs::path& deb) {
    const device::PackageFields fields = device::package_fields(deb);
    return std::make_pair(fields.package, fields.version);
  };
  // Root passes ordinary permission checks, so the errno value is what tells a read-only mount
  // from other failures; it is read only after access has failed. The folder is captured by value
  // because s is gone once this function returns.
  s.inside_sandbox = [install = s.install] { return ::access(install.c_str(), W_OK) != 0 && errno == EROFS; };
  return s;
}

int install_package_privileged(const std::vector<std::string>& args, const PrivilegedSetup& setup, std::ostream& err) {
  // The path must be absolute because it may be handed on to a systemd service, which does not
  // share the caller's working folder.
  if (args.size() != 1 || !fs::path(args[0]).is_absolute()) {
    err << "usage: VelmoraUpdater " << INSTALL_PACKAGE_SWITCH << " /absolute/path/of/the/package\n";
    return USAGE_ERROR;
  }
  const fs::path package = args[0];
  // An unset hook counts as being outside the sandbox; calling an empty std::function would throw,
  // and this line stands before the try.
  if (setup.inside_sandbox && setup.inside_sandbox()) {
    // dpkg cannot write the system from here; the command outside the sandbox checks it all.
    return setup.run({"systemd-run", "--quiet", "--wait", "--pipe", "--collect", "--service-type=exec",
                      "--unit=" + setup.package_name + "-update", "--",
                      (setup.install / "VelmoraUpdater").string(), INSTALL_PACKAGE_SWITCH, package.string()});
  }
  try {
    // A folder of this (privileged) user's: whatever happens to the caller's file afterwards,
    // the bytes checked are the bytes installed.
    PrivateTempDir own;
    const fs::path copy = own.path() / "update.deb";
    fs::copy_file(package, copy);
    // The key comes from the install folder fixed in setup, not from the command line. No digest
    // is expected, as this command has no argument for one.
    verify_installer(copy, package.string() + ".sig", setup.install / "edge" / "config" / "update_pubkey.pem",
                     std::nullopt);
    const auto [name, version] = setup.package_fields(copy);
    if (name != setup.package_name) {
      throw std::runtime_error("the package is '" + name + "', not '" + setup.package_name + "'");
    }
    const std::string installed = setup.installed_version(setup.package_name);
    // An equal version is refused too: 1.4.0 over an installed 1.4.0 is not newer.
    if (!installed.empty() && !setup.newer(version, installed)) {
      throw std::runtime_error("version " + version + " is not newer than the installed " + installed);
    }
    // dpkg's own exit status is passed on, while a refusal gives 1. The command runs to its end
    // before own is destroyed, so the copy exists for as long as dpkg needs it.
    return setup.run(dpkg_install_command(copy));
  } catch (const std::exception& e) {
    err << "VelmoraUpdater: package refused: " << e.what() << "\n";
    return 1;
  }
}

int start_service_privileged(const std::vector<std::string>& args, const PrivilegedSetup& setup, std::ostream& err) {
  // Takes no argument at all, so the caller cannot choose the unit; the name comes from setup.
  if (!args.empty()) {
    err << "usage: VelmoraUpdater " << START_SERVICE_SWITCH << "\n";
    return USAGE_ERROR;
  }
  return setup.run({"systemctl", "start", setup.service_name});
}

int updater_main(const std::vector<std::string>& args, const Hooks& hooks) {
  // The switches count only as the first argument and are handled before the option parser, which
  // does not know them and would require --installer and the rest.
  if (args.size() >= 2 && (args[1] == INSTALL_PACKAGE_SWITCH || args[1] == START_SERVICE_SWITCH)) {
    if (::geteuid() != 0) {
      std::cerr << "VelmoraUpdater: " << args[1] << " runs as root only (through sudo)\n";
      return 1;
    }
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    const PrivilegedSetup setup = default_privileged_setup();
    return args[1] == INSTALL_PACKAGE_SWITCH ? install_package_privileged(rest, setup, std::cerr)
                                             : start_service_privileged(rest, setup, std::cerr);
  }
  int exit_code = 0;
  const std::optional<Options> options = parse_command_line(args, std::cout, std::cerr, exit_code);
  // No options means either help, with status 0, or a usage error, with status 2; the text has
  // already been printed.
  if (!options) return exit_code;
  return run_update(*options, hooks);
}

}  // namespace velmora::updater
