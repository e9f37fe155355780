#include "engine/origin/hopfields.h"

#include "text.h"

namespace hw {

namespace {

bool Fixed(bhttp::field f) {
  return f == bhttp::field::connection || f == bhttp::field::keep_alive || f == bhttp::field::proxy_connection ||
         f == bhttp::field::te || f == bhttp::field::upgrade;
}

bool NeverNamed(bhttp::field f) {
  return f == bhttp::field::host || f == bhttp::field::content_length || f == bhttp::field::transfer_encoding;
}

// Calls f with each non-empty token of a comma-separated list.
template <class F>
void EachToken(std::string_view v, F&& f) {
  while (!v.empty()) {
    auto comma = v.find(',');
    auto t = Trim(v.substr(0, comma));
    if (!t.empty()) f(t);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace

HopFields::HopFields(const Fields& h) {
  auto [b, e] = h.equal_range(bhttp::field::connection);
  for (auto it = b; it != e; ++it) {
    EachToken(it->value(), [this](std::string_view t) { tokens_.push_back(Lower(t)); });
  }
}

bool HopFields::Lists(std::string_view t) const {
  for (const auto& x : tokens_) {
    if (IEquals(x, t)) return true;
  }
  return false;
}

bool HopFields::Hop(const Fields::value_type& f) const {
  const auto name = f.name();
  if (Fixed(name)) return true;
  if (NeverNamed(name)) return false;
  return Lists(f.name_string());
}

void HopFields::Strip(Fields& h, HopKeep keep) const {
  bool trailers = false;
  for (auto it = h.begin(); it != h.end();) {
    const auto name = it->name();
    if (!Hop(*it) || (keep.upgrade && name == bhttp::field::upgrade)) {
      ++it;
      continue;
    }
    if (name == bhttp::field::te) {
      EachToken(it->value(), [&](std::string_view t) {
        // "trailers" takes no parameters; anything else is a transfer coding.
        trailers = trailers || IEquals(t, "trailers");
      });
    }
    it = h.erase(it);
  }
  if (keep.te_trailers && trailers) h.set(bhttp::field::te, "trailers");
}

}  // namespace hw
