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

.PHONY: all bootstrap configure build test demo bench fuzz release images clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

bench: build
	@scripts/bench $(BUILD)

fuzz:
	@OMBRIX_FUZZ=1 scripts/bootstrap
	@cmake -S . -B build-fuzz -G Ninja -DOMBRIX_FUZZ=ON -DOMBRIX_BENCH=OFF \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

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
	@rm -rf $(BUILD) $(RELEASE) build-fuzz
