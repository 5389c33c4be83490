#pragma once
// Which cameras are attached: a list of `Camera` records in the order of their device nodes'
// names, each with its USB identity. Blocking (it walks sysfs); holds no state, so the capture thread, the camera
// watch and the server's workers may call it at once.
#include <filesystem>
#include <vector>

#include "camera/camera.h"

namespace velmora::camera {

// The attached cameras. On Linux: the video4linux nodes of USB devices (see
// `enumerate_linux`), with no fallback. Elsewhere there is no listing on this build and the
// answer is empty. A failure to list the class directory itself reaches the caller (OsError).
std::vector<Camera> enumerate_cameras();

// The Linux listing, read from the class directory (normally "/sys/class/video4linux") alone:
// no device is opened and nothing is logged. Every entry "videoN" whose "device" link leads to a
// USB device directory (the first of the link's target and up to 7 of its ancestors that holds
// the files "idVendor" and "idProduct"), in the order of the entry names as text (video10 before
// video2); a camera with several nodes gives several records. vid and pid are lower-cased, the
// name comes from the node's "name" file (the entry's own name when it cannot be read), the
// index is N, the port is the USB device directory's name ("2-2"). A missing class directory
// gives an empty list.
std::vector<Camera> enumerate_linux(const std::filesystem::path& class_dir);

}  // namespace velmora::camera
