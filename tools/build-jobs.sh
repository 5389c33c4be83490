#!/usr/bin/env bash
# Sourced by the build scripts: `build_jobs` prints how many compile jobs a build may run and says
# why in one line on standard error. A job of the heaviest test sources takes up to 1.5 GB, so
# the count is the smaller of the cores and the memory available now at 1.5 GB a job (at least
# one). CMAKE_BUILD_PARALLEL_LEVEL, when set, is taken as it is.
build_jobs() {
  local cores mem_kb jobs
  cores="$(nproc)"
  if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
    echo "build: ${CMAKE_BUILD_PARALLEL_LEVEL} jobs (CMAKE_BUILD_PARALLEL_LEVEL; ${cores} cores)" >&2
    echo "${CMAKE_BUILD_PARALLEL_LEVEL}"
    return
  fi
  mem_kb="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)"
  mem_kb="${mem_kb:-0}"
  jobs=$(( mem_kb / 1536000 ))
  [ "$jobs" -gt "$cores" ] && jobs="$cores"
  [ "$jobs" -lt 1 ] && jobs=1
  echo "build: ${jobs} jobs (${cores} cores, $(( mem_kb / 1024 )) MB of memory available, 1.5 GB a job)" >&2
  echo "$jobs"
}
