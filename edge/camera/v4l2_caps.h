#pragma once
// The Linux driver capability reader: what a V4L2 capture node offers, as capability entries
// (pixel format, size, slowest and fastest rate), read with VIDIOC_ENUM_FMT,
// VIDIOC_ENUM_FRAMESIZES and VIDIOC_ENUM_FRAMEINTERVALS. Nothing is streamed: the camera does not
// start, and a capture that the pipeline has open on the same node is not disturbed.
#include <filesystem>
#include <vector>

#include "camera/modes.h"
#include "camera/v4l2_device.h"

namespace velmora::camera {

// The entries of one open node, in the driver's order: formats, then their sizes, then their
// intervals. A discrete frame interval gives one entry whose slowest and fastest rate are that
// rate, so only the rates the camera really offers come out; a stepwise or continuous range
// gives one entry spanning it. A stepwise or continuous size range is represented by its largest
// and its smallest size. A size without any interval gives an entry with rates 0.0.
std::vector<CapabilityEntry> v4l2_caps(V4l2Device& dev);

// The entries of the camera at a capture index (<dev_dir>/video<index>). Throws OsError when the
// node cannot be opened, ValueError for a negative index or a node that is not a video capture
// node.
std::vector<CapabilityEntry> v4l2_caps_of_index(int index, const std::filesystem::path& dev_dir = "/dev");

}  // namespace velmora::camera
