#include <gtest/gtest.h>

#include "camera/camera.h"

namespace velmora::camera {
namespace {

Camera cam(const std::string& vid, const std::string& pid, int index, const std::string& name = "cam") {
  return Camera{vid, pid, name, index, std::nullopt};
}

TEST(DeviceKey, JoinsVidAndPidAsListed) {
  EXPECT_EQ(device_key(cam("0c45", "636d", 0)), "0c45:636d");
  EXPECT_EQ(device_key(cam("0C45", "636D", 0)), "0C45:636D");
}

TEST(ChooseCamera, Rules) {
  const std::vector<Camera> two{cam("046d", "085e", 0, "Brio"), cam("0c45", "636d", 2, "Arducam")};
  const std::vector<Camera> twins{cam("1111", "2222", 0, "first"), cam("1111", "2222", 1, "second")};
  struct Case {
    const char* name;
    std::vector<Camera> cams;
    std::string preferred;
    int index;
    std::optional<std::string> chosen_name;
    std::string reason;
  };
  const Case cases[] = {
      {"empty listing, key remembered", {}, "0c45:636d", 0, std::nullopt, "none"},
      {"empty listing, nothing remembered", {}, "", 3, std::nullopt, "none"},
      {"remembered key at index 2 while camera.index is 0", two, "0c45:636d", 0, "Arducam", "preferred"},
      {"remembered key missing: first camera, not the configured index", two, "dead:beef", 2, "Brio", "fallback"},
      {"nothing remembered, index listed", two, "", 2, "Arducam", "index"},
      {"nothing remembered, index not listed", two, "", 5, "Brio", "fallback"},
      {"two cameras of one model: the first listed", twins, "1111:2222", 1, "first", "preferred"},
      {"upper-case key never matches", two, "0C45:636D", 2, "Brio", "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto choice = choose_camera(c.cams, c.preferred, c.index);
    EXPECT_EQ(choice.reason, c.reason);
    ASSERT_EQ(choice.camera.has_value(), c.chosen_name.has_value());
    if (c.chosen_name) {
      EXPECT_EQ(choice.camera->name, *c.chosen_name);
    }
  }
}

TEST(NewDevices, KeysOfAfterNotInBeforeInOrderWithRepeats) {
  using V = std::vector<std::string>;
  EXPECT_EQ(new_devices({"a", "b"}, {"b", "c", "a", "d"}), (V{"c", "d"}));
  EXPECT_EQ(new_devices({}, {"a", "b"}), (V{"a", "b"}));
  EXPECT_EQ(new_devices({"a"}, {}), V{});
  // A second camera of an attached model brings no new key; two of one new model give it twice.
  EXPECT_EQ(new_devices({"a"}, {"a", "a"}), V{});
  EXPECT_EQ(new_devices({"a"}, {"a", "n", "n"}), (V{"n", "n"}));
}

}  // namespace
}  // namespace velmora::camera
