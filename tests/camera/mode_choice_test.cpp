/*
 * Pins how choose_mode picks one capture mode for a wanted size and rate, and when camera_banner
 * tells the user that the delivered picture falls short. The choice goes by shape first, then by a
 * height that fits, then by a rate that fits. The reason tells whether the wish was met
 * ("wanted"), approximated ("nearest") or had no list to draw on ("unlisted"). The tables run row
 * by row, with SCOPED_TRACE naming the row that fails.
 */
#include <gtest/gtest.h>

#include "camera/mode_choice.h"

namespace velmora::camera {
namespace {

using L = std::vector<ListedMode>;

TEST(ChooseMode, WorkedExamples) {
  struct Case {
    const char* name;
    L modes;
    // The wanted size and rate; the fields starting with r hold the expected result.
    int w, h;
    double fps;
    int rw, rh;
    double rfps;
    const char* reason;
  };
  // Height outranks rate. In the third row 1080 is above the wanted 720 and drops back, then 720
  // at 30 beats 480 at 60 although only the latter has the wanted rate.
  const Case cases[] = {
      {"tallest same-shape height beats the faster rate", L{{1920, 1080, 30}, {1280, 720, 60}, {640, 480, 30}},
       1920, 1080, 60, 1920, 1080, 30, "nearest"},
      {"59.94 is rounded to 60", L{{1920, 1080, 59.94}, {1280, 720, 30}}, 1920, 1080, 60, 1920, 1080, 60, "wanted"},
      {"a height above the wanted loses to one that fits", L{{1920, 1080, 60}, {1280, 720, 30}, {640, 480, 60}},
       1280, 720, 60, 1280, 720, 30, "nearest"},
      {"only taller modes: the rate that fits wins", L{{1920, 1080, 60}, {1920, 1080, 30}}, 1280, 720, 30, 1920,
       1080, 30, "nearest"},
      {"a slower rate that fits beats a faster one above", L{{1280, 720, 60}, {1280, 720, 15}}, 1280, 720, 30, 1280,
       720, 15, "nearest"},
      {"of heights above the wanted, the lowest", L{{3840, 2160, 30}, {2560, 1440, 30}}, 1920, 1080, 60, 2560, 1440,
       30, "nearest"},
      {"no same shape: height before rate", L{{640, 480, 30}, {800, 600, 15}}, 1920, 1080, 60, 800, 600, 15,
       "nearest"},
      {"the portrait mode has another shape", L{{1080, 1920, 30}, {1280, 720, 30}}, 1920, 1080, 30, 1280, 720, 30,
       "nearest"},
      {"a fractional configured rate is never wanted", L{{1920, 1080, 30}, {1280, 720, 30}}, 1920, 1080, 29.97,
       1920, 1080, 30, "nearest"},
      {"height 0: no height fits, so the lowest wins", L{{1280, 720, 30}, {640, 360, 30}}, 0, 0, 30, 640, 360, 30,
       "nearest"},
      {"no list: the configured mode", L{}, 1920, 1080, 60, 1920, 1080, 60, "unlisted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = choose_mode(c.modes, c.w, c.h, c.fps);
    EXPECT_EQ(r.width, c.rw);
    EXPECT_EQ(r.height, c.rh);
    // An exact comparison works because the result carries the rounded rate, not the listed one:
    // 59.94 comes back as 60.
    EXPECT_EQ(r.fps, c.rfps);
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(ChooseMode, AspectJustInsideToleranceIsTheSameShape) {
  // 16:9 is 1.7778; 1.7578 lies 0.01996 away and counts as the same shape, beating a taller 4:3.
  const auto r = choose_mode(L{{1125, 640, 30}, {960, 720, 30}}, 1920, 1080, 30);
  EXPECT_EQ(r.height, 640);
  // 2.0 is exactly 0.02 away from 1.98: another shape, so the taller 4:3 mode wins.
  const auto s = choose_mode(L{{1280, 640, 30}, {960, 720, 30}}, 1980, 1000, 30);
  // With no mode of the wanted shape left, both compete by height alone, 720 against 640.
  EXPECT_EQ(s.height, 720);
}

TEST(ChooseMode, CameraModesFromTheListerCountOncePerSizeAndRate) {
  const std::vector<CameraMode> modes{{1280, 720, 30, 60, {"MJPG"}}, {1280, 720, 30, 30, {"YUYV"}},
                                      {640, 480, 30, 30, {"YUYV"}}};
  const auto r = choose_mode(modes, 1280, 720, 30);
  EXPECT_EQ(r.reason, "wanted");
  // The fps_max of 60 on the first entry is not an offered rate. The choice goes by fps, and at
  // this size that is 30.
  EXPECT_EQ(choose_mode(modes, 1280, 720, 60).reason, "nearest");
}

TEST(CameraBanner, WorkedExamples) {
  const std::string body =
      "1920x1080 at 60 frames a second is optimal: it is what keeps the delay between a movement and the screen "
      "short. That takes a camera that streams it, on a USB 3 port.";
  struct Case {
    const char* name;
    bool ok;
    int w, h;
    double fps, since;
    std::optional<std::string> title;
  };
  // Size is judged by pixel count: 1440x1440 and 1920x1080 are both 2,073,600 pixels. The floor of
  // 50 is applied before rounding, so 49.9 gets a banner that shows 50.
  const Case cases[] = {
      {"optimal", true, 1920, 1080, 59.6, 10, std::nullopt},
      {"slow full HD", true, 1920, 1080, 30.2, 10, "Your camera is delivering 1920x1080 at 30 fps"},
      {"small picture at 60", true, 1280, 720, 60.0, 10, "Your camera is delivering 1280x720 at 60 fps"},
      {"below the floor, shown rate rounded", true, 1920, 1080, 49.5, 10,
       "Your camera is delivering 1920x1080 at 50 fps"},
      {"12.5 shows as 12", true, 1920, 1080, 12.5, 10, "Your camera is delivering 1920x1080 at 12 fps"},
      {"square of enough pixels", true, 1440, 1440, 60, 10, std::nullopt},
      {"portrait of enough pixels", true, 1080, 1920, 60, 10, std::nullopt},
      {"2.9 s after the open", true, 1280, 720, 30, 2.9, std::nullopt},
      {"exactly SETTLE_S after the open", true, 1280, 720, 30, 3.0, "Your camera is delivering 1280x720 at 30 fps"},
      {"camera not delivering", false, 1280, 720, 30, 10, std::nullopt},
      {"50.0 is enough", true, 1920, 1080, 50.0, 10, std::nullopt},
      {"49.9 is not, shown as 50", true, 1920, 1080, 49.9, 10, "Your camera is delivering 1920x1080 at 50 fps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = camera_banner(c.ok, {c.w, c.h}, c.fps, c.since);
    // ASSERT, not EXPECT: the block below dereferences the expected title, which must not happen
    // when only one side has a value.
    ASSERT_EQ(b.has_value(), c.title.has_value());
    if (b) {
      EXPECT_EQ(b->title, *c.title);
      EXPECT_EQ(b->body, body);
      EXPECT_EQ(b->to_json().dump(), Json({{"title", *c.title}, {"body", body}}).dump());
    }
  }
}

}  // namespace
}  // namespace velmora::camera
