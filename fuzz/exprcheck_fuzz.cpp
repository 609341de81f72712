// libFuzzer target of the expression checker: any bytes must end in a verdict,
// without a crash, a hang or a sanitizer report. Not part of the CMake build
// or of CI; build and run it by hand with clang from the repository root:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     tests/exprcheck/fuzz/exprcheck_fuzz.cpp \
//     pkg/exprcheck/{exprcheck,lexer,literals,functions,matcher_regex}.cpp \
//     pkg/base/{error,fmt}.cpp $(pkg-config --cflags --libs re2) -o /tmp/exprcheck_fuzz
//
//   # seeds: the expressions of the corpus, one file each
//   mkdir -p /tmp/exprcheck_seeds && python3 -c 'import json,sys
//   for i,l in enumerate(open(sys.argv[1])):
//       if l[:3] in ("ok ","bad"): open("/tmp/exprcheck_seeds/%d" % i,"w").write(json.loads(l.split(" ",1)[1]))' \
//     tests/exprcheck/corpus.txt
//
//   /tmp/exprcheck_fuzz -max_total_time=600 -timeout=10 -max_len=4096 \
//     -dict=tests/exprcheck/fuzz/exprcheck.dict /tmp/exprcheck_fuzz_work /tmp/exprcheck_seeds
//
// (mkdir /tmp/exprcheck_fuzz_work first; new inputs go there.)
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/exprcheck/exprcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunvex::Error err = tunvex::exprcheck::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (err && err.Text().empty()) __builtin_trap();  // a refusal always says why
  return 0;
}
