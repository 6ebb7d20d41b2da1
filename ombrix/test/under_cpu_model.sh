#!/usr/bin/env bash
# Runs the reply-decoding suites of ombrix_test under qemu-user's model of a CPU that virtual
# machines are often given: an instruction beyond that CPU stops them with SIGILL.
# Usage: under_cpu_model.sh MODEL OMBRIX_TEST
set -euo pipefail
model=$1
program=$2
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
  Unwrap.TheValueOfAKeptTextStandsInIt Unwrap.TheGrammarCheckRefusesWhatJsonRefuses
)
filter=$(IFS=:; echo "${suites[*]}")
# qemu warns of host features its models leave out; only the tests' own lines matter.
exec qemu-x86_64 -cpu "$model" "$program" --gtest_filter="$filter" --gtest_brief=1 2> >(grep -v '^qemu-x86_64: warning' >&2)
