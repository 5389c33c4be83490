#include "vision/model_bundle.h"

#include <zip.h>

#include <filesystem>

#include "core/errors.h"
#include "core/paths.h"

namespace velmora::vision {
namespace {

// Members larger than this are refused: the landmark models are a few megabytes.
constexpr zip_uint64_t MAX_MEMBER_BYTES = 256ull << 20;

}  // namespace

ModelBundle::ModelBundle(const std::string& path) : path_(path) {
  if (!std::filesystem::is_regular_file(path)) {
    // An installed tree ships its models; a checkout fetches them with its install script.
    throw FileNotFoundError("Model bundle not found: " + path + " (" +
                            (install_paths().compiled ? "reinstalling will fix this"
                                                      : "run tools/install.sh, which fetches the models") +
                            ")");
  }
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string what = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ValueError("Model bundle " + path + " is not a readable zip file: " + what);
  }
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{zip};
  const zip_int64_t n = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE)) {
      throw ValueError("Model bundle " + path + " has an unreadable entry " + std::to_string(i));
    }
    const std::string name = st.name;
    if (!name.empty() && name.back() == '/') continue;
    if (st.size > MAX_MEMBER_BYTES) throw ValueError("Model bundle " + path + ": member " + name + " is too large");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.size));
    zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    if (!f) throw ValueError("Model bundle " + path + ": member " + name + " cannot be opened: " + zip_strerror(zip));
    const zip_int64_t got = bytes.empty() ? 0 : zip_fread(f, bytes.data(), bytes.size());
    // The zip library compares a member's CRC with its bytes only when a read reaches the
    // member's end, so one more read must answer "nothing left": a damaged member fails there.
    char past_end = 0;
    const zip_int64_t rest = got < 0 ? 0 : zip_fread(f, &past_end, 1);
    const std::string why = got < 0 || rest < 0 ? zip_file_strerror(f) : "";
    zip_fclose(f);
    if (got < 0 || rest != 0 || static_cast<zip_uint64_t>(got) != st.size) {
      throw ValueError("Model bundle " + path + ": member " + name + " is damaged" +
                       (why.empty() ? std::string() : " (" + why + ")") + "; " +
                       (install_paths().compiled ? "reinstalling will fix this"
                                                 : "run tools/install.sh, which fetches it again"));
    }
    members_[name] = std::move(bytes);
  }
}

std::shared_ptr<const TfliteModel> ModelBundle::model(const std::string& member) const {
  auto it = members_.find(member);
  if (it == members_.end()) {
    throw ValueError("Model bundle " + path_ + " has no member " + member + " (is it the right bundle?)");
  }
  // Constants released after a runtime was built are read again from the bundle on disk.
  return TfliteModel::load_bytes(it->second, path_ + ":" + member, [path = path_, member] {
    ModelBundle again(path);
    auto found = again.members_.find(member);
    if (found == again.members_.end()) throw ValueError("Model bundle " + path + " no longer has member " + member);
    return std::move(found->second);
  });
}

}  // namespace velmora::vision
