// Transparent gzip: a body reader that inflates another one.
#pragma once
#include <memory>

#include "engine/message.h"

namespace hw {

// Inflates a gzip-encoded body. At the end of the compressed stream the inner reader is
// read to its end too (so its connection can be reused); bytes behind the stream are
// ignored.
std::unique_ptr<BodyReader> NewGzipReader(std::unique_ptr<BodyReader> inner);

}  // namespace hw
