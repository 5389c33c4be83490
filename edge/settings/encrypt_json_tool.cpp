// velmora-encrypt-json FILE...: encrypts each plain JSON file in place with the install's key,
// then checks that it really is encrypted, because an encryption step that silently did
// nothing would look exactly like one that worked. Exit 0 when every file ends up encrypted.
#include <iostream>
#include <string_view>

#include "settings/secure_json.h"

namespace {

const char* const USAGE =
    "usage: velmora-encrypt-json FILE...\n"
    "Encrypts each plain JSON file in place with the install's key and checks that it is\n"
    "encrypted afterwards. Exit 0 when every file ends up encrypted.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << USAGE;
    return 2;
  }
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << USAGE;
    return 0;
  }
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    try {
      bool changed = velmora::settings::encrypt_file(argv[i]);
      if (!velmora::settings::is_encrypted(argv[i])) {
        std::cerr << argv[i] << ": still not encrypted after encryption\n";
        ++failures;
        continue;
      }
      std::cout << argv[i] << (changed ? ": encrypted\n" : ": already encrypted\n");
    } catch (const std::exception& e) {
      std::cerr << argv[i] << ": " << e.what() << "\n";
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
