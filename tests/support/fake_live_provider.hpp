#pragma once

// A stand-in for the real-time recognition provider: a WebSocket server over
// TLS on 127.0.0.1 with a port of its own and a certificate made for the
// test. It records every frame it receives and lets the test script the
// answers, the way the real provider speaks: JSON text frames with tokens,
// processed-audio counters, "finished" and errors.

#include "recognition/soniox_rt.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

// A certificate authority and a server certificate it signed.
struct TestCertificates {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

namespace fake_live_detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

inline std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

inline std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace fake_live_detail

// `names` is the server certificate's subjectAltName, e.g.
// "DNS:localhost,IP:127.0.0.1".
inline TestCertificates make_test_certificates(const std::string& names) {
  using namespace fake_live_detail;
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  check(ca_key && leaf_key, "key");

  Cert ca = make_cert(ca_key.get(), "Quorvel test authority", nullptr, nullptr, 1);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign authority");

  Cert leaf = make_cert(leaf_key.get(), "Quorvel test provider", ca.get(), ca_key.get(), 2);
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), ca.get(), NID_subject_alt_name, names.c_str());
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  return {pem_of(ca.get()), pem_of(leaf.get()), pem_of(leaf_key.get())};
}

class FakeLiveProvider {
 public:
  struct Frame {
    enum class Kind { Text, Binary, Close };
    Kind kind;
    // For a close frame: empty when it carried no status code, else the code.
    std::string payload;
  };

  struct Options {
    std::string names = "DNS:localhost,IP:127.0.0.1";
    // Waits this long after the TCP accept before the TLS handshake.
    std::chrono::milliseconds handshake_delay{0};
    // Accepts TCP and never answers the handshake.
    bool never_handshake = false;
  };

  // The provider's side of one connection, for scripts. Only used on the
  // connection's own thread, inside a script call.
  class Peer {
   public:
    void send_text(const std::string& text) {
      ws_->text(true);
      boost::beast::error_code ec;
      ws_->write(boost::asio::buffer(text), ec);
    }
    void send_binary(const std::string& bytes) {
      ws_->binary(true);
      boost::beast::error_code ec;
      ws_->write(boost::asio::buffer(bytes), ec);
    }
    // A close frame without status code.
    void close() {
      boost::beast::error_code ec;
      ws_->close(boost::beast::websocket::close_reason{}, ec);
      closed_ = true;
    }
    // Ends the TCP connection without a close frame.
    void drop() {
      ::shutdown(boost::beast::get_lowest_layer(*ws_).native_handle(), SHUT_RDWR);
      closed_ = true;
    }
    const std::vector<Frame>& frames() const { return frames_; }
    std::size_t binary_frames() const {
      std::size_t n = 0;
      for (const auto& f : frames_) n += f.kind == Frame::Kind::Binary;
      return n;
    }

   private:
    friend class FakeLiveProvider;
    using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;
    Stream* ws_ = nullptr;
    std::vector<Frame> frames_;
    bool closed_ = false;
  };

  // Called on the connection's thread after the WebSocket handshake (frame
  // nullptr) and for each frame received.
  using Script = std::function<void(Peer& peer, const Frame* frame)>;

  FakeLiveProvider() : FakeLiveProvider(Options{}) {}
  explicit FakeLiveProvider(Options options)
      : options_(std::move(options)), certs_(make_test_certificates(options_.names)), acceptor_(ioc_) {
    tls_.use_certificate_chain(boost::asio::buffer(certs_.cert_pem));
    tls_.use_private_key(boost::asio::buffer(certs_.key_pem), boost::asio::ssl::context::pem);
    boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  FakeLiveProvider(const FakeLiveProvider&) = delete;
  FakeLiveProvider& operator=(const FakeLiveProvider&) = delete;

  ~FakeLiveProvider() {
    {
      // Clients close their connections when their sessions end; give them
      // the chance, so no session thread outlives the test.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(3), [&] { return open_fds_.empty(); });
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    for (auto& t : connection_threads_) t.join();
  }

  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return certs_.ca_pem; }

  // Where the client should connect; trusted means the test's authority is
  // added to the system's.
  soniox_rt::Endpoint endpoint(bool trusted = true, std::string host = "localhost") const {
    return soniox_rt::Endpoint{std::move(host), port_, trusted ? certs_.ca_pem : std::string()};
  }

  // Frames received, one list per connection, in order.
  std::vector<std::vector<Frame>> connections() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<Frame>> out;
    for (const auto& c : connections_) out.push_back(c);
    return out;
  }
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

  // Waits until `done` holds for the recorded connections, or the limit.
  bool wait_until(const std::function<bool(const std::vector<std::vector<Frame>>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::vector<std::vector<Frame>> copy(connections_.begin(), connections_.end());
      return done(copy);
    });
  }

 private:
  void accept_loop() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(ioc_);
      boost::beast::error_code ec;
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (ec) continue;
      ++accepted_;
      open_fds_.push_back(socket.native_handle());
      connections_.emplace_back();
      auto* record = &connections_.back();
      connection_threads_.emplace_back(
          [this, record, s = std::move(socket)]() mutable { serve(std::move(s), *record); });
    }
  }

  void record_frame(std::vector<Frame>& record, Frame frame) {
    {
      std::lock_guard lock(mutex_);
      record.push_back(std::move(frame));
    }
    changed_.notify_all();
  }

  void serve(boost::asio::ip::tcp::socket socket, std::vector<Frame>& record) {
    namespace websocket = boost::beast::websocket;
    const int fd = socket.native_handle();
    {
      std::unique_lock lock(mutex_);
      bool stop = changed_.wait_for(lock, options_.handshake_delay, [&] { return stopping_; });
      if (stop) {
        std::erase(open_fds_, fd);
        return;
      }
    }
    if (options_.never_handshake) {
      // Silent until the client gives up and closes, or the test ends.
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        if (::poll(&p, 1, 20) > 0 && ::recv(fd, &byte, 1, MSG_PEEK) <= 0) break;
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      return finish(fd);
    }
    Peer::Stream ws(std::move(socket), tls_);
    boost::beast::error_code ec;
    ws.next_layer().handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return finish(fd);
    ws.accept(ec);
    if (ec) return finish(fd);

    Peer peer;
    peer.ws_ = &ws;
    run_script(peer, nullptr);
    boost::beast::flat_buffer buffer;
    while (!peer.closed_) {
      ws.read(buffer, ec);
      if (ec == websocket::error::closed) {
        auto reason = ws.reason();
        Frame f{Frame::Kind::Close,
                reason.code == websocket::close_code::none ? std::string() : std::to_string(reason.code)};
        peer.frames_.push_back(f);
        record_frame(record, f);
        break;
      }
      if (ec) break;
      Frame f{ws.got_binary() ? Frame::Kind::Binary : Frame::Kind::Text,
              boost::beast::buffers_to_string(buffer.data())};
      buffer.consume(buffer.size());
      peer.frames_.push_back(f);
      record_frame(record, f);
      run_script(peer, &peer.frames_.back());
    }
    finish(fd);
  }

  void run_script(Peer& peer, const Frame* frame) {
    Script script;
    {
      std::lock_guard lock(mutex_);
      script = script_;
    }
    if (script) script(peer, frame);
  }

  void finish(int fd) {
    {
      std::lock_guard lock(mutex_);
      std::erase(open_fds_, fd);
    }
    changed_.notify_all();
  }

  Options options_;
  TestCertificates certs_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  Script script_;
  std::list<std::vector<Frame>> connections_;
  std::vector<int> open_fds_;
  std::size_t accepted_ = 0;
  std::vector<std::thread> connection_threads_;
};

}  // namespace quorvel::testing
