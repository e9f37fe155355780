// The h2 connection's session callbacks: frames as they begin and arrive, header fields,
// answer data, the end of a stream, the request body as nghttp2 frames it, and the
// weighing of frames that carry no progress.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "engine/base/metrics.h"
#include "engine/client/h2/h2conn.h"
#include "engine/client/h2/h2shared.h"

namespace hw {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace h2conn_limits;

int H2Conn::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud) {
  auto* c = Self(ud);
  bool junk = false;
  switch (hd->type) {
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
    case NGHTTP2_PRIORITY:
      junk = true;
      break;
    case NGHTTP2_RST_STREAM:
      // The end of a stream of ours (a busy upstream ends tunnels this way after its
      // END_STREAM): as many as the streams we open, no flood.
      junk = c->StreamOf(hd->stream_id) == nullptr;
      break;
    case NGHTTP2_DATA:
      junk = hd->length == 0 && !(hd->flags & NGHTTP2_FLAG_END_STREAM);
      break;
    case NGHTTP2_HEADERS:
      // A block for no stream of ours is decoded all the same (HPACK keeps state): junk.
      // The others are weighed once decoded.
      junk = c->StreamOf(hd->stream_id) == nullptr;
      break;
    case NGHTTP2_WINDOW_UPDATE:  // weighed once its target is known
    case NGHTTP2_GOAWAY:
    case NGHTTP2_CONTINUATION:
    case NGHTTP2_PUSH_PROMISE:
      break;
    default:
      junk = true;
  }
  if (junk && !c->Junk(10)) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return 0;
}

bool H2Conn::Junk(int weight) {
  if (junk_.Spend(weight)) return true;
  dead_why_ = "http2: the destination flooded the connection";
  return false;
}

int H2Conn::OnFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
  auto* c = Self(ud);
  switch (f->hd.type) {
    case NGHTTP2_SETTINGS: {
      if (f->hd.flags & NGHTTP2_FLAG_ACK) break;
      uint32_t m = nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
      c->max_streams_.store(std::min(m, kMaxStreamsCap), std::memory_order_relaxed);
      break;
    }
    case NGHTTP2_PING:
      if (f->hd.flags & NGHTTP2_FLAG_ACK) c->ping_out_ = false;
      break;
    case NGHTTP2_GOAWAY:
      // The streams it allows finish; new requests go to a new connection.
      c->goaway_ = true;
      c->goaway_last_ = f->goaway.last_stream_id;
      c->goaway_code_ = nghttp2_http2_strerror(f->goaway.error_code);
      c->Unlist();
      break;
    case NGHTTP2_WINDOW_UPDATE: {
      // Progress while a body goes out in that window; otherwise a tenth of a junk frame.
      const int32_t id = f->hd.stream_id;
      bool progress = c->uploading_ > 0;
      if (id != 0) {
        auto* st = c->StreamOf(id);
        progress = st && st->uploading;
      }
      if (!progress && !c->Junk(1)) return NGHTTP2_ERR_CALLBACK_FAILURE;
      break;
    }
    case NGHTTP2_HEADERS: {
      auto* st = c->StreamOf(f->hd.stream_id);
      if (!st) break;
      if (!st->head_done) {
        bool interim = false;
        for (auto& h : st->head) {
          if (h.name == ":status" && !h.value.empty() && h.value[0] == '1') interim = true;
        }
        if (interim) {
          // The header bytes go on counting: the limit is for the whole answer.
          st->head.clear();
          if (!c->Junk(10)) return NGHTTP2_ERR_CALLBACK_FAILURE;
          if (++st->interim > kMaxInterim && st->error.empty()) {
            st->error = "http2: more than " + std::to_string(kMaxInterim) + " interim responses";
            nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
          }
        } else {
          st->head_done = true;
        }
      }
      if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->ended = true;
      st->Wake();
      break;
    }
    case NGHTTP2_DATA: {
      auto* st = c->StreamOf(f->hd.stream_id);
      if (!st) break;
      if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->ended = true;
        st->Wake();
      }
      break;
    }
    case NGHTTP2_RST_STREAM: {
      auto* st = c->StreamOf(f->hd.stream_id);
      if (st && st->error.empty()) {
        st->error = "http2: stream " + std::to_string(f->hd.stream_id) + " reset by the destination: " +
                    nghttp2_http2_strerror(f->rst_stream.error_code);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* c = Self(ud);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto* st = c->StreamOf(f->hd.stream_id);
  if (!st || !st->error.empty()) return 0;
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > kHeaderListLimit) {
    if (st->error.empty()) st->error = "http2: response header list larger than " + std::to_string(kHeaderListLimit) + " bytes";
    st->head.clear();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  (st->head_done ? st->trailers : st->head)
      .push_back({std::string(reinterpret_cast<const char*>(name), namelen),
                  std::string(reinterpret_cast<const char*>(value), valuelen)});
  return 0;
}

int H2Conn::OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
  auto* c = Self(ud);
  auto* st = c->StreamOf(id);
  if (!st || !st->error.empty() || st->abandoned) {
    nghttp2_session_consume(s, id, len);
    return 0;
  }
  if (st->data_off > 0 && st->data_off >= st->data.size() / 2) {
    st->data.erase(0, st->data_off);
    st->data_off = 0;
  }
  st->data.append(reinterpret_cast<const char*>(data), len);
  // The connection window opens at once while the readers keep up: a slow one holds back
  // only its own stream.
  c->held_ += len;
  st->held += len;
  c->conn_owed_ += len;
  c->ReturnConnWindow();
  st->Wake();
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
  auto* c = Self(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto st = it->second;
  c->streams_.erase(it);
  st->closed = true;
  if (st->abandoned) --c->abandoned_;
  if (st->error.empty() && !st->ended) {
    st->refused = code == NGHTTP2_REFUSED_STREAM || (c->goaway_ && id > c->goaway_last_);
    if (c->goaway_ && id > c->goaway_last_) {
      st->error = "http2: the destination sent GOAWAY before stream " + std::to_string(id) + " was processed";
    } else if (code != NGHTTP2_NO_ERROR) {
      st->error = "http2: stream " + std::to_string(id) + " closed: " + nghttp2_http2_strerror(code);
    } else {
      st->error = "http2: stream " + std::to_string(id) + " closed before its end";
    }
  }
  // Nothing more comes for it: what it still holds no longer keeps the connection window.
  c->Drained(*st, st->held);
  if (!st->error.empty() && st->Buffered() > 0 && !st->ended) {
    st->data.clear();
    st->data_off = 0;
  }
  st->DropSend();
  c->UploadDone(*st);
  st->Wake();
  c->Released();
  return 0;
}

ssize_t H2Conn::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source* src, void* ud) {
  auto* st = static_cast<H2Stream*>(src->ptr);
  if (st->SendLeft() == 0) {
    if (st->send_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      Self(ud)->UploadDone(*st);
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t k = std::min(len, st->SendLeft());
  std::memcpy(buf, st->send_buf.data() + st->send_off, k);
  st->send_off += k;
  if (st->tunnel) st->Wake();  // its writer waits for room
  if (st->SendLeft() == 0) {
    st->DropSend();
    if (st->send_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      Self(ud)->UploadDone(*st);
    }
    st->Wake();
  }
  return static_cast<ssize_t>(k);
}

// nghttp2 takes the windows off what this allows.
ssize_t H2Conn::FrameLength(nghttp2_session*, uint8_t, int32_t, int32_t, int32_t, uint32_t max_frame, void*) {
  return static_cast<ssize_t>(max_frame);
}

}  // namespace hw
