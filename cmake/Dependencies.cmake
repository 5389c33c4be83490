# Every library the project links against, found once here so that each folder's
# CMakeLists.txt only names the targets it uses.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs videoio calib3d)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(CURL REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(CLI11 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# libjpeg-turbo's TurboJPEG API: the camera's MJPEG frames.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
# PortAudio's ALSA and JACK hosts: the audio layer routes their console messages to the log.
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
pkg_check_modules(FFTW REQUIRED IMPORTED_TARGET fftw3)
# The screens and windows of the X desktop: Xlib and RandR.
pkg_check_modules(XDESKTOP REQUIRED IMPORTED_TARGET x11 xrandr x11-xcb xcb xcb-randr)
find_package(flatbuffers CONFIG QUIET)

# XNNPACK and pthreadpool ship no CMake or pkg-config files on Debian.
find_path(XNNPACK_INCLUDE_DIR xnnpack.h)
find_library(XNNPACK_LIBRARY XNNPACK)
find_library(PTHREADPOOL_LIBRARY pthreadpool)
if(XNNPACK_INCLUDE_DIR AND XNNPACK_LIBRARY AND PTHREADPOOL_LIBRARY)
  add_library(velmora_xnnpack INTERFACE IMPORTED GLOBAL)
  target_include_directories(velmora_xnnpack INTERFACE ${XNNPACK_INCLUDE_DIR})
  target_link_libraries(velmora_xnnpack INTERFACE ${XNNPACK_LIBRARY} ${PTHREADPOOL_LIBRARY} Threads::Threads)
endif()

if(VELMORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELMORA_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()

# ONNX Runtime's C API header, fetched with its CPU library by tools/install.sh into
# third_party/onnxruntime/ (never committed). The library itself is loaded at run time.
find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_c_api.h
  PATHS ${PROJECT_SOURCE_DIR}/third_party/onnxruntime/include NO_DEFAULT_PATH)
set(ONNXRUNTIME_CPU_LIBRARY ${PROJECT_SOURCE_DIR}/third_party/onnxruntime/lib/libonnxruntime.so.1)
