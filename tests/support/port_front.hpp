/*
 * Listens on one loopback port and replays each GET, POST or PUT to one of two local servers, then
 * copies the answer back. The constructor returns once the accept loop runs or the bind has
 * failed, so callers check bound() before sending anything. Requests share no state beyond the two
 * port numbers, since each one gets a client of its own.
 */
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

namespace quorvel::testing {

// One loopback port for both peers: a build may point the backend and the
// auth service at the same port, so requests are passed on by path.
// Multipart uploads are passed on part by part, which keeps every name,
// filename, type and byte the fake checks.
class PortFront {
 public:
  PortFront(int port, int backend_port, int auth_port) : backend_(backend_port), auth_(auth_port) {
    // A handler with a content reader gets the body unread, so pass_on has to pull it in before it
    // can send it on.
    auto forward = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { pass_on(req, res, &reader); };
    server_.Get(".*",
                [this](const httplib::Request& req, httplib::Response& res) { pass_on(req, res, nullptr); });
    server_.Post(".*", forward);
    server_.Put(".*", forward);
    // Binding happens here rather than on the thread, so a port already taken shows in bound() at
    // once.
    bound_ = server_.bind_to_port("127.0.0.1", port);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (bound_ && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PortFront() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }

 private:
  void pass_on(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    // The trailing slash counts: /auth/token goes to the auth port, while /auth or /authors goes
    // to the backend.
    httplib::Client client("127.0.0.1", req.path.starts_with("/auth/") ? auth_ : backend_);
    client.set_read_timeout(30, 0);
    httplib::Headers headers;
    for (const auto& [k, v] : req.headers) {
      std::string key = k;
      std::transform(key.begin(), key.end(), key.begin(), ::tolower);
      // Names are compared in lower case because header names ignore case, but are sent on as they
      // came. Content-Type is left out here: the client sets it from the body, with a boundary of
      // its own for multipart.
      if (key == "authorization" || key == "apikey" || key.starts_with("x-") || key == "accept")
        headers.emplace(k, v);
    }
    // The target still has the query string, which the path lacks.
    std::string target = req.target.empty() ? req.path : req.target;
    httplib::Result reply{nullptr, httplib::Error::Unknown};
    if (req.method == "GET") {
      reply = client.Get(target.c_str(), headers);
    } else if (req.is_multipart_form_data()) {
      httplib::MultipartFormDataItems items;
      (*reader)(
          [&](const httplib::MultipartFormData& file) {
            // Starts a part with empty content; the chunks that follow belong to it until the next
            // part begins, so they are appended to the last item.
            items.push_back({file.name, "", file.filename, file.content_type});
            return true;
          },
          [&](const char* data, std::size_t n) {
            items.back().content.append(data, n);
            return true;
          });
      reply = req.method == "PUT" ? client.Put(target.c_str(), headers, items)
                                  : client.Post(target.c_str(), headers, items);
    } else {
      std::string body;
      (*reader)([&](const char* data, std::size_t n) {
        body.append(data, n);
        return true;
      });
      std::string type = req.get_header_value("Content-Type");
      reply = req.method == "PUT" ? client.Put(target.c_str(), headers, body, type.c_str())
                                  : client.Post(target.c_str(), headers, body, type.c_str());
    }
    // No answer from the peer, such as a refused connection or a read timeout, becomes a 502,
    // which differs from an error status the peer sent itself.
    if (!reply) {
      res.status = 502;
      return;
    }
    // Status, body and content type are what the caller gets back; other reply headers are not
    // copied.
    res.status = reply->status;
    res.set_content(reply->body, reply->get_header_value("Content-Type").c_str());
  }

  int backend_, auth_;
  httplib::Server server_;
  std::thread thread_;
  bool bound_ = false;
};

}  // namespace quorvel::testing
