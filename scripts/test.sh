#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build (with the desktop
# program's GUI tests on Qt's offscreen platform), an ASan+UBSan build of
# the core, the programs and their tests, and a ThreadSanitizer build of the
# threaded paths.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 300

# The other recipient systems' programs are cross-built and tested once, in
# the normal build; sanitizers would not reach into them anyway.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLOCKVANE_SANITIZE=ON \
      -DLOCKVANE_BUILD_GUI=OFF -DLOCKVANE_BUILD_BENCH=OFF -DLOCKVANE_BUILD_AARCH64=OFF -DLOCKVANE_BUILD_WINDOWS=OFF
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 600 -LE large
# The threaded paths (records built ahead on workers, the archive unsealing
# itself on two threads) once more under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOCKVANE_SANITIZE_THREAD=ON \
      -DLOCKVANE_BUILD_GUI=OFF -DLOCKVANE_BUILD_BENCH=OFF -DLOCKVANE_BUILD_AARCH64=OFF -DLOCKVANE_BUILD_WINDOWS=OFF
cmake --build build-tsan -j"$jobs" --target unit_items_tests unit_archive_tests unit_job_tests unit_stub_tests e2e_stub_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -j"$jobs" --output-on-failure --timeout 600 \
  -R '^(ItemProcessing|Pipeline|HeldRecords|JobTest|Unsealer|Fixture\.LargeFile|Format2(ReadAhead|Tree|StubTest|Cancel|LeftOut|LargeFiles)\.|RecordWorkersTest\.)'
echo "All tests passed."
