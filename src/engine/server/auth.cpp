// Client credentials: Basic header parsing, the configured-credential check and the
// login lease table with its sweeper.
#include "engine/server/auth.h"
#include "engine/base/await.h"
#include "engine/base/hostport.h"
#include "engine/base/util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "log/log.h"
#include "text.h"

namespace hw {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct AuthItem {
  std::string Address;
  Clock::time_point Login;
};

struct LeaseTable {
  std::shared_mutex mu;
  std::unordered_map<std::string, AuthItem> items;
  LeaseTable() { items.reserve(100); }
};

LeaseTable& Leases() {
  static LeaseTable t;
  return t;
}


// Standard Base64 with padding; any stray byte (blank, newline, misplaced '=') fails.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = Base64Digit(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

using Digest = std::array<unsigned char, 32>;

// Digest of the length followed by the bytes: equal digests iff equal texts, and the
// comparison of two digests takes the same time whatever the texts hold.
std::optional<Digest> LengthDigest(std::string_view s) {
  Digest d{};
  unsigned long long len = s.size();
  unsigned char lb[8];
  for (int i = 0; i < 8; ++i) lb[i] = static_cast<unsigned char>(len >> (8 * i));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, lb, sizeof lb) != 1 || EVP_DigestUpdate(ctx, s.data(), s.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, d.data(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return std::nullopt;  // the check then fails closed
  }
  EVP_MD_CTX_free(ctx);
  return d;
}

// A user name as it may appear in a log line: control bytes become \xHH, so a name
// can't forge or split lines.
std::string LoggableName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      AppendHex(out, "\\x", c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

asio::awaitable<void> SweeperLoop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    AuthSweep(Clock::now());
    timer.expires_after(std::chrono::seconds(60));
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec == asio::error::operation_aborted) co_return;  // the io_context is going away
  }
}

}  // namespace

std::optional<AuthInfo> AuthInfoParse(std::string_view header_value) {
  if (header_value.size() < 6) return std::nullopt;
  auto decoded = DecodeBase64(header_value.substr(6));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos || decoded->find(':', colon + 1) != std::string::npos) {
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return std::nullopt;
  }
  AuthInfo info{decoded->substr(0, colon), decoded->substr(colon + 1)};
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return info;
}

std::string LeaseKey(std::string_view remote_address) {
  // remote_address is an endpoint's text: "ip:port" or "[v6]:port".
  return HostOf(remote_address);
}

bool AuthCache(const std::string& key) {
  auto& t = Leases();
  std::shared_lock lk(t.mu);
  return t.items.find(key) != t.items.end();
}

void AuthLogin(const std::string& key) {
  auto& t = Leases();
  auto now = Clock::now();
  std::unique_lock lk(t.mu);
  t.items[key] = AuthItem{key, now};
}

std::function<bool(const std::optional<AuthInfo>&)> MakeCredentialCheck(const AuthInfo& configured) {
  struct Want {
    std::optional<Digest> user;
    std::optional<Digest> token;
  };
  // Only digests are kept: the configured password isn't held in clear by the check.
  auto want = std::make_shared<const Want>(Want{LengthDigest(configured.User), LengthDigest(configured.Token)});
  return [want](const std::optional<AuthInfo>& got) -> bool {
    LogInfo("auth request %v", got ? LoggableName(got->User) : std::string("<nil>"));
    if (!got) return false;
    auto u = LengthDigest(got->User);
    auto t = LengthDigest(got->Token);
    bool ok = false;
    if (u && t && want->user && want->token) {
      // Both parts compared every time: no early exit that tells which one was wrong.
      int du = CRYPTO_memcmp(u->data(), want->user->data(), u->size());
      int dt = CRYPTO_memcmp(t->data(), want->token->data(), t->size());
      ok = (du | dt) == 0;
    }
    if (ok) {
      LogInfo("auth success");
      return true;
    }
    LogInfo("auth fail");
    return false;
  };
}

void AuthSweep(Clock::time_point now, std::chrono::seconds max_age) {
  auto& t = Leases();
  std::unique_lock lk(t.mu);
  for (auto it = t.items.begin(); it != t.items.end();) {
    if (now - it->second.Login > max_age) {
      LogInfo("auth ctrl address %s lease timeout", it->second.Address);
      it = t.items.erase(it);
    } else {
      ++it;
    }
  }
}

void AuthSweeperStart(const asio::any_io_executor& ex) {
  asio::co_spawn(ex, SweeperLoop(), asio::detached);
}

size_t AuthLeaseCount() { return AuthLeaseCountForTest(); }

size_t AuthLeaseCountForTest() {
  auto& t = Leases();
  std::shared_lock lk(t.mu);
  return t.items.size();
}

void AuthResetForTest() {
  auto& t = Leases();
  std::unique_lock lk(t.mu);
  t.items.clear();
}

}  // namespace hw
