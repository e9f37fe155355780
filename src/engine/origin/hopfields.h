// Fields that belong to one connection (hop-by-hop) and never travel past it, in
// requests and answers alike, whatever the next hop speaks.
#pragma once
#include <string>
#include <string_view>
#include <boost/container/small_vector.hpp>

#include "engine/base/fields.h"

namespace hw {

namespace bhttp = boost::beast::http;

// What the next hop still gets of a message's connection fields.
struct HopKeep {
  bool upgrade = false;      // the switch of protocols is carried out: Upgrade goes on
  bool te_trailers = false;  // a TE that lists "trailers" goes on as "TE: trailers" (HTTP/2 wants it)
};

// The connection fields of one message: the tokens of its Connection fields and the
// fields that are never end-to-end (Connection, Keep-Alive, Proxy-Connection, TE,
// Upgrade). Host, Content-Length and Transfer-Encoding are not removed here even when
// named: each hop's own checks deal with them.
class HopFields {
 public:
  explicit HopFields(const Fields& h);
  // A Connection field lists token t ("close", "upgrade"); case-insensitive.
  bool Lists(std::string_view t) const;
  // The field f of the message belongs to its connection.
  bool Hop(const Fields::value_type& f) const;
  // Removes from h (the message this was made from) every field Hop names, but what keep
  // lets through.
  void Strip(Fields& h, HopKeep keep) const;

 private:
  // Lower case; the usual one or two (keep-alive, close, upgrade) kept in place.
  boost::container::small_vector<std::string, 2> tokens_;
};

}  // namespace hw
