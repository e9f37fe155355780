// autocache.json: the records read from any content write back to a text that reads
// as the same records without complaint, and that text is stable.
#include <boost/json/parse.hpp>

#include "auto.h"
#include "fuzz.h"

using namespace hw;

namespace {

bool Same(const std::vector<LocalAccessInfo>& a, const std::vector<LocalAccessInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Hostname != b[i].Hostname || a[i].Access != b[i].Access) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string content(reinterpret_cast<const char*>(data), size);
  std::string err = "unset";
  auto records = AutoCacheParse(content, &err);
  if (!err.empty()) {
    HW_FUZZ_CHECK(err.starts_with("autocache.json: "), err);
    HW_FUZZ_CHECK(err.find('\n') == std::string::npos, err);
  }
  // The reader agrees with the library's one-shot parse on what is JSON at all.
  boost::system::error_code ec;
  boost::json::parse(content, ec);
  bool syntax_error = err.find(" at line ") != std::string::npos;
  HW_FUZZ_CHECK(syntax_error == static_cast<bool>(ec), err + " / " + ec.message());
  if (syntax_error) HW_FUZZ_CHECK(records.empty(), err);

  std::string text = AutoCacheSerialize(records);
  std::string err2 = "unset";
  auto again = AutoCacheParse(text, &err2);
  HW_FUZZ_CHECK(err2.empty(), err2 + "\n" + text);
  HW_FUZZ_CHECK(Same(records, again), text);
  HW_FUZZ_CHECK(AutoCacheSerialize(again) == text, text);
  return 0;
}
