#!/usr/bin/env bash
# Runs the reply-decoding suites of ombrix_test (or another program's) under qemu-user's model
# of a CPU that virtual machines are often given: an instruction beyond that CPU stops them with
# SIGILL. Each model names the kernels it should get, ours and simdjson's, which the kernel
# tests (Kernels.*, CpuKernels.*) compare with those chosen; once more with simdjson told to
# force its AVX2 kernel, which must change nothing where our check refuses AVX2.
# Usage: under_cpu_model.sh MODEL OMBRIX_TEST (MODEL as qemu's -cpu takes it)
#        under_cpu_model.sh MODEL PROGRAM FILTER FORCED_FILTER (another test program's suites)
set -euo pipefail
model=$1
program=$2
case $model in
  qemu64 | Nehalem) kernels="baseline fallback" ;;  # no PCLMUL
  # Haswell,-xsave: AVX2 in CPUID, but the OS has not enabled the AVX state
  Westmere | Haswell,-xsave) kernels="pclmul westmere" ;;
  Haswell) kernels="avx2 haswell" ;;
  *) echo "no kernels named for the model $model" >&2; exit 2 ;;
esac
if [[ $(uname -m) != x86_64 ]]; then
  echo "skipped: not an x86-64 host"
  exit 77
fi
if ! command -v qemu-x86_64 >/dev/null; then
  echo "skipped: qemu-x86_64 is not installed (Debian package qemu-user, see scripts/bootstrap)"
  exit 77
fi
suites=(
  Client.SignedRoundTripBothForms GetRawValue.* Decode.* FuzzCorpus.*
  DecodeReader.EdgeTokensAgree DecodeReader.LongNumbersAreReadExactly
  DecodeReader.ItemsOfChangingShapesAgree DecodeReader.UnwrappingAgrees
  DecodeReader.ReplyInOnePassAgreesWithTheTwoSteps DecodeReader.NumbersBeyondTheDoubleRangeAreRefused
  DecodeReader.MalformedJsonIsRefusedOnEveryRoad DecodeReader.LargeListsOnSeveralThreadsGiveTheFirstErrorOfTheList
  Unwrap.ValuesAgreeWithTheReference Unwrap.EveryOffsetInABlock Unwrap.OnePassTakesOnlyTheOnlyMembersContainer
  Unwrap.TheValueOfAKeptTextStandsInIt Unwrap.TheGrammarCheckRefusesWhatJsonRefuses Kernels.*
)
filter=$(IFS=:; echo "${suites[*]}")
forced='Kernels.*'
if (($# >= 4)); then
  filter=$3
  forced=$4
fi
# Usage: run FILTER [NAME=VALUE...] (the environment beside the kernels expected)
run() {
  local filter=$1
  shift
  # qemu warns of host features its models leave out; only the tests' own lines matter.
  env -u SIMDJSON_FORCE_IMPLEMENTATION OMBRIX_CPU_MODEL_KERNELS="$kernels" "$@" \
    qemu-x86_64 -cpu "$model" "$program" --gtest_filter="$filter" --gtest_brief=1 \
    2> >(grep -v '^qemu-x86_64: warning' >&2)
}
run "$filter"
echo "with SIMDJSON_FORCE_IMPLEMENTATION=haswell:"
run "$forced" SIMDJSON_FORCE_IMPLEMENTATION=haswell
