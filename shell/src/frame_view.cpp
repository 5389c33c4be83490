// velmora-frame-view: prints what a frame sender publishes and can save its newest frame.
//   velmora-frame-view [--sender=Velmora] [--png=frame.png] [--wait=5]
// Waits up to --wait seconds for the sender and its first frame; exit code 0 when a frame was
// read, 1 for bad arguments, 2 when no frame came.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "frame_share.h"

int main(int argc, char** argv) {
  std::string sender = "Velmora", png;
  double wait_s = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--sender=", 0) == 0) sender = a.substr(9);
    else if (a.rfind("--png=", 0) == 0) png = a.substr(6);
    else if (a.rfind("--wait=", 0) == 0) wait_s = std::atof(a.c_str() + 7);
    else {
      std::fprintf(stderr, "usage: velmora-frame-view [--sender=Velmora] [--png=frame.png] [--wait=5]\n");
      return 1;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  std::string last_error;
  for (;;) {
    try {
      velmora::shell::FrameReader reader(sender);
      if (auto f = reader.read()) {
        std::printf("sender %s: %ux%u stride %u format %s frame %llu painted at %lld us (pid %d)\n", sender.c_str(),
                    f->width, f->height, f->stride, f->pixel_format == velmora::shell::PIXEL_FORMAT_BGRA ? "BGRA" : "?",
                    static_cast<unsigned long long>(f->counter), static_cast<long long>(f->timestamp_us),
                    static_cast<int>(f->sender_pid));
        if (!png.empty()) {
          const cv::Mat frame(static_cast<int>(f->height), static_cast<int>(f->width), CV_8UC4, f->pixels.data(),
                              f->stride);
          cv::Mat image;  // PNG keeps straight alpha; the frame's is premultiplied
          cv::cvtColor(frame, image, cv::COLOR_mRGBA2RGBA);
          if (!cv::imwrite(png, image)) {
            std::fprintf(stderr, "cannot write %s\n", png.c_str());
            return 2;
          }
        }
        return 0;
      }
      last_error = "no frame published yet";
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "%s\n", last_error.c_str());
  return 2;
}
