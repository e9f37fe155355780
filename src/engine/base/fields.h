// The header fields of every message the proxy relays, their blocks recycled per thread.
#pragma once
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "engine/base/recycle.h"

namespace hw {

namespace bhttp = boost::beast::http;

using FieldAlloc = RecyclingAllocator<char>;
using Fields = bhttp::basic_fields<FieldAlloc>;
using RequestHead = bhttp::request_header<Fields>;
using ResponseHead = bhttp::response_header<Fields>;

}  // namespace hw
