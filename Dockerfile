# The three programs' images, on Debian bookworm. Built by `make images`, which tags each target
# as deploy/ names it:
#
#   docker build --target ombrix-ccm        -t ombrix/ombrix-ccm:v0.1.0 .
#   docker build --target ombrix-csi-driver -t ombrix/ombrix-csi-driver:v0.1.0 .
#   docker build --target tarnwick          -t ombrix/tarnwick:v0.1.0 .
#
# The run stage's package lists are checked against what the built programs link (ldd) and
# what the node service runs by test/e2e (test_deploy.py, Images), so keep them in step.

FROM debian:bookworm AS build
# The revision, for sources copied without their git history (`make images` passes them).
ARG GIT_COMMIT=
ARG BUILD_DATE=
# Compile jobs (empty: one per core).
ARG JOBS=
WORKDIR /src
COPY . .
RUN scripts/bootstrap \
 && make release RELEASE=/out ${JOBS:+JOBS=$JOBS} \
      RELEASE_FLAGS="${GIT_COMMIT:+-DOMBRIX_GIT_COMMIT=$GIT_COMMIT} ${BUILD_DATE:+-DOMBRIX_BUILD_DATE=$BUILD_DATE}"

# What every program links, and the CA certificates of its TLS clients. Each RUN that installs
# packages cleans up after apt in the same layer: the package lists, the downloaded packages and
# apt's caches would stay in the image.
FROM debian:bookworm-slim AS runtime
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      ca-certificates libcurl4 libssl3 zlib1g libfmt9 libsimdjson14 libcpp-httplib0.11 \
 && apt-get clean \
 && rm -rf /var/lib/apt/lists/*

FROM runtime AS ombrix-ccm
COPY --from=build /out/dist/bin/ombrix-ccm /usr/bin/ombrix-ccm
USER 65532:65532
ENTRYPOINT ["/usr/bin/ombrix-ccm"]

FROM runtime AS tarnwick
COPY --from=build /out/dist/bin/tarnwick /usr/bin/tarnwick
USER 65532:65532
ENTRYPOINT ["/usr/bin/tarnwick"]

# The CSI server (gRPC, with what it pulls in), and the tools with which the node service
# formats, checks, grows, mounts and finds devices.
FROM runtime AS ombrix-csi-driver
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libgrpc++1.51 libgrpc29 libprotobuf32 libabsl20220623 \
      e2fsprogs xfsprogs util-linux mount udev grep \
 && apt-get clean \
 && rm -rf /var/lib/apt/lists/*
COPY --from=build /out/dist/bin/ombrix-csi-driver /usr/bin/ombrix-csi-driver
ENTRYPOINT ["/usr/bin/ombrix-csi-driver"]
