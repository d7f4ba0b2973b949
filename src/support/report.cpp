/*
 * Gives the reporting calls their process-wide hooks, one per call. connect moves the callbacks of
 * a sink into them, and the free functions then pass their arguments straight to the matching
 * hook, so code that reports needs to know nothing of who listens.
 */
#include "support/report.hpp"

#include "support/hook.hpp"

namespace quorvel::report {
namespace {

Hook<void(std::string_view)> BIND_REQUEST_ID;
Hook<void(std::string_view)> BEGIN_DICTATION;
Hook<void(std::string_view)> SET_SERVER_REQUEST_ID;
Hook<void()> FINISH_DICTATION;
Hook<void(std::string_view)> CAPTURE_PASTE_ERROR;
Hook<void(std::string_view)> CAPTURE_MESSAGE;
Hook<std::function<void()>()> START_PASTE_SPAN;

}  // namespace

// Every hook is set on each call, so a member left empty in the sink also replaces the callback
// connected before it.
void connect(Sink sink) {
  BIND_REQUEST_ID.set(std::move(sink.bind_request_id));
  BEGIN_DICTATION.set(std::move(sink.begin_dictation));
  SET_SERVER_REQUEST_ID.set(std::move(sink.set_server_request_id));
  FINISH_DICTATION.set(std::move(sink.finish_dictation));
  CAPTURE_PASTE_ERROR.set(std::move(sink.capture_paste_error));
  CAPTURE_MESSAGE.set(std::move(sink.capture_message));
  START_PASTE_SPAN.set(std::move(sink.start_paste_span));
}

void bind_request_id(std::string_view id) {
  BIND_REQUEST_ID(id);
}

void begin_dictation(std::string_view client_request_id) {
  BEGIN_DICTATION(client_request_id);
}

void set_server_request_id(std::string_view id) {
  SET_SERVER_REQUEST_ID(id);
}

void finish_dictation() {
  FINISH_DICTATION();
}

void capture_paste_error(std::string_view message) {
  CAPTURE_PASTE_ERROR(message);
}

void capture_message(std::string_view message) {
  CAPTURE_MESSAGE(message);
}

std::function<void()> start_paste_span() {
  return START_PASTE_SPAN();
}

void reset_for_tests() {
  // An empty Sink overwrites each hook with an empty function.
  connect({});
}

}  // namespace quorvel::report
