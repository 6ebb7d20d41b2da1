# Thin entry points. Everything real lives in CMake and scripts/.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
# The release build has a tree of its own, so that it never disturbs `make test`.
RELEASE ?= build-release
RELEASE_FLAGS ?=
PROGRAMS := ombrix-ccm ombrix-csi-driver tarnwick
VERSION := v$(shell awk '/^project/ {print $$3; exit}' CMakeLists.txt)
IMAGE_PREFIX ?= ombrix

# Sanitizer and fuzz builds live in their own directories.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 120
FUZZ_JOBS ?= 1
SAN_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 4 ? n : 4 )))

.PHONY: all bootstrap configure build test demo bench fuzz fuzz-run check-asan check-tsan release images clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# ctest's own summary names the skipped tests; scripts/test-summary adds each one's reason.
test: build
	@cd $(BUILD) && rm -f ctest-results.xml && rc=0 && \
	  { ctest --output-on-failure --no-tests=error -j $(JOBS) --output-junit ctest-results.xml \
	      --test-output-size-passed 1048576 || rc=$$?; } && \
	  $(CURDIR)/scripts/test-summary ctest-results.xml && exit $$rc

demo: build
	@scripts/demo $(BUILD)

bench: build
	@scripts/bench $(BUILD)

# The generated API areas are linked from the ordinary build rather than compiled again.
fuzz: build
	@OMBRIX_FUZZ=1 scripts/bootstrap
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DOMBRIX_FUZZ=ON -DOMBRIX_BENCH=OFF \
	  -DOMBRIX_AREAS_FROM=$(abspath $(BUILD)) \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(SAN_JOBS) --target fuzz-targets

# Runs every fuzz target for FUZZ_SECONDS (1 s and 2 GB per input) on a copy of its corpus,
# FUZZ_JOBS fuzzing processes per target.
fuzz-run: fuzz
	@FUZZ_JOBS=$(FUZZ_JOBS) scripts/fuzz-run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer; the first report fails.
check-asan: bootstrap
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DOMBRIX_SANITIZE=ON -DOMBRIX_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(SAN_JOBS)
	@cd $(ASAN_BUILD) && $(CURDIR)/scripts/sanitizer-env asan \
	  ctest --output-on-failure --no-tests=error -j $(SAN_JOBS)

# The concurrent modules under ThreadSanitizer: the Kubernetes client layer, the controller
# manager framework, tarnwick, ombrix-ccm, ombrix-csi-driver and the sidecars' stand-in.
# TSAN_TESTS picks fewer (CI runs the client layer and the controllers).
TSAN_TESTS ?= platform_kube_test platform_cloudprovider_test ccm_test \
  snapshot_client_test snapshot_utils_test snapshot_validation_test snapshot_metrics_test \
  snapshot_controller_test snapshot_cluster_test snapshot_program_test snapshot_leaderelection_test \
  snapshot_rest_client_test csi_util_test csi_protosanitizer_test csi_controller_test csi_node_test \
  csi_mount_test csi_cloud_test csi_server_test csi_main_test csi_sim_test csi_root_road_test \
  csi_sidecars_test
empty :=
space := $(empty) $(empty)
check-tsan: bootstrap
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DOMBRIX_TSAN=ON -DOMBRIX_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(SAN_JOBS) --target $(TSAN_TESTS)
	@cd $(TSAN_BUILD) && $(CURDIR)/scripts/sanitizer-env tsan \
	  ctest --output-on-failure --no-tests=error -j $(SAN_JOBS) -R '^($(subst $(space),|,$(strip $(TSAN_TESTS))))\.' 

# Stripped programs of a Release build in $(RELEASE)/dist/bin.
release: bootstrap
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BENCH=OFF $(RELEASE_FLAGS) >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS) --target $(PROGRAMS)
	@cmake --install $(RELEASE) --prefix $(RELEASE)/dist --strip >/dev/null
	@ls -l $(RELEASE)/dist/bin

# The three images, tagged as deploy/ names them (needs a container engine).
images:
	@for p in $(PROGRAMS); do \
	  docker build --target $$p -t $(IMAGE_PREFIX)/$$p:$(VERSION) \
	    --build-arg GIT_COMMIT=$$(git rev-parse --short=12 HEAD 2>/dev/null) \
	    --build-arg BUILD_DATE=$$(git log -1 --format=%cI 2>/dev/null) . || exit 1; \
	done

clean:
	@rm -rf $(BUILD) $(RELEASE) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
