// VelmoraUpdater's entry: run one update with the real hooks; then, when this program runs from
// the private temporary copy that the main program made for it, remove that copy.
#include <string>
#include <system_error>
#include <vector>

#include "platform/private_copy.h"
#include "updater.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const int code = velmora::updater::updater_main(args, velmora::updater::default_hooks());
  velmora::platform::remove_own_private_copy(velmora::platform::UPDATER_COPY_PREFIX);
  return code;
}
