// Makes OpenSSL's random source fail while an object of this type lives (tests of the paths
// that must refuse to hand out non-random identifiers).
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

namespace testrand {

class FailingRandom {
 public:
  FailingRandom() : old_(RAND_get_rand_method()) { RAND_set_rand_method(&failing_); }
  ~FailingRandom() { RAND_set_rand_method(old_); }
  FailingRandom(const FailingRandom&) = delete;
  FailingRandom& operator=(const FailingRandom&) = delete;

 private:
  static int fail(unsigned char*, int) { return 0; }
  static int status() { return 0; }
  inline static RAND_METHOD failing_ = {nullptr, &fail, nullptr, nullptr, &fail, &status};
  const RAND_METHOD* old_;
};

}  // namespace testrand
