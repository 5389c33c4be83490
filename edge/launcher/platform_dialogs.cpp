#include "launcher/platform_dialogs.h"

#include "core/logging.h"

namespace velmora::launcher {

void show_error_box(const std::string& caption, const std::string& text) noexcept {
  try {
    static const Logger logger = get_logger("edge.launcher");
    logger->error("[{}] {}", caption, text);
    flush_logs();
  } catch (...) {
    // Nothing more can be done for a failure report that cannot be shown.
  }
}

}  // namespace velmora::launcher
