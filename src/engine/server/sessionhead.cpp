// Reading and validating a request head: the parse, the refusals the server answers
// itself, and the checks of framing, Host and target that fill the request.
#include "engine/server/sessionimpl.h"

#include "engine/base/hostport.h"
#include "engine/io/httpread.h"
#include "text.h"

namespace hw::http_server {

// Reads the next request head into parser_ and req_. False: the connection ends here,
// closed by the client or refused with an answer already written.
template <bool kTls>
asio::awaitable<bool> Session<kTls>::ReadHead() {
  // Until a whole request head is here a shutdown, or a shortage of descriptors, may
  // close us at once.
  idle_ = true;
  Requeue();
  if (buf_.size() == 0) {
    // After an answer the client has mostly sent nothing yet: wait for its event rather
    // than try a read (the first head of a connection is tried: it is often there).
    if constexpr (!kTls) {
      if (later_head_) reactorop::WatchHangUp(stream_);
    }
    later_head_ = true;
    auto [ec, n] = co_await reactorop::ReadNow(Stream(), buf_.prepare(kIdleRead));
    if (ec || n == 0) co_return false;
    buf_.commit(n);
  }
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);
  parser_->on_chunk_header(chunk_check_);
  // Most heads arrive whole in the first read: parse them in place.
  error_code ec;
  buf_.consume(SafePut(*parser_, buf_.data(), ec));
  if (ec == bhttp::error::need_more) {
    auto [rec, n] = co_await SafeReadHeader(Stream(), buf_, *parser_);
    ec = rec;
  }
  idle_ = false;
  if (ec) {
    co_await RefuseHead(ec);
    co_return false;
  }
  // The read deadline guards reads only: with the request read whole, the answer is
  // bounded by the write deadline, which runs while a write waits for the client.
  if (parser_->is_done()) dl_->ReadBy(kNever);
  TargetForm form;
  if (unsigned bad = Validate(form); bad != 0) {
    co_await ServerError(bad);
    co_return false;
  }
  co_return true;
}

// A head the parser refused: too large, another HTTP version, or malformed. A connection
// that merely ended gets no answer.
template <bool kTls>
asio::awaitable<void> Session<kTls>::RefuseHead(const error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    co_await ServerError(431);
  } else if (ec == bhttp::error::bad_version && OtherVersion()) {
    co_await ServerError(505);
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    co_await ServerError(400);
  }
}

// The request line ends in a well-formed "HTTP/x.y" of a version other than 1.x.
template <bool kTls>
bool Session<kTls>::OtherVersion() const {
  std::string_view d(static_cast<const char*>(buf_.data().data()), buf_.size());
  auto eol = d.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  auto v = d.substr(eol - 9, 9);
  return v[0] == ' ' && v.substr(1, 5) == "HTTP/" && v[6] >= '0' && v[6] <= '9' && v[7] == '.' && v[8] >= '0' &&
         v[8] <= '9' && v[6] != '1';
}

template <bool kTls>
unsigned Session<kTls>::Validate(TargetForm& form) {
  auto& m = parser_->get();
  if (m.version() != 11 && m.version() != 10) return 505;
  http11_ = m.version() == 11;
  keep_ = parser_->keep_alive();
  // A refused CONNECT ends the connection: the client may already have sent tunnel bytes.
  if (m.method() == bhttp::verb::connect) keep_ = false;
  head_req_ = m.method() == bhttp::verb::head;
  int te_count = 0;
  // HTTP/1.0 has no transfer codings: whatever framing such a request means is in doubt.
  if (!http11_ && m.find(bhttp::field::transfer_encoding) != m.end()) return 400;
  for (auto it = m.find(bhttp::field::transfer_encoding); it != m.end() && it->name() == bhttp::field::transfer_encoding;
       ++it) {
    if (++te_count > 1 || !IEquals(Trim(it->value()), "chunked")) return 400;
  }
  bool is_connect = m.method() == bhttp::verb::connect;
  if (!ParseTarget(is_connect, m.target(), req_.url, form)) return 400;
  auto [hb, he] = m.equal_range(bhttp::field::host);
  if (hb != he) {
    if (std::next(hb) != he) return 400;
    auto v = hb->value();
    if (v.empty()) {
      if (form == TargetForm::kOrigin) return 400;
    } else if (!ParseHostPort(v, scratch_host_, scratch_port_)) {
      return 400;
    }
  } else if (http11_ && !is_connect) {
    return 400;
  } else if (form == TargetForm::kOrigin) {
    return 400;
  }

  bool chunked = parser_->chunked();
  auto len = parser_->content_length();
  bool has_body = chunked || (len && *len > 0);
  if (has_body) {
    req_.body = &reader_;
    if (chunked) req_.body_length.reset();
    else req_.body_length = *len;
    auto ex = m.find(bhttp::field::expect);
    req_.expect_continue = http11_ && ex != m.end() && IEquals(Trim(ex->value()), "100-continue");
  }
  // Framing fields stay for the request log; the dispatch drops them before relaying.
  req_.head = std::move(static_cast<RequestHead&>(m));
  return 0;
}

template class Session<false>;
template class Session<true>;

}  // namespace hw::http_server
