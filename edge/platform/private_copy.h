#pragma once
// A private copy of a program file: a new folder that only this user can enter (mkdtemp, mode
// 0700) in the system's temporary folder, holding the copy under the file's own name. The main
// program runs the updater from such a copy, outside the install folder that the update replaces
// and out of reach of other users of the machine (a fixed name in the shared temporary folder
// could be planted or swapped by anyone).
#include <filesystem>
#include <string>

namespace velmora::platform {

// The folder name's prefix of the updater's copy.
inline constexpr const char* UPDATER_COPY_PREFIX = "velmora-updater-";

// Copies `file` (with its permission bits) into a new private folder named `prefix` + six random
// characters; gives the copy's path. Throws OsError when the folder or the copy cannot be made.
std::filesystem::path copy_into_private_temp(const std::filesystem::path& file, const std::string& prefix);

}  // namespace velmora::platform
