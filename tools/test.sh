#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through ctest; then builds the
# threaded units' tests with ThreadSanitizer and runs them again (skip that second pass with
# VELMORA_SKIP_TSAN=1, e.g. for a quick local run); then builds a Release build with the
# package's compiler and linker flags and runs every test on it too (skip with
# VELMORA_SKIP_RELEASE=1). Extra arguments go to the first ctest run. At its end, pass or fail,
# it lists every test case that was skipped in any pass, with the reason the case gave.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Each GoogleTest executable appends its skipped cases to the file VELMORA_SKIP_REPORT names
# (tests/support/gtest_main.cpp), one file per pass; a skipped case is a case that did not run,
# so the list is printed whether the run passed or not.
skip_dir="$(mktemp -d)"
report_skips() {
  local listed=0 file
  echo
  for file in "$skip_dir"/*; do
    [ -s "$file" ] || continue
    [ "$listed" = 1 ] || echo "Skipped test cases (these did not run):"
    listed=1
    sed "s/^/  $(basename "$file"): /" "$file"
  done
  [ "$listed" = 1 ] || echo "No test case was skipped."
  rm -rf "$skip_dir"
}
trap report_skips EXIT
bash "$root/tools/install.sh"
source "$root/tools/build-jobs.sh"
build="${VELMORA_BUILD_DIR:-$root/build}"
# Line tables only (-g1): enough for every stack a failing test or ThreadSanitizer prints, and a
# fifth of the disk that full debugging information takes over three build folders.
debug_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${debug_flags[@]}" >/dev/null
cmake --build "$build" -j "$(build_jobs)"
(cd "$build" && VELMORA_SKIP_REPORT="$skip_dir/debug" ctest --output-on-failure -j "$(nproc)" "$@")

if [ "${VELMORA_SKIP_TSAN:-0}" != "1" ]; then
  # The tests whose units share state between threads.
  tsan_targets=(settings_config_test camera_test ptz_test tracking_test interaction_gesture_detector_test
                pipeline_test pipeline_units_test pipeline_frame_test silhouette_test audio_input_test
                vision_newcomer_search_test vision_shared_pool_test vision_inference_pool_test vision_engine_test
                shellctl_spout_output_test
                customer_routes_test server_streamed_body_test server_live_test server_connection_bounds_test
                wholebody_matte_test wholebody_detector_test wholebody_backend_switch_test wholebody_real_runtime_test
                platform_child_process_test browser_control_test main_window_launch_test main_windows_e2e_test
                api_metrics_test api_rtmw_download_test main_gpu_wiring_test)
  tsan_targets+=(platform_http_client_test gpu_stack_install_test gpu_engine_build_test)
  tsan_targets+=(device_remote_access_test device_updates_test device_version_test server_download_kill_test)
  tsan_targets+=(customer_file_dialog_x11_test main_dashboard_place_test)
  tsan_targets+=(main_browser_windows_test platform_monitors_x11_test audio_devices_test)
  tsan_targets+=(api_worker_pool_test audio_routes_test wholebody_model_fetch_test main_pipeline_downloads_test)
  tsan_build="$build-tsan"
  cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENABLE_TSAN=ON \
    "${debug_flags[@]}" -DVELMORA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$tsan_build" -j "$(build_jobs)" --target "${tsan_targets[@]}"
  regex="^($(IFS='|'; echo "${tsan_targets[*]}"))\$"
  (cd "$tsan_build" && VELMORA_SKIP_REPORT="$skip_dir/tsan" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tools/tsan.supp" \
    ctest --output-on-failure -j "$(nproc)" -R "$regex")
fi

if [ "${VELMORA_SKIP_RELEASE:-0}" != "1" ]; then
  # What only an optimised build shows (a library that links only with a folder above it, code
  # that the optimiser changes), and the package's lintian checks with its hardening flags.
  # Without debugging symbols (-g0 after the flags' -g): this pass only builds and tests.
  release_build="$build-release"
  cmake -S "$root" -B "$release_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_DPKG_BUILDFLAGS=ON \
    -DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG -g0" -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g0" \
    -DVELMORA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$release_build" -j "$(build_jobs)"
  (cd "$release_build" && VELMORA_SKIP_REPORT="$skip_dir/release" ctest --output-on-failure -j "$(nproc)")
fi
