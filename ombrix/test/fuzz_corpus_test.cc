// The seed corpus of the reply-decoding fuzz target, run as an ordinary test: every seed
// through the fuzz entry (once per kernel simdjson can choose), and every seed's text into
// every record of the description.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/ombrix_decode_driver.h"

namespace ombrix {
namespace {

TEST(FuzzCorpus, EverySeedThroughEveryRecord) {
  std::vector<std::string> seeds;
  for (const auto& e : std::filesystem::directory_iterator(OMBRIX_FUZZ_CORPUS)) {
    std::ifstream f(e.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(seeds.size(), 10u);
  const auto& records = fuzz::AllRecords();
  ASSERT_GT(records.size(), 1000u);
  // The fuzz entry's checks once with each kernel simdjson can choose.
  fuzz::ForEachJsonKernel([&](const std::string& kernel) {
    SCOPED_TRACE("simdjson kernel " + kernel);
    for (const auto& s : seeds) fuzz::DecodeOne(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  });
  for (const auto& s : seeds) {
    std::string_view text = std::string_view(s).substr(std::min<std::size_t>(2, s.size()));
    for (const auto* d : records) {
      void* rec = d->make();
      auto st = detail::DecodeRecord(text, rec, *d);
      if (st) (void)detail::Render(rec, *d);
      d->destroy(rec);
    }
  }
}

}  // namespace
}  // namespace ombrix
