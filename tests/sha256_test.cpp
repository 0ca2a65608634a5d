// The digest the corpus tests compare written files with, against known answers: the examples
// published with SHA-256 and, around the padding's block edges, digests made by sha256sum.
#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

using test::Bytes;

struct KnownDigest {
  std::string name;
  Bytes message;
  std::string digest;
};

void PrintTo(const KnownDigest& known, std::ostream* os) { *os << known.name; }

std::vector<KnownDigest> known_digests() {
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits in the first block, so the padding makes a second.
      {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 55 bytes: the last length whose padding still fits in one block.
      {"one_full_block", Bytes(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"exactly_one_block", Bytes(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"million_a", Bytes(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

class Sha256 : public testing::TestWithParam<KnownDigest> {};

TEST_P(Sha256, GivesTheKnownDigest) {
  EXPECT_EQ(test::sha256_hex(GetParam().message), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(KnownAnswers, Sha256, testing::ValuesIn(known_digests()),
                         [](const testing::TestParamInfo<KnownDigest>& param) {
                           return param.param.name;
                         });

}  // namespace
