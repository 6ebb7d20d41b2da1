// libFuzzer entry for the reply decoding of the Ombrix client (see ombrix_decode_driver.h).
#include "ombrix_decode_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ombrix::fuzz::DecodeOne(data, size);
  return 0;
}
